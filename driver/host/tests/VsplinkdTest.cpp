// vsplinkd as a process: boot on a root, serve the installed ports, stop on a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/testing.h"
#include "platform/registry/Hive.h"

extern char** environ;

namespace vsplink::host {
namespace {

using namespace std::chrono_literals;
using vsp::registry::Hive;
using vsp::registry::KeyId;
using vsp::registry::Status;
using vsp::registry::ValueType;

constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct Child {
  pid_t pid = -1;
  std::string outputPath;
};

class VsplinkdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    hive_ = Hive::Open(root(), &error);
    ASSERT_NE(hive_, nullptr) << error;
  }
  void TearDown() override {
    if (child_.pid > 0) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
  }

  const std::filesystem::path& root() const { return root_.path(); }

  void InstallPort(int index, uint32_t comNumber, const char* service = "vsplink") {
    char instance[80];
    std::snprintf(instance, sizeof(instance),
                  "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\%04d", index);
    KeyId key = 0;
    ASSERT_EQ(hive_->CreateKey(vsp::registry::kMachineKey, instance, false, &key), Status::Ok);
    if (service != nullptr) {
      ASSERT_EQ(hive_->SetValue(key, "Service", ValueType::Sz, vsp::registry::SzData(service)),
                Status::Ok);
    }
    ASSERT_EQ(hive_->CreateKey(key, "Device Parameters", false, &key), Status::Ok);
    for (const auto& [name, value] : {std::pair{"IPAddress", 0x7F000001u},
                                      std::pair{"COMNO", comNumber}, std::pair{"DataPort", 950u},
                                      std::pair{"CommandPort", 966u}}) {
      ASSERT_EQ(hive_->SetValue(key, name, ValueType::Dword, vsp::registry::DwordData(value)),
                Status::Ok);
    }
  }

  // Starts vsplinkd with `args`; its output goes to a file in the root.
  pid_t Spawn(std::vector<std::string> args) {
    args.insert(args.begin(), VSPLINKD_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string output = (root() / "vsplinkd.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, VSPLINKD_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int WaitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {  // up to 30 s
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  int RunToEnd(std::vector<std::string> args) { return WaitExit(Spawn(std::move(args))); }

  std::vector<std::string> SerialCommNames() {
    std::vector<std::string> names;
    KeyId key = 0;
    if (hive_->OpenKey(vsp::registry::kMachineKey, kSerialComm, &key) != Status::Ok) return names;
    vsp::registry::Value value;
    for (uint32_t i = 0; hive_->EnumValue(key, i, &value) == Status::Ok; ++i) {
      names.push_back(value.name + "=" + vsp::registry::SzText(value.data));
    }
    return names;
  }

  bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  vsp::kernel::testing::TempDir root_;
  std::unique_ptr<Hive> hive_;
  Child child_;
};

TEST_F(VsplinkdTest, ServesInstalledPortsUntilTerminated) {
  InstallPort(0, 5);
  InstallPort(1, 7);
  InstallPort(2, 9, nullptr);     // registered, driver not installed
  InstallPort(3, 300);            // installed, but its COM number is out of range
  child_.pid = Spawn({"--root", root().string(), "--dev-dir", root().string()});
  const std::vector<std::string> expected = {"\\Device\\VSPlink5=COM5", "\\Device\\VSPlink7=COM7"};
  ASSERT_TRUE(WaitFor([&] { return SerialCommNames() == expected; }))
      << ReadFile(root() / "vsplinkd.out");

  // The active computer name is the host's.
  KeyId key = 0;
  vsp::registry::Value name;
  ASSERT_EQ(hive_->OpenKey(vsp::registry::kMachineKey,
                           "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                           &key),
            Status::Ok);
  ASSERT_EQ(hive_->QueryValue(key, "ComputerName", &name), Status::Ok);
  EXPECT_FALSE(vsp::registry::SzText(name.data).empty());

  kill(child_.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child_.pid), 0) << ReadFile(root() / "vsplinkd.out");
  child_.pid = -1;
  EXPECT_TRUE(SerialCommNames().empty());

  const std::string events = ReadFile(root() / "log" / "events.log");
  EXPECT_NE(events.find("0xC0070007 error Serivo Family registry error."), std::string::npos)
      << events;
}

TEST_F(VsplinkdTest, SecondHostOnTheSameRootIsRefused) {
  child_.pid = Spawn({"--root", root().string()});
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(root() / "vsplinkd.out").find("serving 0 port(s)") != std::string::npos;
  }));
  EXPECT_EQ(RunToEnd({"--root", root().string()}), 1);
  kill(child_.pid, SIGINT);
  EXPECT_EQ(WaitExit(child_.pid), 0);
  child_.pid = -1;
  EXPECT_NE(ReadFile(root() / "vsplinkd.out").find("another vsplinkd serves"), std::string::npos);
}

TEST_F(VsplinkdTest, BadArgumentsAreRefused) {
  EXPECT_EQ(RunToEnd({"--frobnicate"}), 2);
  EXPECT_EQ(RunToEnd({"--root"}), 2);
  EXPECT_EQ(RunToEnd({"--help"}), 0);
}

TEST_F(VsplinkdTest, DamagedHiveIsReportedAndLeftAlone) {
  hive_.reset();
  const std::filesystem::path database = Hive::DatabasePath(root());
  std::filesystem::remove(database.string() + "-wal");
  std::filesystem::remove(database.string() + "-shm");
  {
    std::ofstream out(database, std::ios::binary | std::ios::trunc);
    out << "this is not a registry hive, just some text that fills a file";
  }
  const std::string before = ReadFile(database);
  EXPECT_EQ(RunToEnd({"--root", root().string()}), 1);
  EXPECT_EQ(ReadFile(database), before);
  EXPECT_NE(ReadFile(root() / "vsplinkd.out").find("vsplinkd: "), std::string::npos);
}

}  // namespace
}  // namespace vsplink::host
