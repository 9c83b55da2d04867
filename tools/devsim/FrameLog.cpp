/*
 * Keeps a bounded history and command counts for each port in memory, and writes the same entries
 * as lines to a log file if one is open. Frames and port events all pass through Add(), which
 * stamps and stores them; service events belong to no port and go only to the file and the echo
 * stream.
 */
#include "tools/devsim/FrameLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/devsim/CommandProtocol.h"

namespace vsp::devsim {

// The clock is called right here, so whatever it uses must already exist.
FrameLog::FrameLog(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {
  startMs_ = nowMs_();
}

FrameLog::~FrameLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool FrameLog::OpenFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open the log file " + path + ": " + std::strerror(errno);
    return false;
  }
  // The old file is closed only after the new one has opened, so a failed call leaves logging as
  // it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

// Seconds and padded milliseconds since the log was created: with a start of 5000, the time 6042
// gives "1.042".
std::string FrameLog::Stamp(int64_t timeMs) const {
  const int64_t elapsed = timeMs - startMs_;
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(elapsed / 1000),
                static_cast<long long>(elapsed % 1000));
  return text;
}

void FrameLog::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  // One write per line, so that a reader never sees half a line of ours.
  const std::string withNewline = line + "\n";
  // write() may take only part of the line; the loop goes on from where it stopped.
  size_t done = 0;
  while (done < withNewline.size()) {
    const ssize_t wrote = ::write(fd_, withNewline.data() + done, withNewline.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk must not stop the simulator
    }
    done += static_cast<size_t>(wrote);
  }
}

// One clock reading serves both the stored entry and the file line, so their times agree. The
// first use of a port creates its log. Beyond the limit the oldest entry leaves memory, but its
// line stays in the file.
void FrameLog::Add(int port, Kind kind, const std::string& text, const char* tag) {
  const int64_t now = nowMs_();
  PortLog& log = ports_[port];
  log.entries.push_back(Entry{kind, now, text});
  if (log.entries.size() > kMaxEntriesPerPort) log.entries.pop_front();
  WriteLine(Stamp(now) + " port " + std::to_string(port) + " " + tag + " " + text);
}

void FrameLog::Received(int port, const std::vector<uint8_t>& frame, const std::string& decoded) {
  Add(port, Kind::Received, HexBytes(frame) + " | " + decoded, "rx");
  // The first byte is the opcode. The count is kept apart from the entries, so it stays right
  // after old ones are dropped.
  if (!frame.empty()) ++ports_[port].counts[frame[0]];
  // Called last, so that the observer already finds the new entry and count.
  if (observer_) observer_();
}

void FrameLog::Sent(int port, const std::vector<uint8_t>& message, const std::string& decoded) {
  Add(port, Kind::Sent, HexBytes(message) + " | " + decoded, "tx");
}

void FrameLog::Event(int port, const std::string& text) {
  Add(port, Kind::Event, text, "event");
  if (echo_) std::fprintf(echo_, "devsim: port %d: %s\n", port, text.c_str());
}

void FrameLog::ServiceEvent(const std::string& source, const std::string& text) {
  WriteLine(Stamp(nowMs_()) + " " + source + " event " + text);
  if (echo_) std::fprintf(echo_, "devsim: %s: %s\n", source.c_str(), text.c_str());
}

// Returns a copy, which later logging does not change; a port without a log gives an empty list.
std::vector<FrameLog::Entry> FrameLog::Entries(int port) const {
  auto it = ports_.find(port);
  if (it == ports_.end()) return {};
  return {it->second.entries.begin(), it->second.entries.end()};
}

uint64_t FrameLog::ReceivedCount(int port, uint8_t opcode) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? 0 : it->second.counts[opcode];
}

// Drops the port's counts together with its entries; the file is not touched.
void FrameLog::Clear(int port) {
  ports_.erase(port);
}

}  // namespace vsp::devsim
