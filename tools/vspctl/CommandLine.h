// vspctl's command line: what to ask vsplinkd and how to show the answer. Everything is checked
// here, before any connection is made.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsp::vspctl {

// Where the host listens when neither --socket nor VSPLINK_SOCKET says otherwise.
inline constexpr char kDefaultSocket[] = "/run/vsplink/vsplinkd.sock";

// How long the host may take to answer (a break adds its own length).
inline constexpr std::chrono::milliseconds kAnswerTimeout{10000};

// What the data line of an answer holds, and so how it is shown.
enum class Show { Nothing, Ports, PortsJson, Metrics, Line, Modem, Status, Stats, OutQueue };

struct Invocation {
  bool help = false;  // --help: print the usage, ask nothing
  std::filesystem::path socket;
  std::string request;  // the request line, without its "\n"
  Show show = Show::Nothing;
  // Limit for the answer; nullopt: none (a modem wait lasts until a line changes or Ctrl+C).
  std::optional<std::chrono::milliseconds> timeout = kAnswerTimeout;
};

// Parses the arguments after the program name. socketFromEnvironment is VSPLINK_SOCKET (empty
// when unset). nullopt with a one-line *error for a bad command line.
std::optional<Invocation> ParseCommandLine(const std::vector<std::string>& args,
                                           std::string_view socketFromEnvironment,
                                           std::string* error);

// The usage text, ending in "\n".
std::string Usage();

}  // namespace vsp::vspctl
