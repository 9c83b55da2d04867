// Polls a condition until it holds or a generous bound passes: for tests that wait for what
// another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace vsp::testing {

// Looks at `condition` every `step` until it holds (true) or `limit` has passed (false).
template <typename F>
bool Eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vsp::testing
