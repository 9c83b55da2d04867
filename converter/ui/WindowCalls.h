// How a run's worker thread asks the window's thread for something and waits for the answer:
// reading the file list, setting a result text, showing a message until it is confirmed.
//
// The window closes the hand-off before it goes away: every waiting worker wakes up at once
// with "no answer", calls still queued are dropped unrun, and later calls fail at once. So the
// window can wait for its worker without either of them waiting for the other.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vsp::converter {

class WindowCalls {
 public:
  using Done = std::function<void()>;
  // Queues a function to run later on the window's thread.
  using Post = std::function<void(std::function<void()>)>;

  explicit WindowCalls(Post post);
  WindowCalls(const WindowCalls&) = delete;
  WindowCalls& operator=(const WindowCalls&) = delete;

  // Worker thread: runs `call` on the window's thread and waits until it has called the Done
  // handle it gets (at once or later, e.g. when a message box is confirmed). Returns false,
  // without running `call` or without waiting further, once the hand-off is closed. `call` may
  // use the caller's locals only until it calls Done.
  bool Ask(std::function<void(Done)> call);
  // Ask for a call that answers before it returns.
  bool Run(const std::function<void()>& call);

  // Window thread (never from inside a call): ends every wait and drops queued calls.
  void Close();
  bool Closed() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable answered;
    bool closed = false;
  };
  struct Call {
    bool done = false;
  };

  const Post post_;
  const std::shared_ptr<State> state_;
};

}  // namespace vsp::converter
