#include "driver/tty/TtyFrontEnd.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "driver/platform/io.h"
#include "driver/tty/SlaveWatcher.h"
#include "driver/tty/TtyPort.h"

namespace vsplink::tty {

struct TtyFrontEnd::State {
  std::filesystem::path devDir;
  LogSink log;
  mutable std::mutex mutex;
  bool stopped = false;
  std::map<std::string, std::shared_ptr<TtyPort>> ports;
  // Why a port's tty could not be made, by its device's name, while its DOS name exists.
  std::map<std::u16string, std::string> failures;
  // One watch of the slaves for all ttys, made with the first; a tty keeps it as long as it lives.
  std::shared_ptr<SlaveWatcher> watcher;

  void Log(const std::string& text) const {
    if (log) {
      log(text);
    } else {
      std::fprintf(stderr, "vsplinkd: %s\n", text.c_str());
    }
  }

  void OnLink(bool created, const SymbolicLink& link) {
    const std::string name = PortNameOf(link.link);
    if (name.empty()) return;
    std::unique_lock lock(mutex);
    if (created) {
      if (stopped || ports.count(name) != 0) return;
      const auto failed = [&](const std::string& error) {
        failures[link.target] = name + ": no tty: " + error;
        Log(failures[link.target]);
      };
      std::string error;
      if (!watcher) watcher = SlaveWatcher::Start(&error);
      if (!watcher) return failed(error);
      TtyPort::Config config{devDir / name, link.link, link.target, log, watcher};
      std::shared_ptr<TtyPort> port = TtyPort::Start(std::move(config), &error);
      if (!port) return failed(error);
      failures.erase(link.target);
      ports.emplace(name, std::move(port));
      return;
    }
    failures.erase(link.target);
    // The port is being removed. Its threads are joined outside the lock.
    std::shared_ptr<TtyPort> gone = Take([&](const auto& entry) { return entry.first == name; });
    lock.unlock();
    if (gone) gone->Stop(/*portRemoved=*/true);
  }

  // Takes the first tty that `match` picks out of the map (under the lock).
  template <typename Match>
  std::shared_ptr<TtyPort> Take(Match match) {
    for (auto entry = ports.begin(); entry != ports.end(); ++entry) {
      if (!match(*entry)) continue;
      std::shared_ptr<TtyPort> port = std::move(entry->second);
      ports.erase(entry);
      return port;
    }
    return nullptr;
  }
};

TtyFrontEnd::TtyFrontEnd(std::filesystem::path devDir, LogSink log)
    : state_(std::make_shared<State>()) {
  state_->devDir = std::move(devDir);
  state_->log = std::move(log);
}

TtyFrontEnd::~TtyFrontEnd() {
  Stop();
  if (attached_) IoSetSymbolicLinkObserver({});
}

void TtyFrontEnd::Attach() {
  std::error_code error;
  std::filesystem::create_directories(state_->devDir, error);
  if (error) state_->Log("cannot make " + state_->devDir.string() + ": " + error.message());
  // The observer keeps the state alive: a call in flight may outlive this object.
  std::shared_ptr<State> state = state_;
  IoSetSymbolicLinkObserver(
      [state](bool created, const SymbolicLink& link) { state->OnLink(created, link); });
  attached_ = true;
  for (const SymbolicLink& link : IoEnumerateSymbolicLinks()) state_->OnLink(true, link);
}

void TtyFrontEnd::Release(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  std::shared_ptr<TtyPort> port;
  {
    std::lock_guard lock(state_->mutex);
    port = state_->Take([&](const auto& entry) {
      return entry.second->device() == device || entry.second->device() == top;
    });
  }
  // Stopped here, also while a control request still holds it.
  if (port) port->Stop();
}

void TtyFrontEnd::Stop() {
  std::map<std::string, std::shared_ptr<TtyPort>> ports;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    ports.swap(state_->ports);
  }
  // All at once: each may wait for its port's close.
  for (auto& [name, port] : ports) port->RequestStop();
  for (auto& [name, port] : ports) port->Stop();
}

bool TtyFrontEnd::HasTty(PDEVICE_OBJECT device, std::string* reason) const {
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  const std::u16string deviceName = IoGetDeviceName(top);
  std::lock_guard lock(state_->mutex);
  for (const auto& [name, port] : state_->ports) {
    if (port->device() == device || port->device() == top) return true;
  }
  const auto failure = state_->failures.find(deviceName);
  *reason = failure != state_->failures.end() ? failure->second
                                              : "the port has no COM name, hence no tty";
  return false;
}

std::shared_ptr<TtyPort> TtyFrontEnd::Find(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  const auto entry = state_->ports.find(name);
  return entry == state_->ports.end() ? nullptr : entry->second;
}

std::vector<std::pair<std::string, std::shared_ptr<TtyPort>>> TtyFrontEnd::Ports() const {
  std::lock_guard lock(state_->mutex);
  return {state_->ports.begin(), state_->ports.end()};
}

std::map<std::string, std::string> TtyFrontEnd::Ttys() const {
  std::map<std::string, std::string> ttys;
  std::lock_guard lock(state_->mutex);
  for (const auto& [name, port] : state_->ports) ttys[name] = port->SlavePath();
  return ttys;
}

std::string TtyFrontEnd::PortNameOf(std::u16string_view link) {
  auto startsWith = [&](std::u16string_view prefix) {
    if (link.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t c = link[i];
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  std::u16string_view rest;
  for (std::u16string_view prefix : {u"\\DOSDEVICES\\", u"\\??\\", u"\\GLOBAL??\\"}) {
    if (startsWith(prefix)) {
      rest = link.substr(prefix.size());
      break;
    }
  }
  // COM and a number 1 to 999 without leading zeros: nothing else becomes a file name.
  if (rest.size() < 4 || rest.size() > 6) return {};
  std::string name = "COM";
  for (size_t i = 0; i < rest.size(); ++i) {
    const char16_t c = rest[i];
    if (i < 3) {
      if ((c | 0x20) != u"com"[i]) return {};
    } else if (c < u'0' || c > u'9' || (i == 3 && c == u'0')) {
      return {};
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

}  // namespace vsplink::tty
