// Opens and closes of the ttys' slave nodes, for every tty of a front end through one inotify
// instance (the kernel allows a user only a few of them) and one thread. Each watch names an
// eventfd; the thread adds 1 to it whenever the node it watches is opened or closed, and to
// every registered eventfd when the kernel's event queue overflowed and events were lost. What
// the owner of an eventfd learns is only "look again": several events may show up as one.
//
// The watcher also counts the holders of each node (opens less closes of its open files) and
// how often the last one let go, so that a close followed at once by the next open is not
// missed. The kernel merges two like events that follow each other unread: a count may come out
// short (two opens seen as one), which Sync's caller can tell from the node itself being held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vsplink::tty {

class SlaveWatcher {
 public:
  // The inotify instance and its thread; null with the reason when either cannot be had.
  static std::unique_ptr<SlaveWatcher> Start(std::string* error);
  // Ends the thread. Watches still registered are given up without another signal.
  ~SlaveWatcher();
  SlaveWatcher(const SlaveWatcher&) = delete;
  SlaveWatcher& operator=(const SlaveWatcher&) = delete;

  // Watches `path` for opens and closes, signalling `eventFd`. The watch descriptor, or -1 with
  // errno set. A node already watched here keeps one watch, which then signals `eventFd`.
  int Add(const std::string& path, int eventFd);
  // Ends the watch `watch` that Add gave for `eventFd`. Once it returns, `eventFd` is never
  // signalled for it again, also when the kernel has given its number to a newer watch (which
  // is then left alone) or events for it are still queued.
  void Remove(int watch, int eventFd);

  struct Holding {
    bool counted = false;   // the counts below are kept (no watch, or events lost: not)
    long holders = 0;       // open files of the node by the count
    uint64_t releases = 0;  // times the count fell to none
  };
  // The counts of `watch` after every event the kernel has queued so far.
  Holding Sync(int watch, int eventFd);

 private:
  SlaveWatcher() = default;

  struct Target {
    int eventFd;
    Holding holding;
  };

  void Run();
  // Reads and dispatches what the kernel has queued; under the lock, so events are counted in
  // their order.
  void ReadEventsLocked();
  void DispatchLocked(const char* events, size_t length);

  int inotify_ = -1;
  int stopEvent_ = -1;
  std::thread thread_;
  // By watch descriptor. Signals are sent under the lock, so an eventfd Remove has dropped is
  // never written to afterwards (its owner may close it).
  std::mutex mutex_;
  std::map<int, Target> targets_;
};

}  // namespace vsplink::tty
