// The setup program's side of vsplinkd's control socket: one request, one answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/host/ControlProtocol.h"

namespace vsp::setup {

// How long the host may take to answer: adding or removing a device is quick, but the host
// serves one request at a time.
inline constexpr std::chrono::milliseconds kHostTimeout{120000};

struct HostAnswer {
  enum class Kind {
    Done,         // "ok"
    Refused,      // "error <reason>": the host did not do it
    NotRunning,   // no host listens, or it went away before answering
    Unreachable,  // the socket could not be used: the request never reached a host
    NoAnswer,     // no answer in time, or one that makes no sense: the outcome is unknown
  };
  Kind kind = Kind::NotRunning;
  std::string reason;              // Refused: the host's reason; Unreachable, NoAnswer: why
  std::vector<std::string> lines;  // data lines before "ok"
};

HostAnswer AskHost(const std::filesystem::path& socketPath,
                   const vsplink::control::Request& request,
                   std::chrono::milliseconds timeout = kHostTimeout);

}  // namespace vsp::setup
