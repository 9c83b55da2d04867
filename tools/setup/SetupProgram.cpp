/*
 * Runs the setup program from its arguments to its exit status. RunSetupProgram has the arguments
 * parsed, opens the existing hive of the chosen root, reads the host's control socket from it and
 * passes the operation to a DeviceSetup. That object reaches the host and the output through two
 * lambdas, so it knows neither the socket nor the stream. Failures go through one helper that
 * writes a single line and returns the status, which keeps a bad command line apart from a failed
 * operation.
 */
#include "tools/setup/SetupProgram.h"

#include "driver/host/ControlProtocol.h"
#include "platform/registry/Hive.h"
#include "tools/setup/DeviceSetup.h"
#include "tools/setup/HostClient.h"

namespace vsp::setup {
namespace {

constexpr char kDefaultRoot[] = "/var/lib/vsplink";
constexpr size_t kMaxHardwareId = 200;

bool ValidHardwareId(const std::string& id) {
  // The limit is inclusive: an ID of 200 characters passes, one of 201 does not.
  if (id.empty() || id.size() > kMaxHardwareId) return false;
  for (const char c : id) {
    if (vsplink::control::IsControlCharacter(c)) return false;
  }
  return true;
}

}  // namespace

const char kSetupUsage[] =
    "usage: trpnpupg [--root DIR] 1 HARDWARE_ID INF_FILE\n"
    "       trpnpupg [--root DIR] 2 HARDWARE_ID [ANY]\n"
    "Installs the vsplink driver on port devices and removes port devices, through vsplinkd\n"
    "when it runs. Returns when it is done: exit status 0 on success, 1 for a bad command\n"
    "line, 2 when the operation failed.\n"
    "  1  install the driver on the registered port devices with HARDWARE_ID; INF_FILE is\n"
    "     the driver's INF file (class Ports)\n"
    "  2  remove every port device with HARDWARE_ID\n"
    "  --root DIR  registry hive (default: $VSPLINK_ROOT, else /var/lib/vsplink)\n";

std::optional<SetupCommand> ParseSetupArguments(const std::vector<std::string>& args,
                                                const char* envRoot, std::string* error) {
  SetupCommand command;
  // An empty VSPLINK_ROOT counts as unset. A --root found below replaces either choice.
  command.root = envRoot != nullptr && *envRoot != 0 ? envRoot : kDefaultRoot;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      command.help = true;
    } else if (arg == "--root") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "--root needs a directory";
        return std::nullopt;
      }
      // Steps over the directory so that it is not taken for a positional argument. If --root is
      // repeated, the last one counts.
      command.root = args[++i];
    } else if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
      *error = "unknown option '" + vsplink::control::LineField(arg) + "'";
      return std::nullopt;
    } else {
      // Words with a single dash and a bare "--" land here too, so "-x" in first place is reported
      // as an unknown operation.
      positional.push_back(arg);
    }
  }
  // Help is settled after the loop: it excuses missing positionals, but an unknown option still
  // fails.
  if (command.help) return command;
  if (positional.empty()) {
    *error = "missing the operation";
    return std::nullopt;
  }
  if (positional[0] == "1") {
    command.operation = kOperationInstall;
  } else if (positional[0] == "2") {
    command.operation = kOperationRemove;
  } else {
    *error = "unknown operation '" + vsplink::control::LineField(positional[0]) +
             "' (1 installs, 2 removes)";
    return std::nullopt;
  }
  if (positional.size() < 2) {
    *error = "missing the hardware ID";
    return std::nullopt;
  }
  if (!ValidHardwareId(positional[1])) {
    *error = "invalid hardware ID '" + vsplink::control::LineField(positional[1]) + "'";
    return std::nullopt;
  }
  command.hardwareId = positional[1];
  if (command.operation == kOperationInstall) {
    if (positional.size() < 3 || positional[2].empty()) {
      *error = "operation 1 needs the INF file";
      return std::nullopt;
    }
    command.inf = positional[2];
  }
  // The operation itself is counted, so "2 ID ANY" just fits. For operation 2 the third word is
  // accepted and not used.
  if (positional.size() > 3) {
    *error = "too many arguments";
    return std::nullopt;
  }
  return command;
}

namespace {

// The control socket a running host recorded in the hive.
std::optional<std::string> RecordedHostSocket(registry::Hive& hive) {
  registry::KeyId key = 0;
  registry::Value value;
  if (hive.OpenKey(registry::kMachineKey, vsplink::control::kSocketPathKey, &key) !=
          registry::Status::Ok ||
      hive.QueryValue(key, vsplink::control::kSocketPathValue, &value) != registry::Status::Ok ||
      value.type != registry::ValueType::Sz) {
    // A missing key, a missing value and one of another type all mean the same to the caller:
    // there is no host to ask.
    return std::nullopt;
  }
  std::string path = registry::SzText(value.data);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace

int RunSetupProgram(const std::vector<std::string>& args, const char* envRoot, std::ostream& out,
                    std::ostream& err) {
  const auto failed = [&](const std::string& reason, int status) {
    err << "trpnpupg: " << vsplink::control::LineField(reason) << '\n';
    return status;
  };
  std::string error;
  const std::optional<SetupCommand> command = ParseSetupArguments(args, envRoot, &error);
  if (!command) return failed(error + " (trpnpupg --help shows the usage)", kExitUsage);
  if (command->help) {
    out << kSetupUsage;
    return kExitDone;
  }

  // The hive must be there already: a wrong root must not get an empty one.
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined gives false here instead of an exception.
  if (!std::filesystem::is_regular_file(registry::Hive::DatabasePath(command->root), ec)) {
    return failed("no registry hive in " + command->root.string(), kExitFailed);
  }
  const std::unique_ptr<registry::Hive> hive = registry::Hive::Open(command->root, &error);
  if (hive == nullptr) return failed(error, kExitFailed);

  // A running host has recorded where its control socket is; without the record no host runs.
  const std::optional<std::string> socket = RecordedHostSocket(*hive);
  DeviceSetup setup(
      *hive,
      [&socket](const vsplink::control::Request& request) {
        // Without a recorded socket the default answer stands for a host that is not running, and
        // the hive alone is changed. The default timeout applies to a real request.
        return socket ? AskHost(*socket, request) : HostAnswer{};
      },
      [&out](const std::string& line) {
        out << "trpnpupg: " << vsplink::control::LineField(line) << '\n';
      });
  bool done = false;
  if (command->operation == kOperationInstall) {
    // The INF check comes first and && stops at its failure, so a wrong file leaves the devices
    // untouched. Whichever call fails has filled `error`.
    done = CheckPortsInf(*hive, command->inf, &error) && setup.Install(command->hardwareId, &error);
  } else {
    done = setup.Remove(command->hardwareId, &error);
  }
  return done ? kExitDone : failed(error, kExitFailed);
}

}  // namespace vsp::setup
