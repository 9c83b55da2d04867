// Opens and closes of the ttys' slave nodes, for every tty of a front end through one inotify
// instance (the kernel allows a user only a few of them) and one thread. Each watch names an
// eventfd; the thread adds 1 to it whenever the node it watches is opened or closed, and to
// every registered eventfd when the kernel's event queue overflowed and events were lost. What
// the owner of an eventfd learns is only "look again": several events may show up as one.
#pragma once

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

 private:
  SlaveWatcher() = default;

  void Run();
  void Dispatch(const char* events, size_t length);

  int inotify_ = -1;
  int stopEvent_ = -1;
  std::thread thread_;
  // Watch descriptor -> eventfd. Signals are sent under the lock, so an eventfd Remove has
  // dropped is never written to afterwards (its owner may close it).
  std::mutex mutex_;
  std::map<int, int> targets_;
};

}  // namespace vsplink::tty
