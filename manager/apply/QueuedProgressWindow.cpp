/*
 * Lets a worker run calls on the thread that is inside RunModal. Synchronize queues a pointer to a
 * task and blocks until RunModal has run it, with mutex_ guarding the queue, the done flags and
 * owner_. The loop ends once the queue is empty and the worker has finished.
 */
#include "manager/apply/QueuedProgressWindow.h"

#include <chrono>

namespace vsp::manager {

void QueuedProgressWindow::Synchronize(const std::function<void()>& call) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The owner runs the call directly, since waiting for itself would never end.
  if (std::this_thread::get_id() == owner_) {
    lock.unlock();
    call();
    return;
  }
  Task task{&call};
  tasks_.push_back(&task);
  changed_.notify_all();
  changed_.wait(lock, [&task] { return task.done; });
}

void QueuedProgressWindow::SetProgress(int percent) {
  shown_ = percent;
  OnProgress(percent);
}

void QueuedProgressWindow::RunModal(TAddComThread& worker, process::Event& cancel) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  SetProgress(0);
  worker.Resume();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!tasks_.empty()) {
      Task* task = tasks_.front();
      tasks_.pop_front();
      // Unlocked during the call, so that the call may itself use Synchronize.
      lock.unlock();
      (*task->call)();
      lock.lock();
      task->done = true;
      changed_.notify_all();
    }
    // The worker's last hand-over has returned before it counts as finished.
    if (worker.Finished()) break;
    // The timeout bounds the wait, since the worker's end does not signal changed_.
    changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !tasks_.empty(); });
    lock.unlock();
    OnTick(cancel);
    lock.lock();
  }
  owner_ = std::thread::id();
}

}  // namespace vsp::manager
