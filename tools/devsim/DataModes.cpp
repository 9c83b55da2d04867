/*
 * Parses and prints data modes and carries them out on a port's data connection. DataChannel sends
 * received bytes back, passes them to a pty or only counts them, and in source mode produces a
 * byte pattern itself. When output piles up beyond kHighWater, the side that feeds it stops being
 * read until OnEmpty() or OnLineEmpty() reports that it has drained. Attach() and Detach() bracket
 * each connection; source progress starts afresh with each one, while the counters run on until
 * they are reset.
 */
#include "tools/devsim/DataModes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace vsp::devsim {

namespace {

// PumpSource() sends up to four chunks per round, 4 * 16384 = 65536 bytes, which is just
// kHighWater.
constexpr size_t kSourceChunk = 16384;
constexpr int64_t kSourceTickMs = 10;

// The whole text must be decimal digits: signs, blanks, trailing characters as in "100x" and
// values beyond 64 bits all fail. *value may have been written even then, so callers must discard
// it on failure.
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, lowest bit first. For i = 128, seven shifts bring c to 1 and the eighth
    // step makes it 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

// Takes the result of the previous piece, or 0 at the start. The inversion on entry undoes the one
// on exit, so feeding data in pieces gives the same value as feeding it whole.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> kTable = MakeCrcTable();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::optional<DataModeSpec> ParseDataMode(const std::string& text, std::string* error) {
  DataModeSpec mode;
  if (text == "echo") return mode;
  if (text == "loopback") {
    mode.kind = DataModeSpec::Kind::Loopback;
    return mode;
  }
  if (text == "sink") {
    mode.kind = DataModeSpec::Kind::Sink;
    return mode;
  }
  if (text == "pty") {
    mode.kind = DataModeSpec::Kind::Pty;
    return mode;
  }
  if (text.rfind("source", 0) == 0) {
    mode.kind = DataModeSpec::Kind::Source;
    std::string rest = text.substr(6);
    if (rest.empty()) return mode;
    if (rest[0] == ':') {
      rest = rest.substr(1);
      // "source:1000:5000" gives rate 1000 and count 5000; "source:1000" leaves count at 0.
      // "source:1000:" is an error, since a second colon must be followed by a number.
      const size_t colon = rest.find(':');
      const std::string rate = rest.substr(0, colon);
      const std::string count = colon == std::string::npos ? "" : rest.substr(colon + 1);
      if (ParseNumber(rate, &mode.rate) &&
          (colon == std::string::npos || ParseNumber(count, &mode.count))) {
        return mode;
      }
    }
    *error = "bad source mode '" + text + "' (source, source:RATE or source:RATE:COUNT)";
    return std::nullopt;
  }
  *error = "unknown data mode '" + text + "' (echo, loopback, sink, source[:RATE[:COUNT]] or pty)";
  return std::nullopt;
}

std::string DataModeText(const DataModeSpec& mode) {
  switch (mode.kind) {
    case DataModeSpec::Kind::Echo:
      return "echo";
    case DataModeSpec::Kind::Loopback:
      return "loopback";
    case DataModeSpec::Kind::Sink:
      return "sink";
    case DataModeSpec::Kind::Pty:
      return "pty";
    case DataModeSpec::Kind::Source: {
      // Plain "source" is printed as "source:0", which parses back to the same mode.
      std::string text = "source:" + std::to_string(mode.rate);
      if (mode.count) text += ":" + std::to_string(mode.count);
      return text;
    }
  }
  return "?";
}

DataChannel::DataChannel(EventLoop& loop) : loop_(loop) {}

DataChannel::~DataChannel() {
  loop_.Cancel(sourceTimer_);
}

// The new pty is opened before anything else changes, so a failure leaves the old mode running
// untouched.
bool DataChannel::SetMode(const DataModeSpec& mode, const std::string& ptyLink,
                          std::string* error) {
  std::unique_ptr<PtyBridge> pty;
  if (mode.kind == DataModeSpec::Kind::Pty) {
    pty = std::make_unique<PtyBridge>(loop_);
    if (!pty->Open(ptyLink, error)) return false;
  }
  loop_.Cancel(sourceTimer_);
  sourceTimer_ = 0;
  // The old mode may have paused the driver, and the event that would resume it may not come in
  // the new mode.
  if (connection_) connection_->PauseReading(false);
  pty_ = std::move(pty);
  mode_ = mode;
  if (pty_) {
    pty_->Start([this](const uint8_t* data, size_t size) { OnLineData(data, size); },
                [this] { OnLineEmpty(); });
  }
  if (mode_.kind == DataModeSpec::Kind::Source && connection_) StartSource();
  return true;
}

void DataChannel::Attach(std::shared_ptr<Connection> connection) {
  connection_ = std::move(connection);
  // The line may still be paused because of the previous connection's backlog, which the new one
  // does not have.
  if (pty_) pty_->PauseReading(false);
  if (mode_.kind == DataModeSpec::Kind::Source) StartSource();
}

void DataChannel::Detach() {
  connection_.reset();
  loop_.Cancel(sourceTimer_);
  sourceTimer_ = 0;
  if (pty_) pty_->PauseReading(false);  // from now on, the line's bytes are dropped
}

