/*
 * Keeps found servers in an append-only array whose count readers use without the lock, and turns
 * clock readings into the seconds left.
 */
#include "manager/ui/SearchCollector.h"

#include <algorithm>

namespace vsp::manager::ui {

void FoundServerArray::Add(const FoundServer& server) {
  if (!IsListedServer(server)) return;
  std::lock_guard<std::mutex> hold(writeLock_);
  const size_t count = count_.load(std::memory_order_relaxed);
  if (count >= kMaxFoundServers) return;
  servers_[count] = server;
  // Pairs with the acquire load in Count(), so a reader that sees the new count also sees the
  // record.
  count_.store(count + 1, std::memory_order_release);
}

std::vector<FoundServer> FoundServerArray::Copy() const {
  const size_t count = Count();
  return std::vector<FoundServer>(servers_.begin(), servers_.begin() + static_cast<long>(count));
}

SearchCountdown::Tick SearchCountdown::Update(int64_t nowMs, size_t count) {
  Tick tick;
  tick.firstNew = shown_;
  if (count != shown_) {
    lastChangeMs_ = nowMs;
    shown_ = count;
  }
  const int64_t wholeSeconds = std::max<int64_t>(0, (nowMs - lastChangeMs_) / 1000);
  // At 2900 ms, 2 whole seconds have passed and 3 remain.
  tick.remaining = static_cast<int>(kQuietSeconds - std::min<int64_t>(wholeSeconds, kQuietSeconds));
  return tick;
}

}  // namespace vsp::manager::ui
