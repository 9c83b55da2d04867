// Command line of vsplinkd.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vsplink::host {

struct Options {
  std::filesystem::path root;    // hive, logs
  std::filesystem::path devDir;  // where the ports' tty links go
  std::filesystem::path socket;  // the control socket
  bool help = false;
};

// Parses the arguments (without the program name). `error` says what is wrong when the result
// is empty. The root comes from --root, else VSPLINK_ROOT, else the system-wide default.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);

extern const char kUsage[];

}  // namespace vsplink::host
