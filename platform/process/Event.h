// A waitable event, auto-reset (one wait consumes the signal) or manual-reset, that can be
// waited on together with a process. Set() is safe to call from a signal handler.
#pragma once

#include <chrono>

namespace vsp::process {

class Event {
 public:
  enum class Reset { Auto, Manual };

  explicit Event(Reset reset = Reset::Auto);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Clear();
  // True when the event was signalled within `timeout` (an auto-reset event is then cleared).
  bool Wait(std::chrono::milliseconds timeout);
  // Descriptor that polls readable while the event is signalled.
  int fd() const { return fd_; }
  // After fd() polled readable: whether the event really is signalled, consuming it when
  // auto-reset (another waiter may have taken it first).
  bool Take();

 private:
  int fd_;
  Reset reset_;
};

}  // namespace vsp::process