void DataChannel::SendToDriver(const uint8_t* data, size_t size) {
  if (!connection_ || size == 0) return;
  connection_->Send(data, size);
  counters_.sent += size;
}

// Returns false without an open connection. An empty vector sends nothing but still counts as
// success.
bool DataChannel::Inject(const std::vector<uint8_t>& bytes) {
  if (!connection_ || !connection_->IsOpen()) return false;
  SendToDriver(bytes.data(), bytes.size());
  return true;
}

void DataChannel::OnData(const uint8_t* data, size_t size) {
  counters_.received += size;
  counters_.crc = Crc32(counters_.crc, data, size);
  // Only the tail of a large block can survive: for 10000 bytes the copy starts at 10000 - 4096 =
  // 5904. The loop after it drops older bytes.
  for (size_t i = size > kRecentBytes ? size - kRecentBytes : 0; i < size; ++i) {
    counters_.recent.push_back(data[i]);
  }
  while (counters_.recent.size() > kRecentBytes) counters_.recent.pop_front();

  switch (mode_.kind) {
    case DataModeSpec::Kind::Echo:
    case DataModeSpec::Kind::Loopback:
      SendToDriver(data, size);
      // Checked after sending, so the backlog can pass the mark by the block just sent. In echo
      // the driver's own unread output holds back its input.
      if (connection_ && connection_->Pending() > kHighWater) connection_->PauseReading(true);
      break;
    case DataModeSpec::Kind::Pty:
      if (pty_) {
        pty_->Write(data, size);
        if (connection_ && pty_->Pending() > kHighWater) connection_->PauseReading(true);
      }
      break;
    case DataModeSpec::Kind::Sink:
    case DataModeSpec::Kind::Source:
      break;
  }
}

// The output to the driver has drained. What resumes is whatever fed it: the driver itself in echo
// and loopback, the line in pty mode, the generator in source mode.
void DataChannel::OnEmpty() {
  switch (mode_.kind) {
    case DataModeSpec::Kind::Echo:
    case DataModeSpec::Kind::Loopback:
      if (connection_) connection_->PauseReading(false);
      break;
    case DataModeSpec::Kind::Pty:
      if (pty_) pty_->PauseReading(false);
      break;
    case DataModeSpec::Kind::Source:
      PumpSource();
      break;
    case DataModeSpec::Kind::Sink:
      break;
  }
}

void DataChannel::OnLineData(const uint8_t* data, size_t size) {
  if (!connection_) {
    counters_.dropped += size;
    return;
  }
  SendToDriver(data, size);
  if (connection_->Pending() > kHighWater && pty_) pty_->PauseReading(true);
}

// The counterpart for the other direction: the pty has taken its backlog, so the driver may be
// read again.
void DataChannel::OnLineEmpty() {
  if (connection_) connection_->PauseReading(false);
}

void DataChannel::StartSource() {
  sourceSent_ = 0;
  sourceStartMs_ = loop_.NowMs();
  loop_.Cancel(sourceTimer_);
  sourceTimer_ = 0;
  PumpSource();
}

void DataChannel::PumpSource() {
  if (mode_.kind != DataModeSpec::Kind::Source || !connection_ || !connection_->IsOpen()) return;
  // OnEmpty() can get here while a tick is still pending; cancelling it keeps at most one timer
  // running.
  loop_.Cancel(sourceTimer_);
  sourceTimer_ = 0;
  uint64_t allowed = UINT64_MAX;
  if (mode_.rate > 0) {
    const uint64_t elapsed = static_cast<uint64_t>(loop_.NowMs() - sourceStartMs_);
    // The budget is computed from the start time, so late ticks are caught up. At rate 1000 after
    // 10 ms, 1000 * 10 / 1000 + 1 = 11 bytes are due; with 1 already sent, 10 may go.
    const uint64_t due = mode_.rate * elapsed / 1000 + 1;  // the first byte goes at once
    allowed = due > sourceSent_ ? due - sourceSent_ : 0;
  }
  // Cannot wrap below zero: this cap keeps sourceSent_ from ever passing the count.
  if (mode_.count > 0) allowed = std::min(allowed, mode_.count - sourceSent_);
  // A few chunks per round at most, so that other ports are served meanwhile.
  for (int chunk = 0; chunk < 4 && allowed > 0 && connection_->Pending() < kHighWater; ++chunk) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(allowed, kSourceChunk));
    std::vector<uint8_t> bytes(size);
    // The cast keeps the low byte of the stream position, so the pattern runs on across chunks:
    // position 255 gives FF and 256 gives 00.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(sourceSent_ + i);
    SendToDriver(bytes.data(), bytes.size());
    sourceSent_ += size;
    allowed -= size;
  }
  // The count is reached, so no timer is set; a later call from OnEmpty() finds nothing allowed
  // and ends here too.
  if (mode_.count > 0 && sourceSent_ >= mode_.count) return;
  if (connection_->Pending() >= kHighWater) return;  // OnEmpty() pumps again
  // Limited rate: come back at the next tick; unlimited: in the next round.
  sourceTimer_ = loop_.After(mode_.rate > 0 ? kSourceTickMs : 0, [this] {
    sourceTimer_ = 0;
    PumpSource();
  });
}

}  // namespace vsp::devsim
