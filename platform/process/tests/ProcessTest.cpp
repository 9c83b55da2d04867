/*
 * Exercises process starting, events and program lookup with real child processes. The process
 * tests start kHelper, whose first argument picks what it does, and it reports through its exit
 * status or through a file in a TempFolder. A test reads that file once the child has ended, or
 * waits for it to appear when the child is meant to keep running. The cancel test needs a second
 * thread, because Wait blocks the thread that calls it.
 */
#include "platform/process/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/Event.h"
#include "platform/process/ProgramPaths.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadWaits.h"

namespace vsp::process {
namespace {

using namespace std::chrono_literals;
using vsp::testing::TempFolder;

// Must be absolute, because Start refuses a relative path.
const std::filesystem::path kHelper = PROCESS_HELPER_PATH;

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls for up to 1000 rounds of 10 ms, about 10 seconds; the last check decides, so a file that
// appears during the final sleep still counts.
bool WaitForFile(const std::filesystem::path& file) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(file);
}

TEST(ProcessTest, ExitCodesAreReported) {
  // 0 and 255 are the ends of the range an exit status can carry.
  for (const int code : {0, 1, 2, 7, 255}) {
    std::string error;
    auto child = Process::Start(kHelper, {"exit", std::to_string(code)}, {}, &error);
    ASSERT_NE(child, nullptr) << error;
    EXPECT_EQ(child->Wait(nullptr), Process::WaitResult::Exited);
    EXPECT_EQ(child->exitCode(), code);
  }
}

TEST(ProcessTest, ArgumentsArriveVerbatimWithoutAShell) {
  TempFolder dir;
  const auto out = dir.path() / "args";
  // The helper takes the first two as its mode and output file, so the expected text starts at
  // "1". Its brackets make the empty argument visible as "[]", and a shell would have split,
  // expanded or run the last three.
  const std::vector<std::string> args = {"args", out.string(), "1",          "VSPLINKPort007",
                                         "",     "a b;c",      "$(touch x)", "*"};
  std::string error;
  auto child = Process::Start(kHelper, args, {}, &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_EQ(child->Wait(nullptr), Process::WaitResult::Exited);
  EXPECT_EQ(ReadFile(out), "[1]\n[VSPLINKPort007]\n[]\n[a b;c]\n[$(touch x)]\n[*]\n");
}

TEST(ProcessTest, EnvironmentOverridesReachTheChild) {
  TempFolder dir;
  const auto out = dir.path() / "env";
  StartOptions options;
  options.environment.push_back({"VSPLINK_ROOT", "/some/root"});
  std::string error;
  auto child = Process::Start(kHelper, {"env", out.string(), "VSPLINK_ROOT"}, options, &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_EQ(child->Wait(nullptr), Process::WaitResult::Exited);
  EXPECT_EQ(ReadFile(out), "/some/root");
}

TEST(ProcessTest, ProgramsThatCannotStartAreRefused) {
  TempFolder dir;
  std::ofstream(dir.path() / "not-executable") << "data";
  // Each entry fails for another reason: not absolute, absent, no execute permission, and a
  // folder, whose execute bit means search and not running.
  const std::vector<std::filesystem::path> programs = {"relative/program", dir.path() / "missing",
                                                       dir.path() / "not-executable", dir.path()};
  for (const auto& program : programs) {
    std::string error;
    EXPECT_EQ(Process::Start(program, {}, {}, &error), nullptr) << program;
    EXPECT_FALSE(error.empty()) << program;
  }
  std::string error;
  // An '=' in the name would shift the split: "A=B" with value "x" would reach the child as A with
  // value "B=x".
  StartOptions bad;
  bad.environment.push_back({"A=B", "x"});
  EXPECT_EQ(Process::Start(kHelper, {"exit", "0"}, bad, &error), nullptr);
}

TEST(ProcessTest, CancelStopsTheWaitAndTerminateEndsTheProcess) {
  TempFolder dir;
  const auto pidFile = dir.path() / "pid";
  StartOptions options;
  options.ownProcessGroup = true;
  std::string error;
  auto child = Process::Start(kHelper, {"hang", pidFile.string()}, options, &error);
  ASSERT_NE(child, nullptr) << error;
  // The helper renames its pid file into place, so once the name exists the content is complete
  // and the child is running.
  ASSERT_TRUE(WaitForFile(pidFile));
  Event cancel;
  // Taken before the thread starts, since inside the lambda it would name the canceller and not
  // the thread that waits.
  const pid_t waiting = vsp::testing::ThisThread();
  std::thread canceller([&] {
    EXPECT_TRUE(vsp::testing::WaitUntilPolling(waiting)) << "the wait has begun";
    cancel.Set();
  });
  EXPECT_EQ(child->Wait(&cancel), Process::WaitResult::Cancelled);
  canceller.join();
  child->Terminate(2);
  EXPECT_EQ(child->exitCode(), 2);
  // Signal 0 only probes. A killed but unreaped child would still be found, so ESRCH shows that
  // Terminate also reaped it.
  EXPECT_EQ(::kill(child->pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, EndedProcessWinsOverALaterCancel) {
  std::string error;
  auto child = Process::Start(kHelper, {"exit", "3"}, {}, &error);
  ASSERT_NE(child, nullptr) << error;
  // The exit is known before the event is set, so the Wait below finds both conditions true and
  // has to prefer the exit.
  ASSERT_TRUE(child->WaitFor(30s));
  Event cancel;
  cancel.Set();
  EXPECT_EQ(child->Wait(&cancel), Process::WaitResult::Exited);
  EXPECT_EQ(child->exitCode(), 3);
}

TEST(EventTest, AutoResetIsConsumedByOneWaitManualStays) {
  Event autoReset(Event::Reset::Auto);
  EXPECT_FALSE(autoReset.Wait(0ms));
  autoReset.Set();
  // Two Sets before a wait count as one: the first Wait uses the signal up and the second times
  // out.
  autoReset.Set();
  EXPECT_TRUE(autoReset.Wait(0ms));
  EXPECT_FALSE(autoReset.Wait(10ms));

  Event manual(Event::Reset::Manual);
  manual.Set();
  EXPECT_TRUE(manual.Wait(0ms));
  EXPECT_TRUE(manual.Wait(0ms));
  manual.Clear();
  EXPECT_FALSE(manual.Wait(0ms));
}

TEST(ProgramPathsTest, SystemProgramsComeOnlyFromAbsolutePathFolders) {
  TempFolder dir;
  const auto fake = dir.path() / "vsp-test-tool";
  std::filesystem::copy_file(kHelper, fake);
  // With the tool in the working directory, ".", the empty entry and "relative" below would be
  // tempting places to look; only the absolute folder may give a result.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("PATH", ".::relative", 1);
  EXPECT_FALSE(FindSystemProgram("vsp-test-tool").has_value());
  ::setenv("PATH", (".:" + dir.path().string()).c_str(), 1);
  EXPECT_EQ(FindSystemProgram("vsp-test-tool"), fake);
  EXPECT_FALSE(FindSystemProgram("../vsp-test-tool").has_value());
  EXPECT_FALSE(FindSystemProgram("").has_value());
  EXPECT_EQ(ExecutableDirectory(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace vsp::process
