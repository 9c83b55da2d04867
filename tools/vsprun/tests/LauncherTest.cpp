// vsprun's arguments and environment, and the program itself.
#include "tools/vsprun/Launcher.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tools/vsprun/tests/RunProgram.h"

namespace vsp::vsprun {
namespace {

using testing::ProgramResult;
using testing::RunProgram;

// Options are read only up to the first word that is not one; from there on everything belongs to
// the program, so {"prog", "--socket", "x"} sets no socket. "--" ends the options early, which
// lets a program's name begin with a dash. Help wins over a program that follows it, and the
// command then stays empty.
TEST(LauncherTest, Arguments) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    bool help;
    std::optional<std::string> socket;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {{"prog"}, true, false, std::nullopt, {"prog"}},
      {{"prog", "--socket", "x"}, true, false, std::nullopt, {"prog", "--socket", "x"}},
      {{"--socket", "/s", "prog", "-v"}, true, false, "/s", {"prog", "-v"}},
      {{"--socket=/s", "prog"}, true, false, "/s", {"prog"}},
      {{"--", "-prog", "a"}, true, false, std::nullopt, {"-prog", "a"}},
      {{"--help"}, true, true, std::nullopt, {}},
      {{"-h", "prog"}, true, true, std::nullopt, {}},
      {{}, false, false, std::nullopt, {}},
      {{"--socket", "/s"}, false, false, std::nullopt, {}},
      {{"--socket"}, false, false, std::nullopt, {}},
      {{"--socket=", "prog"}, false, false, std::nullopt, {}},
      {{"--sock", "prog"}, false, false, std::nullopt, {}},
      {{"--"}, false, false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    std::string error;
    const std::optional<Launch> launch = ParseArguments(c.args, &error);
    ASSERT_EQ(launch.has_value(), c.valid) << error;
    if (!launch) {
      // A rejected command line must also say why, as the text is what the user gets to see.
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(launch->help, c.help);
    EXPECT_EQ(launch->socket, c.socket);
    EXPECT_EQ(launch->command, c.command);
  }
}

// The library goes first, and the earlier value follows a colon unchanged, its own spaces
// included, since the loader splits at both. An empty value counts as none, so no colon is left
// dangling.
TEST(LauncherTest, PreloadKeepsWhatWasThere) {
  EXPECT_EQ(PreloadValue("/b/libvsptty.so", nullptr), "/b/libvsptty.so");
  EXPECT_EQ(PreloadValue("/b/libvsptty.so", ""), "/b/libvsptty.so");
  EXPECT_EQ(PreloadValue("/b/libvsptty.so", "/x/a.so /y/b.so"), "/b/libvsptty.so:/x/a.so /y/b.so");
}

TEST(LauncherTest, RunsTheProgramWithTheLibrary) {
  // The library is expected in the folder of the vsprun binary itself, not on a search path.
  const std::string library =
      (std::filesystem::path(VSPRUN_PATH).parent_path() / kLibraryName).string();
  // The empty LD_PRELOAD keeps whatever the test run itself has preloaded out of the comparison.
  const ProgramResult plain = RunProgram({VSPRUN_PATH, "/usr/bin/env"}, {"LD_PRELOAD="});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  // With a newline put in front, even the first line of output can be matched whole, so a longer
  // value would not pass.
  EXPECT_NE(("\n" + plain.out).find("\nLD_PRELOAD=" + library + "\n"), std::string::npos)
      << plain.out;

  // What was preloaded stays (a missing library: the loader skips it with a warning, and a
  // sanitizer-built vsprun has nothing preloaded before its runtime); a relative socket path
  // becomes absolute.
  const std::string earlier = "/nonexistent/earlier.so";
  // A bare "env" this time, so the program is also looked up in PATH.
  const ProgramResult kept =
      RunProgram({VSPRUN_PATH, "--socket", "rel/host.sock", "env"}, {"LD_PRELOAD=" + earlier});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  const std::string out = "\n" + kept.out;
  EXPECT_NE(out.find("\nLD_PRELOAD=" + library + ":" + earlier + "\n"), std::string::npos) << out;
  // Resolved against the working directory of the test, which the started vsprun shares.
  const std::string socket = (std::filesystem::current_path() / "rel/host.sock").string();
  EXPECT_NE(out.find("\nVSPLINK_SOCKET=" + socket + "\n"), std::string::npos) << out;
}

// The statuses follow the shell's habit: 127 when the program is not found, 126 when it exists but
// cannot be executed (/dev/null is no regular file), and otherwise the program's own, such as 7.
// Mistakes in vsprun's own arguments give 2.
TEST(LauncherTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string_view out;  // a part of stdout
    std::string_view err;  // a part of stderr
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: vsprun", ""},
      {{}, 2, "", "usage: vsprun"},
      {{"--bogus", "env"}, 2, "", "unknown option --bogus"},
      {{"--socket"}, 2, "", "--socket needs a path"},
      {{"no-such-program-anywhere"}, 127, "", "no-such-program-anywhere: command not found"},
      {{"/no/such/program"}, 127, "", "No such file or directory"},
      {{"/dev/null"}, 126, "", "Permission denied"},
      {{"sh", "-c", "exit 7"}, 7, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VSPRUN_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // An empty expected part is found in any output, so those columns check nothing.
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vsp::vsprun
