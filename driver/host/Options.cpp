#include "driver/host/Options.h"

#include <cstdlib>

namespace vsplink::host {

const char kUsage[] =
    "usage: vsplinkd [--root DIR] [--dev-dir DIR]\n"
    "Hosts the vsplink driver: starts every installed port device of the root's registry\n"
    "and serves it until SIGTERM or SIGINT. The device setup program (trpnpupg) adds and\n"
    "removes port devices meanwhile through the control socket vsplinkd.sock in the root,\n"
    "open to root and the members of the root directory's group.\n"
    "  --root DIR     registry hive and logs (default: $VSPLINK_ROOT, else /var/lib/vsplink)\n"
    "  --dev-dir DIR  folder for the ports' tty links (default: /dev)\n";

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options options;
  if (const char* root = std::getenv("VSPLINK_ROOT"); root != nullptr && *root != 0) {
    options.root = root;
  } else {
    options.root = "/var/lib/vsplink";
  }
  options.devDir = "/dev";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--root" || arg == "--dev-dir") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = arg + " needs a directory";
        return std::nullopt;
      }
      (arg == "--root" ? options.root : options.devDir) = args[++i];
    } else {
      *error = "unknown argument '" + arg + "'";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace vsplink::host
