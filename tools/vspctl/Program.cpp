#include "tools/vspctl/Program.h"

#include "tools/vspctl/Answers.h"
#include "tools/vspctl/CommandLine.h"
#include "tools/vspctl/HostClient.h"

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

  const HostAnswer answer = AskHost(in->socket, in->request, in->timeout);
  switch (answer.kind) {
    case HostAnswer::Kind::NoHost:
      err << "vspctl: no vsplinkd listens at " << in->socket.string() << "\n";
      return kNoHost;
    case HostAnswer::Kind::Refused:
    case HostAnswer::Kind::Failed:
      err << "vspctl: " << Printable(answer.reason) << "\n";
      return kHostFailed;
    case HostAnswer::Kind::Done:
      break;
  }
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
