// A client's side of vsplinkd's control socket: one request line, the answer's lines back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsplink::control {

struct Answer {
  enum class Kind {
    Done,         // "ok"
    Refused,      // "error <reason>": the host did not do it
    NotRunning,   // no host listens at the socket
    Unreachable,  // the socket could not be used: the request never reached a host
    NoAnswer,     // no answer in time, or one that makes no sense: the outcome is unknown
    Gone,         // the host closed the connection without answering (it stopped)
  };
  Kind kind = Kind::NotRunning;
  std::string reason;              // Refused: the host's reason; otherwise what went wrong
  std::vector<std::string> lines;  // data lines before "ok"
};

// Sends `request` (one line, without its "\n") and reads the answer. The connection's write
// side stays open: closing it is how a client gives up a wait. `timeout` bounds the connect,
// the send and the answer; nullopt waits as long as the host takes.
Answer Ask(const std::filesystem::path& socketPath, std::string_view request,
           std::optional<std::chrono::milliseconds> timeout);

}  // namespace vsplink::control
