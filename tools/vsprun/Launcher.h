// vsprun: runs a program with libvsptty.so preloaded, so that its serial calls on vsplinkd's
// ttys reach the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vsp::vsprun {

inline constexpr const char* kLibraryName = "libvsptty.so";

struct Launch {
  bool help = false;
  std::optional<std::string> socket;  // --socket PATH
  std::vector<std::string> command;   // PROGRAM and its arguments
};

// Parses vsprun's arguments (without argv[0]); nullopt with `error` set when they are wrong.
std::optional<Launch> ParseArguments(const std::vector<std::string>& args, std::string* error);

// The LD_PRELOAD value: `library` first, then what was there (`current`, may be null).
std::string PreloadValue(const std::string& library, const char* current);

// Runs vsprun: sets the environment and replaces the process with the program. Returns only
// on failure, with the exit status (2 bad arguments, 127 program not found, 126 not runnable).
int Run(int argc, char** argv);

}  // namespace vsp::vsprun
