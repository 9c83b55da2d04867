/*
 * Turns the daemon's command line and environment into an Options value, and holds the usage text.
 * Defaults go in first, from the environment where it names something, and the arguments then
 * overwrite them, so the last of two equal options wins. Parsing stops at the first bad argument
 * with a message and an empty result. Paths are taken as given; nothing here looks at the file
 * system.
 */
#include "driver/host/Options.h"

#include <cstdlib>

#include "driver/host/ControlProtocol.h"

namespace vsplink::host {

const char kUsage[] =
    "usage: vsplinkd [--root DIR] [--dev-dir DIR] [--socket PATH]\n"
    "Hosts the vsplink driver: starts every installed port device of the root's registry\n"
    "and serves it until SIGTERM or SIGINT. Each port is a tty in the dev folder. The control\n"
    "socket serves the device setup program (trpnpupg: adding and removing port devices, for\n"
    "root and the members of the root directory's group) and vspctl and vsprun (serial\n"
    "requests on a port, for whoever may open its tty). One vsplinkd serves a root and a dev\n"
    "folder: a second one on either refuses to start and names the first.\n"
    "  --root DIR     registry hive and logs (default: $VSPLINK_ROOT, else /var/lib/vsplink)\n"
    "  --dev-dir DIR  folder for the ports' tty links (default: /dev)\n"
    "  --socket PATH  the control socket (default: $VSPLINK_SOCKET, else\n"
    "                 /run/vsplink/vsplinkd.sock)\n";

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error) {
  Options options;
  // A variable set to the empty string counts as unset, so it cannot produce an empty root.
  if (const char* root = std::getenv("VSPLINK_ROOT"); root != nullptr && *root != 0) {
    options.root = root;
  } else {
    options.root = "/var/lib/vsplink";
  }
  options.devDir = "/dev";
  options.socket = control::SocketPathFromEnvironment();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad argument after --help still gives an error.
      options.help = true;
    } else if (arg == "--root" || arg == "--dev-dir" || arg == "--socket") {
      // The bound is tested before args[i + 1] is read.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = arg + (arg == "--socket" ? " needs a path" : " needs a directory");
        return std::nullopt;
      }
      (arg == "--root"      ? options.root
       : arg == "--dev-dir" ? options.devDir
                            : options.socket) = args[++i];
    } else {
      *error = "unknown argument '" + arg + "'";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace vsplink::host
