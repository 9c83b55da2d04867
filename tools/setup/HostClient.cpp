/*
 * Sends one request to the host as a protocol line without its newline, and turns the answer Gone
 * into a default one, meaning not running.
 */
#include "tools/setup/HostClient.h"

namespace vsp::setup {

HostAnswer AskHost(const std::filesystem::path& socketPath,
                   const vsplink::control::Request& request, std::chrono::milliseconds timeout) {
  std::string line = vsplink::control::FormatRequest(request);
  line.pop_back();  // its "\n"
  HostAnswer answer = vsplink::control::Ask(socketPath, line, timeout);
  if (answer.kind == HostAnswer::Kind::Gone) return HostAnswer{};  // not running
  return answer;
}

}  // namespace vsp::setup
