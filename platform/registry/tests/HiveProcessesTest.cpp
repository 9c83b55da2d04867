#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/registry/Hive.h"
#include "platform/registry/tests/TempRoot.h"

extern char** environ;

namespace vsp::registry {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;

pid_t StartWriter(const std::filesystem::path& root, const std::string& name, int count) {
  std::vector<std::string> args = {HIVE_WRITER_PATH, root.string(), name, std::to_string(count)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, HIVE_WRITER_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits (generously) for a writer; returns its exit code, or -1 when it did not end well.
int WaitWriter(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t Dword(const Value& value) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4 && i < value.data.size(); ++i) n |= uint32_t{value.data[i]} << (8 * i);
  return n;
}

// Several processes start on a root without a hive, create it at once, then write and read
// concurrently; every transaction's counter increment survives (no lost update).
TEST(HiveProcessesTest, SeveralProcessesCreateWriteAndReadAtOnce) {
  TempRoot root;
  constexpr int kWriters = 3;
  constexpr int kCount = 60;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(StartWriter(root.path(), "W" + std::to_string(w), kCount));
    ASSERT_GT(writers.back(), 0);
  }
  // This process joins in with reads of its own while they run.
  std::string error;
  auto hive = Hive::Open(root.path(), &error);
  ASSERT_TRUE(hive) << error;
  for (int i = 0; i < 50; ++i) {
    KeyId stress = 0;
    const Status s = hive->OpenKey(kMachineKey, "Stress", &stress);
    ASSERT_TRUE(s == Status::Ok || s == Status::NotFound) << StatusText(s);
    std::this_thread::sleep_for(5ms);
  }
  for (pid_t pid : writers) EXPECT_EQ(WaitWriter(pid), 0);

  KeyId stress = 0;
  ASSERT_EQ(hive->OpenKey(kMachineKey, "Stress", &stress), Status::Ok);
  Value counter;
  ASSERT_EQ(hive->QueryValue(stress, "Count", &counter), Status::Ok);
  EXPECT_EQ(Dword(counter), uint32_t{kWriters * kCount});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kCount; ++i) {
      const std::string path = "W" + std::to_string(w) + "\\Item" + std::to_string(i);
      KeyId item = 0;
      Value index;
      ASSERT_EQ(hive->OpenKey(stress, path, &item), Status::Ok) << path;
      ASSERT_EQ(hive->QueryValue(item, "Index", &index), Status::Ok) << path;
      EXPECT_EQ(Dword(index), uint32_t(i));
    }
  }
}

// The window in which the file exists but has no tables yet: whoever comes second must wait
// for the first, not refuse the file or create the tables twice.
TEST(HiveProcessesTest, ProcessesRacingToCreateTheHiveAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempRoot root;
    std::vector<pid_t> writers;
    for (int w = 0; w < 4; ++w)
      writers.push_back(StartWriter(root.path(), "R" + std::to_string(w), 1));
    for (pid_t pid : writers) EXPECT_EQ(WaitWriter(pid), 0);
  }
}

}  // namespace
}  // namespace vsp::registry
