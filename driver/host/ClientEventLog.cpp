/*
 * Turns the misbehaviour of control clients into log lines, keeping one entry per pair of user and
 * event kind. Note writes the first event itself and counts the following ones in the entry; Flush
 * turns the counts into lines and drops entries that stayed quiet. Both change the map under the
 * mutex and call the sink only after releasing it, so a slow sink does not hold up other threads
 * at the lock.
 */
#include "driver/host/ClientEventLog.h"

#include <vector>

namespace vsplink::host {

std::string ClientEventLog::Describe(ClientEvent event, uid_t uid, uint64_t count) {
  const std::string n = std::to_string(count);
  const std::string connections = n + (count == 1 ? " connection" : " connections");
  const std::string user = " of user " + std::to_string(uid);
  switch (event) {
    case ClientEvent::Refused:
      return "refused " + connections + user + " (too many at once)";
    case ClientEvent::Dropped:
      return "dropped " + connections + user + " (no request line in time)";
    case ClientEvent::LeftEarly:
      return connections + user + " left before taking the answer";
    case ClientEvent::Denied:
      return "refused " + n + (count == 1 ? " device request" : " device requests") + user +
             " (not an administrator)";
    case ClientEvent::Unknown:
      return "refused " + connections + " whose user cannot be identified";
  }
  // Reached only with a value outside the enumerators; Note writes nothing for an empty string.
  return {};
}

void ClientEventLog::Write(const std::string& line) {
  if (sink_) sink_(line);
}

void ClientEventLog::Note(uid_t uid, ClientEvent event, Clock::time_point now) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(uid, event);
    auto entry = entries_.find(key);
    if (entry == entries_.end()) {
      if (entries_.size() >= kMaxUsers) {
        // Counted, but under the user who happens to be last: the lines stay few.
        entries_.rbegin()->second.pending++;
        return;
      }
      entries_.emplace(key, Entry{now, 0});
      line = Describe(event, uid, 1);
    } else if (now - entry->second.written >= interval_ && entry->second.pending == 0) {
      entry->second.written = now;
      line = Describe(event, uid, 1);
    } else {
      // Also taken after the interval has ended while a count is pending: the event joins that
      // count, and `written` stays as it is so that the next Flush reports them together.
      entry->second.pending++;
    }
  }
  if (!line.empty()) Write(line);
}

// With an interval of 10 s and events at 0, 3 and 4 s, Note writes the first, Flush at 10 s
// reports the other two, and Flush at 20 s, with nothing new, erases the entry.
void ClientEventLog::Flush(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
    const std::string period =
        " in the last " +
        (seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(interval_.count()) + " ms");
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (now - entry->second.written < interval_) {
        ++entry;
      } else if (entry->second.pending == 0) {
        entry = entries_.erase(entry);  // quiet for a whole interval: forgotten
      } else {
        lines.push_back(Describe(entry->first.second, entry->first.first, entry->second.pending) +
                        period);
        entry->second.pending = 0;
        entry->second.written = now;
        ++entry;
      }
    }
  }
  for (const std::string& line : lines) Write(line);
}

}  // namespace vsplink::host
