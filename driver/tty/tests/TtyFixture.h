// A host in miniature: a kernel, the driver with COM5 bound to a devsim on loopback, and the tty
// front end linking COM5's tty in a temporary device folder. Applications are tty_client.py
// processes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/port/tests/OpenPortFixture.h"
#include "driver/tty/TtyFrontEnd.h"
#include "driver/tty/tests/ClientProcess.h"

namespace vsplink::tty::testing {

using vsplink::testing::DevsimPeer;

using vsplink::testing::Eventually;

class TtyTest : public vsplink::testing::OpenPortTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a client that died must not take the test with it
    OpenPortTest::SetUp();
    devDir_ = root() / "dev";
  }

  void TearDown() override {
    // What the front end had to say helps to read a failure.
    if (HasFailure()) {
      for (const std::string& line : Log()) std::fprintf(stderr, "front end: %s\n", line.c_str());
    }
    if (ttys_) ttys_->Stop();
    ttys_.reset();
    OpenPortTest::TearDown();
  }

  // devsim with `args`, the front end attached, the driver loaded and COM5 started. Port values
  // set between RunDevsim and Boot go in through `configure`.
  void StartHost(std::vector<std::string> devsimArgs, const std::function<void()>& configure = {}) {
    RunDevsim(std::move(devsimArgs));
    if (configure) configure();
    ttys_ = std::make_unique<TtyFrontEnd>(devDir_, [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
    if (!profile_.empty()) ttys_->UseProfile(profile_);
    ttys_->Attach();
    Boot();
  }

  std::string Tty() const { return (devDir_ / "COM5").string(); }
  // The pseudo-terminal the link points to.
  std::string LinkTarget() const {
    std::error_code error;
    return std::filesystem::read_symlink(devDir_ / "COM5", error).string();
  }

  std::unique_ptr<ClientProcess> Serial(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"serial", Tty()});
    return std::make_unique<ClientProcess>(options);
  }
  std::unique_ptr<ClientProcess> Plain() {
    return std::make_unique<ClientProcess>(std::vector<std::string>{"plain", Tty()});
  }

  // Waits until the tty of `client` carries bytes from the device: the port is open and its
  // reader runs. (Raw or line editing: two bytes either way.)
  bool Live(ClientProcess& client) {
    if (!devsim_->WaitForPortState(1, "data-peer=127.0.0.1", 15000)) return false;
    devsim_->Ok("sendtext 1 data x\\r");
    return client.Ask("read 2 20").rfind("read 2 ", 0) == 0;
  }

  // devsim's "settings 1" as key=value pairs.
  std::map<std::string, std::string> DeviceSettings() {
    std::map<std::string, std::string> settings;
    for (const std::string& line : devsim_->Ok("settings 1")) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
  }
  bool LinkUp() const {
    return ChannelConnected(port_->DataChannel) && ChannelConnected(port_->CommandChannel);
  }
  bool PeersGone() {
    const std::vector<std::string> ports = devsim_->Ok("ports");
    return !ports.empty() && ports[0].find("data-peer=none") != std::string::npos &&
           ports[0].find("command-peer=none") != std::string::npos;
  }
  // devsim's data counter "received=N".
  std::string DataCounter(const std::string& key) {
    const std::vector<std::string> lines = devsim_->Ok("data 1");
    if (lines.empty()) return {};
    const size_t at = lines[0].find(key + "=");
    if (at == std::string::npos) return {};
    const size_t end = lines[0].find(' ', at);
    return lines[0].substr(at + key.size() + 1,
                           end == std::string::npos ? end : end - at - key.size() - 1);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  std::filesystem::path devDir_;
  std::filesystem::path profile_;  // the profile with the ports' COM entries, if any
  std::unique_ptr<TtyFrontEnd> ttys_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace vsplink::tty::testing
