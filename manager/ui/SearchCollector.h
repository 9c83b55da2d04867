// The search dialog's state without its widgets: the servers the search delivers (written on
// the search's thread, read by the dialog's timer) and the countdown that ends the search five
// seconds after the last new server.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "manager/ui/SearchSource.h"

namespace vsp::manager::ui {

inline constexpr size_t kMaxFoundServers = 30;

class FoundServerArray {
 public:
  // Any thread: keeps a listed server (IsListedServer) while there is room; others are dropped.
  void Add(const FoundServer& server);
  // The number of servers kept. Every record below it is complete: the count is published only
  // after its record is written.
  size_t Count() const { return count_.load(std::memory_order_acquire); }
  // The record at `index` < Count().
  const FoundServer& At(size_t index) const { return servers_[index]; }
  std::vector<FoundServer> Copy() const;

 private:
  std::mutex writeLock_;  // one writer at a time
  std::array<FoundServer, kMaxFoundServers> servers_;
  std::atomic<size_t> count_{0};
};

// Remaining seconds of a search: five after the last change of the server count, counted in
// whole seconds.
class SearchCountdown {
 public:
  static constexpr int kQuietSeconds = 5;

  explicit SearchCountdown(int64_t nowMs) : lastChangeMs_(nowMs) {}

  struct Tick {
    int remaining = 0;    // seconds left; the search ends at 0 or less
    size_t firstNew = 0;  // servers from here up to the count are new since the last tick
  };
  // Once per timer tick with the clock and the number of servers counted now. A new server
  // restarts the count, also on the tick on which it would have run out.
  Tick Update(int64_t nowMs, size_t count);

 private:
  int64_t lastChangeMs_;
  size_t shown_ = 0;
};

}  // namespace vsp::manager::ui
