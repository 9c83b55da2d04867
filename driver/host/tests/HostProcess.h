// Helpers for tests that run vsplinkd (and the programs that talk to it) as processes on a
// temporary root: spawning with the output in a file, waiting with generous bounds, port
// devices written into the hive, the device map read back, raw control-socket exchanges.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/Hive.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace vsplink::host::testing {

using namespace std::chrono_literals;

inline constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr char kPortsKey[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS";

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WaitFor(const std::function<bool()>& condition) {
  return vsp::testing::Eventually(condition, 30s);
}

// Waits up to 30 s for the process to end; its exit status, 128 + signal, or -1 (then killed).
inline int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Starts `program` with `args` (program name not included); stdout is appended to `output`,
// stderr too unless `errors` names another file. `environment` entries "NAME=VALUE" replace
// this process's environment when given.
inline pid_t Spawn(const std::string& program, std::vector<std::string> args,
                   const std::filesystem::path& output,
                   const std::vector<std::string>* environment = nullptr,
                   const std::filesystem::path* errors = nullptr) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (environment != nullptr) {
    envCopy = *environment;
    for (std::string& entry : envCopy) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  if (errors != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 2, errors->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                        environment != nullptr ? envp.data() : environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One request on a control socket, after which this side sends nothing more; everything the
// other side sent until it closed. Empty when the socket cannot be reached.
inline std::string Exchange(const std::filesystem::path& socketPath, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// A temporary root with its hive, and a vsplinkd on it. The control socket is in a runtime
// folder of its own, named to every program started through VSPLINK_SOCKET.
class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VSPLINK_SOCKET", SocketPath().c_str(), 1);
    std::string error;
    hive_ = vsp::registry::Hive::Open(root(), &error);
    ASSERT_NE(hive_, nullptr) << error;
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path HostOutput() const { return root() / "vsplinkd.out"; }
  std::filesystem::path SocketPath() const { return run_.path() / "vsplinkd.sock"; }
  static std::string InstanceKey(const std::string& instance) {
    return std::string(kPortsKey) + "\\" + instance;
  }

  // A port device under Enum\Root\PORTS with its device parameters; `service` (may be null)
  // marks the driver as installed on it.
  void InstallPort(const std::string& instance, uint32_t comNumber,
                   const char* service = "vsplink") {
    vsp::registry::KeyId key = 0;
    ASSERT_EQ(hive_->CreateKey(vsp::registry::kMachineKey, InstanceKey(instance), false, &key),
              vsp::registry::Status::Ok);
    if (service != nullptr) {
      ASSERT_EQ(hive_->SetValue(key, "Service", vsp::registry::ValueType::Sz,
                                vsp::registry::SzData(service)),
                vsp::registry::Status::Ok);
    }
    ASSERT_EQ(hive_->CreateKey(key, "Device Parameters", false, &key), vsp::registry::Status::Ok);
    for (const auto& [name, value] :
         {std::pair{"IPAddress", 0x7F000001u}, std::pair{"COMNO", comNumber},
          std::pair{"DataPort", 950u}, std::pair{"CommandPort", 966u}}) {
      ASSERT_EQ(hive_->SetValue(key, name, vsp::registry::ValueType::Dword,
                                vsp::registry::DwordData(value)),
                vsp::registry::Status::Ok);
    }
  }
  void InstallPort(int index, uint32_t comNumber, const char* service = "vsplink") {
    char instance[16];
    std::snprintf(instance, sizeof(instance), "%04d", index);
    InstallPort(std::string(instance), comNumber, service);
  }

  // "name=data" of every device map value.
  std::vector<std::string> SerialCommNames() {
    std::vector<std::string> names;
    vsp::registry::KeyId key = 0;
    if (hive_->OpenKey(vsp::registry::kMachineKey, kSerialComm, &key) !=
        vsp::registry::Status::Ok) {
      return names;
    }
    vsp::registry::Value value;
    for (uint32_t i = 0; hive_->EnumValue(key, i, &value) == vsp::registry::Status::Ok; ++i) {
      names.push_back(value.name + "=" + vsp::registry::SzText(value.data));
    }
    return names;
  }

  bool KeyExists(const std::string& path) {
    vsp::registry::KeyId key = 0;
    return hive_->OpenKey(vsp::registry::kMachineKey, path, &key) == vsp::registry::Status::Ok;
  }

  // The root, with the root as the dev-dir too (never the system's /dev).
  std::vector<std::string> HostArgs() const {
    return {"--root", root().string(), "--dev-dir", root().string()};
  }
  pid_t SpawnHost(std::vector<std::string> args) {
    return Spawn(VSPLINKD_PATH, std::move(args), HostOutput());
  }
  int RunHostToEnd(std::vector<std::string> args) { return WaitExit(SpawnHost(std::move(args))); }

  // Starts vsplinkd on the root and waits until it serves.
  void StartHost() {
    host_ = SpawnHost(HostArgs());
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(HostOutput()).find("serving") != std::string::npos;
    })) << ReadFile(HostOutput());
  }
  // Stops it with SIGTERM; it must end cleanly.
  void StopHost() {
    ASSERT_GT(host_, 0);
    kill(host_, SIGTERM);
    EXPECT_EQ(WaitExit(host_), 0) << ReadFile(HostOutput());
    host_ = -1;
  }

  vsp::testing::TempFolder root_;
  vsp::testing::TempFolder run_;
  std::unique_ptr<vsp::registry::Hive> hive_;
  pid_t host_ = -1;
};

}  // namespace vsplink::host::testing
