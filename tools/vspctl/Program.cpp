/*
 * Carries one command from its arguments to an exit code: a bad command line or --help ends before
 * the host is asked, and each kind of answer maps to its own message and code. Errors go to err,
 * results to out.
 */
#include "tools/vspctl/Program.h"

#include "driver/host/ControlClient.h"

#include "tools/vspctl/Answers.h"
#include "tools/vspctl/CommandLine.h"

namespace vsp::vspctl {

int Run(const std::vector<std::string>& args, std::string_view socketFromEnvironment,
        std::ostream& out, std::ostream& err) {
  std::string error;
  const std::optional<Invocation> in = ParseCommandLine(args, socketFromEnvironment, &error);
  if (!in) {
    err << "vspctl: " << error << "\n" << Usage();
    return kBadCommandLine;
  }
  if (in->help) {
    out << Usage();
    return kDone;
  }

  using Kind = vsplink::control::Answer::Kind;
  const vsplink::control::Answer answer =
      vsplink::control::Ask(in->socket, in->request, in->timeout);
  switch (answer.kind) {
    case Kind::NotRunning:
      err << "vspctl: no vsplinkd listens at " << in->socket.string() << "\n";
      return kNoHost;
    case Kind::Refused:
    case Kind::Unreachable:
    case Kind::NoAnswer:
    case Kind::Gone:
      // The reason may come from the host, so it is made printable before it reaches a terminal.
      err << "vspctl: " << Printable(answer.reason) << "\n";
      return kHostFailed;
    case Kind::Done:
      break;
  }
  // Rendering finishes before anything is written, so a senseless answer leaves out empty.
  const std::optional<std::string> text = Render(in->show, answer.lines);
  if (!text) {
    err << "vspctl: vsplinkd gave an answer that makes no sense: "
        << Printable(answer.lines.empty() ? std::string("(none)") : answer.lines.front()) << "\n";
    return kHostFailed;
  }
  out << *text << std::flush;
  return kDone;
}

}  // namespace vsp::vspctl
