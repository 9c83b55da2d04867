// A port's tty as the system shows it: the current pseudo-terminal, the link at <dev-dir>/COMn to
// its slave, the watch of the slave node and its line in the ports file. A replacement (after a
// hang-up) takes the same path without the link ever going missing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "driver/tty/PortsFile.h"
#include "driver/tty/Pty.h"
#include "driver/tty/SlaveWatcher.h"
#include "driver/tty/TermiosMapping.h"

namespace vsplink::tty {

class TtyNode {
 public:
  struct Config {
    std::filesystem::path link;  // <dev-dir>/COMn
    std::shared_ptr<SlaveWatcher> watcher;
    std::shared_ptr<PortsFile> ports;  // may be null
    int slaveEvent = -1;               // the watcher signals opens and closes of the slave here
    std::function<void(const std::string&)> log;
  };

  explicit TtyNode(Config config) : config_(std::move(config)) {}
  // Remove().
  ~TtyNode();
  TtyNode(const TtyNode&) = delete;
  TtyNode& operator=(const TtyNode&) = delete;

  // A fresh pseudo-terminal showing `port` with the termios of `base` (null: its own), given to
  // the ports' group, watched, linked and listed; it replaces the current one, whose holder sees
  // a hang-up. `shown`: its termios as read back. On failure the current one stays.
  bool Replace(const TtySettings* base, const PortSettings& port, TtySettings* shown,
               std::string* error);
  // Unwatches, unlists and unlinks the tty and closes it (a holder sees a hang-up).
  void Remove();

  // The current pseudo-terminal, null after Remove(); for the thread that replaces it.
  Pty* pty() const { return pty_.get(); }
  // The watcher's watch of the current slave, -1 when none.
  int watch() const { return watch_; }
  // For any thread: the slave the link points to now (empty after Remove), and whether a program
  // holds it.
  std::string SlavePath() const;
  bool Held() const;

 private:
  void Unwatch();

  Config config_;
  mutable std::mutex mutex_;  // guards replacing pty_ against the two calls for any thread
  std::unique_ptr<Pty> pty_;
  int watch_ = -1;
};

}  // namespace vsplink::tty
