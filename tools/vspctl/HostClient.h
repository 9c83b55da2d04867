// vspctl's side of vsplinkd's control socket: one request line, the answer's lines back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsp::vspctl {

struct HostAnswer {
  enum class Kind {
    Done,     // "ok"
    Refused,  // "error <reason>"
    NoHost,   // nothing listens at the socket
    Failed,   // the socket could not be used, or no answer (in time, or one that makes sense)
  };
  Kind kind = Kind::Failed;
  std::string reason;              // Refused: the host's reason; Failed: what went wrong
  std::vector<std::string> lines;  // data lines before "ok"
};

// Sends `request` (no "\n") and reads the answer. timeout nullopt: wait as long as it takes.
HostAnswer AskHost(const std::filesystem::path& socket, std::string_view request,
                   std::optional<std::chrono::milliseconds> timeout);

}  // namespace vsp::vspctl
