/*
 * Runs a program under the preload library by changing this process's own environment and then
 * calling execvp, so no child is made and the program keeps the process id. Run takes the
 * arguments apart first, then looks for the library beside its own executable, and sets LD_PRELOAD
 * and, when --socket was given, VSPLINK_SOCKET. Both must be set before execvp, which hands the
 * environment on.
 */
#include "tools/vsprun/Launcher.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace vsp::vsprun {
namespace {

constexpr const char* kUsage =
    "usage: vsprun [--socket PATH] PROGRAM [ARGS...]\n"
    "Runs PROGRAM with libvsptty.so preloaded: on the ttys of vsplinkd's ports its data bits,\n"
    "parity, modem lines, breaks and queue counts reach the host.\n"
    "  --socket PATH  the host's control socket (sets VSPLINK_SOCKET; default: VSPLINK_SOCKET,\n"
    "                 else /run/vsplink/vsplinkd.sock)\n"
    "  --help         this text\n";

// The dynamic loader splits LD_PRELOAD at spaces and colons.
bool Preloadable(const std::string& path) {
  return path.find_first_of(" :") == std::string::npos;
}

}  // namespace

// Options are read only up to the first word that is not one; the rest belongs to the program, so
// in `--socket /s cat --help` the --help goes to cat.
std::optional<Launch> ParseArguments(const std::vector<std::string>& args, std::string* error) {
  Launch launch;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns with an empty command, so the caller must test help before it uses command[0].
    if (arg == "--help" || arg == "-h") {
      launch.help = true;
      return launch;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--socket" || arg.rfind("--socket=", 0) == 0) {
      std::string path;
      if (arg == "--socket") {
        // The next word is taken as the path whatever it looks like, even with a leading dash.
        if (++i == args.size()) {
          *error = "--socket needs a path";
          return std::nullopt;
        }
        path = args[i];
      } else {
        path = arg.substr(std::strlen("--socket="));
      }
      if (path.empty()) {
        *error = "--socket needs a path";
        return std::nullopt;
      }
      launch.socket = path;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option " + arg;
      return std::nullopt;
    }
    break;
  }
  if (i == args.size()) {
    *error = "no program to run";
    return std::nullopt;
  }
  launch.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return launch;
}

std::string PreloadValue(const std::string& library, const char* current) {
  // An empty value counts as unset, so that no stray colon is added.
  if (current == nullptr || current[0] == '\0') return library;
  return library + ":" + current;
}

int Run(int argc, char** argv) {
  std::string error;
  const std::optional<Launch> launch =
      ParseArguments(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!launch) {
    std::cerr << "vsprun: " << error << '\n' << kUsage;
    return 2;
  }
  if (launch->help) {
    std::cout << kUsage;
    return 0;
  }

  std::error_code failure;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  const std::string library = (self.parent_path() / kLibraryName).string();
  // The link's failure is tested first: without it the library path would be a bare file name,
  // looked up in the current directory.
  if (failure || access(library.c_str(), R_OK) != 0) {
    std::cerr << "vsprun: cannot find " << kLibraryName << " beside vsprun ("
              << (failure ? failure.message() : library) << ")\n";
    return 1;
  }
  if (!Preloadable(library)) {
    std::cerr << "vsprun: cannot preload " << library
              << ": the dynamic loader splits paths at spaces and colons\n";
    return 1;
  }
  setenv("LD_PRELOAD", PreloadValue(library, std::getenv("LD_PRELOAD")).c_str(), 1);
  if (launch->socket) {
    // Absolute, so that the program may change its directory.
    const std::filesystem::path socket = std::filesystem::absolute(*launch->socket, failure);
    setenv("VSPLINK_SOCKET", (failure ? *launch->socket : socket.string()).c_str(), 1);
  }

  // The pointers borrow the strings of launch->command, which must stay alive and unchanged until
  // execvp.
  std::vector<char*> command;
  for (const std::string& word : launch->command)
    command.push_back(const_cast<char*>(word.c_str()));
  command.push_back(nullptr);
  execvp(command[0], command.data());
  // Saved at once, since the work and output below may change errno.
  const int cause = errno;
  // As a shell says it: a bare name is looked up in PATH.
  const bool bareName = launch->command[0].find('/') == std::string::npos;
  std::cerr << "vsprun: " << launch->command[0] << ": "
            << (cause == ENOENT && bareName ? "command not found" : std::strerror(cause)) << '\n';
  return cause == ENOENT ? 127 : 126;
}

}  // namespace vsp::vsprun
