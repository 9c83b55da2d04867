// A progress window without a display: the worker's hand-over calls run on the thread that
// runs RunModal, which wakes at least every 50 ms. Subclasses show the progress somewhere.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "manager/apply/AddComThread.h"

namespace vsp::manager {

class QueuedProgressWindow : public ProgressWindow {
 public:
  void Synchronize(const std::function<void()>& call) override;
  void SetProgress(int percent) override;
  void RunModal(TAddComThread& worker, process::Event& cancel) override;

  int shownProgress() const { return shown_; }

 protected:
  // On the window's thread: a new progress value; and every tick (50 ms) while shown.
  virtual void OnProgress(int /*percent*/) {}
  virtual void OnTick(process::Event& /*cancel*/) {}

 private:
  struct Task {
    const std::function<void()>* call;
    bool done = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task*> tasks_;
  std::thread::id owner_;
  int shown_ = 0;
};

}  // namespace vsp::manager
