// What control clients did wrong, for the host's log, with a rate limit per user: the first
// event of a kind is written at once, later ones of the same user and kind are counted and
// written as one line when the interval ends ("refused 1234 connections of user 65534 (too
// many at once) in the last 10 s"). A flood of clients costs a few lines, not one per client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vsplink::host {

enum class ClientEvent {
  Refused,    // turned away: the user, or the host, had too many connections at once
  Dropped,    // no complete request line in time
  LeftEarly,  // went away before taking its answer
  Denied,     // asked for what only administrators may
  Unknown,    // its credentials could not be read
};

class ClientEventLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string&)>;

  static constexpr std::chrono::seconds kDefaultInterval{10};
  // Users with counts pending; events of users beyond that are counted under the last one.
  static constexpr size_t kMaxUsers = 4096;

  explicit ClientEventLog(Sink sink, std::chrono::milliseconds interval = kDefaultInterval)
      : sink_(std::move(sink)), interval_(interval) {}

  // Counts one event of `uid`; writes it at once when no line of this user and kind was
  // written within the interval.
  void Note(uid_t uid, ClientEvent event, Clock::time_point now = Clock::now());
  // Writes the counts of intervals that have ended. Call it now and then (once a second).
  void Flush(Clock::time_point now = Clock::now());

  // "refused 3 connections of user 65534 (too many at once)"
  static std::string Describe(ClientEvent event, uid_t uid, uint64_t count);

 private:
  struct Entry {
    Clock::time_point written;  // when the last line of this user and kind was written
    uint64_t pending = 0;       // counted since then
  };
  void Write(const std::string& line);

  Sink sink_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::map<std::pair<uid_t, ClientEvent>, Entry> entries_;
};

}  // namespace vsplink::host
