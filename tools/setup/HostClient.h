// The setup program's side of vsplinkd's control socket: one request, one answer.
#pragma once

#include <chrono>
#include <filesystem>

#include "driver/host/ControlClient.h"
#include "driver/host/ControlProtocol.h"

namespace vsp::setup {

using HostAnswer = vsplink::control::Answer;

// How long the host may take to answer: adding or removing a device is quick, but the host
// may be busy with other requests.
inline constexpr std::chrono::milliseconds kHostTimeout{120000};

// A host that went away without answering counts as one that does not run: it stopped, and
// what it did went with it.
HostAnswer AskHost(const std::filesystem::path& socketPath,
                   const vsplink::control::Request& request,
                   std::chrono::milliseconds timeout = kHostTimeout);

}  // namespace vsp::setup
