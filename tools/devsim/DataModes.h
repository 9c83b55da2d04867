// What one serial port does with its data channel:
//   echo    sends every received byte back
//   loopback  a loopback plug on the serial port: bytes come back as in echo, and the modem
//           inputs follow the outputs (CTS follows RTS, DSR and DCD follow DTR; see DevicePort)
//   sink    takes the bytes and counts them
//   source  sends the bytes 00 01 … FF 00 01 … at a rate (bytes per second, 0: as fast as the
//           driver takes them), optionally only COUNT bytes per connection; counts what comes in
//   pty     relays the bytes to and from a pseudo-terminal, the stand-in serial line
// Every mode counts the bytes both ways and keeps a CRC-32 and the last bytes of what came in.
// The driver is held back by TCP's own flow control whenever the far side is slow: reading stops
// while 64 KiB wait to go out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "tools/devsim/Connection.h"
#include "tools/devsim/EventLoop.h"
#include "tools/devsim/PtyBridge.h"

namespace vsp::devsim {

struct DataModeSpec {
  enum class Kind { Echo, Loopback, Sink, Source, Pty };
  Kind kind = Kind::Echo;
  uint64_t rate = 0;   // source: bytes per second, 0 = unlimited
  uint64_t count = 0;  // source: bytes per connection, 0 = without end
};

// "echo", "loopback", "sink", "pty", "source", "source:RATE", "source:RATE:COUNT".
std::optional<DataModeSpec> ParseDataMode(const std::string& text, std::string* error);
std::string DataModeText(const DataModeSpec& mode);

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

struct DataCounters {
  uint64_t received = 0;       // from the driver
  uint64_t sent = 0;           // to the driver
  uint64_t dropped = 0;        // pty mode: bytes from the line while no data channel was connected
  uint32_t crc = 0;            // CRC-32 of everything received
  std::deque<uint8_t> recent;  // the last kRecentBytes received
};

class DataChannel {
 public:
  static constexpr size_t kHighWater = 65536;
  static constexpr size_t kRecentBytes = 4096;

  explicit DataChannel(EventLoop& loop);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Switches the mode; pty mode opens a new pty (with its link `ptyLink` when not empty).
  bool SetMode(const DataModeSpec& mode, const std::string& ptyLink, std::string* error);
  const DataModeSpec& mode() const { return mode_; }
  std::string PtyPath() const { return pty_ ? pty_->SlavePath() : std::string(); }

  // A data connection was accepted (after the previous one was dropped) and has gone.
  void Attach(std::shared_ptr<Connection> connection);
  void Detach();
  // From the connection's callbacks.
  void OnData(const uint8_t* data, size_t size);
  void OnEmpty();
  // Sends bytes to the driver now, whatever the mode (control socket).
  bool Inject(const std::vector<uint8_t>& bytes);

  const DataCounters& counters() const { return counters_; }
  void ResetCounters() { counters_ = DataCounters{}; }

 private:
  void SendToDriver(const uint8_t* data, size_t size);
  void StartSource();
  void PumpSource();
  void OnLineData(const uint8_t* data, size_t size);
  void OnLineEmpty();

  EventLoop& loop_;
  DataModeSpec mode_;
  std::unique_ptr<PtyBridge> pty_;
  std::shared_ptr<Connection> connection_;
  DataCounters counters_;
  // Source state, per connection.
  uint64_t sourceSent_ = 0;
  int64_t sourceStartMs_ = 0;
  EventLoop::Id sourceTimer_ = 0;
};

}  // namespace vsp::devsim
