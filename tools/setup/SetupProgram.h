// trpnpupg, the device setup program the mapping manager runs from its installation folder:
//   trpnpupg [--root DIR] 1 HARDWARE_ID INF_FILE   install the driver on those port devices
//   trpnpupg [--root DIR] 2 HARDWARE_ID [ANY]      remove every port device with that ID
// The root comes from --root, else VSPLINK_ROOT, else the system-wide default.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vsp::setup {

inline constexpr int kOperationInstall = 1;
inline constexpr int kOperationRemove = 2;

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailed = 2;

struct SetupCommand {
  int operation = 0;
  std::string hardwareId;
  std::filesystem::path inf;  // operation 1
  std::filesystem::path root;
  bool help = false;
};

// Parses the arguments (without the program name); `envRoot` is VSPLINK_ROOT (may be null).
// `error` says what is wrong when the result is empty.
std::optional<SetupCommand> ParseSetupArguments(const std::vector<std::string>& args,
                                                const char* envRoot, std::string* error);

extern const char kSetupUsage[];

// Runs the program and returns its exit status. A failure is told in one line on `err`; what
// was done goes to `out`.
int RunSetupProgram(const std::vector<std::string>& args, const char* envRoot, std::ostream& out,
                    std::ostream& err);

}  // namespace vsp::setup
