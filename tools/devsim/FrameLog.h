// The record of what each serial port's command channel saw: every frame received, every
// message sent, and the events around them (connects, closes, faults). Kept in memory for the
// control socket's "log" and, when a file is given, appended to it one line each:
//
//   <seconds since start> port <n> rx <hex bytes> | <decoded>     frame from the driver
//   <seconds since start> port <n> tx <hex bytes> | <decoded>     message of the device
//   <seconds since start> port <n> event <text>
//   <seconds since start> name event <text>      (and "secure": the two local services)
//
// Memory keeps the last kMaxEntriesPerPort entries of each port; counting frames by opcode
// (what "wait" uses) is not limited by that.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vsp::devsim {

class FrameLog {
 public:
  enum class Kind { Received, Sent, Event };
  struct Entry {
    Kind kind;
    int64_t timeMs;
    std::string text;  // "<hex> | <decoded>" for frames, the text for events
  };

  explicit FrameLog(std::function<int64_t()> nowMs);
  ~FrameLog();
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  bool OpenFile(const std::string& path, std::string* error);
  // Events are also written here (stderr), unless null.
  void SetEventEcho(std::FILE* stream) { echo_ = stream; }
  // Called after every received frame (the control socket's "wait" checks its conditions).
  void SetReceiveObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  void Received(int port, const std::vector<uint8_t>& frame, const std::string& decoded);
  void Sent(int port, const std::vector<uint8_t>& message, const std::string& decoded);
  void Event(int port, const std::string& text);
  // Events of a service: `source` is "name" or "secure".
  void ServiceEvent(const std::string& source, const std::string& text);

  std::vector<Entry> Entries(int port) const;
  uint64_t ReceivedCount(int port, uint8_t opcode) const;
  void Clear(int port);

  // Older entries go first; counts by opcode are kept whole.
  static constexpr size_t kMaxEntriesPerPort = 10000;

 private:
  struct PortLog {
    std::deque<Entry> entries;
    std::array<uint64_t, 256> counts{};
  };
  void Add(int port, Kind kind, const std::string& text, const char* tag);
  void WriteLine(const std::string& line);
  std::string Stamp(int64_t timeMs) const;

  std::function<int64_t()> nowMs_;
  int64_t startMs_;
  std::map<int, PortLog> ports_;
  std::function<void()> observer_;
  int fd_ = -1;
  std::FILE* echo_ = nullptr;
};

}  // namespace vsp::devsim
