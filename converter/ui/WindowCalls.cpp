/*
 * Passes calls from a worker to the window's thread through the given Post and blocks the worker
 * on a condition variable. Each queued call shares ownership of the State, so it can still check
 * `closed` after the WindowCalls object is gone.
 */
#include "converter/ui/WindowCalls.h"

namespace vsp::converter {

WindowCalls::WindowCalls(Post post) : post_(std::move(post)), state_(std::make_shared<State>()) {}

bool WindowCalls::Ask(std::function<void(Done)> call) {
  const std::shared_ptr<State> state = state_;
  const auto pending = std::make_shared<Call>();
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return false;
  }
  // Close may come between the check above and the moment this runs, hence the second check
  // inside.
  post_([state, pending, call = std::move(call)] {
    {
      // Closed means the worker no longer waits: its locals may be gone.
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
    }
    call([state, pending] {
      std::lock_guard lock(state->mutex);
      pending->done = true;
      state->answered.notify_all();
    });
  });
  std::unique_lock lock(state->mutex);
  // Waiting on the window's own thread would block the very queue that has to run the call.
  state->answered.wait(lock, [&] { return pending->done || state->closed; });
  // An answer given before the worker wakes still counts, even if Close came too.
  return pending->done;
}

bool WindowCalls::Run(const std::function<void()>& call) {
  return Ask([&call](const Done& done) {
    call();
    done();
  });
}

void WindowCalls::Close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->answered.notify_all();
}

bool WindowCalls::Closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace vsp::converter
