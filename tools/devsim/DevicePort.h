// One simulated serial port of a device server: its two listeners (data and command channel),
// the connection the driver has on each, the command-channel device behind them, the data mode,
// and the faults it is told to show.
//
// A new connection on a channel replaces the one before it (a driver that reconnects after a
// network loss may connect again before we have seen the old connection go).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/devsim/CommandDevice.h"
#include "tools/devsim/CommandProtocol.h"
#include "tools/devsim/Connection.h"
#include "tools/devsim/DataModes.h"
#include "tools/devsim/EventLoop.h"
#include "tools/devsim/FaultState.h"
#include "tools/devsim/FrameLog.h"
#include "tools/devsim/Listener.h"

namespace vsp::devsim {

// The largest burst of polls the control socket sends at once (3 MB).
inline constexpr uint64_t kMaxPollBurst = 1000000;

struct PortConfig {
  int number = 1;  // counted from 1
  std::string address = "127.0.0.1";
  uint16_t dataPort = 0;  // 0: any free port
  uint16_t commandPort = 0;
  DataModeSpec mode;
  std::string ptyLink;  // pty mode: symbolic link to make to the pty, or empty
  DeviceConfig device;
  bool reportOnConnect = false;  // send a status report when a command channel connects
  // When the driver drops the data channel, the device drops the command channel this many
  // ms later (as a device server does when its data connection goes); negative: it does not.
  int64_t commandFollowsDataMs = -1;
};

class DevicePort {
 public:
  using Channel = FaultState::Channel;

  DevicePort(EventLoop& loop, FrameLog& log, PortConfig config);
  ~DevicePort();
  DevicePort(const DevicePort&) = delete;
  DevicePort& operator=(const DevicePort&) = delete;

  // Opens both listeners and, in pty mode, the pty.
  bool Open(std::string* error);

  int number() const { return config_.number; }
  const std::string& address() const { return config_.address; }
  uint16_t DataPort() const { return dataListener_.Port(); }
  uint16_t CommandPort() const { return commandListener_.Port(); }
  bool Connected(Channel channel) const;

  CommandDevice& device() { return device_; }
  FaultState& faults() { return faults_; }
  DataChannel& data() { return data_; }
  const std::string& ptyLink() const { return config_.ptyLink; }

  // Messages of the device's own accord. They go out at once, logged; false (and `error`)
  // when the command channel is not connected.
  bool SendStatusReport(const StatusRequest& request, std::vector<uint8_t>* sent,
                        std::string* error);
  // `count` polls of `value` at once (a burst).
  bool SendPoll(uint8_t value, size_t count, std::string* error);
  // Any bytes on either channel, as they are.
  bool SendRaw(Channel channel, const std::vector<uint8_t>& bytes, std::string* error);

  // Refusing a channel closes its listener, so that connects fail at once; ms > 0 ends the
  // refusal after that long.
  void Refuse(Channel channel, bool refused, int64_t ms = 0);
  // Cable pulled: both connections reset, connects refused for `ms`, then accepted again.
  void Unplug(int64_t ms);
  // Closes one channel's connection (reset: the peer sees a reset). False when none is open.
  bool CloseChannel(Channel channel, bool reset);

  bool SetMode(const DataModeSpec& mode, std::string* error);
  void SetCommandFollowsData(int64_t ms) { config_.commandFollowsDataMs = ms; }

  // One line for the control socket's "ports".
  std::string Describe() const;

 private:
  void OnCommandAccept(int fd, const std::string& peer);
  void OnDataAccept(int fd, const std::string& peer);
  void OnCommandData(const uint8_t* data, size_t size);
  void DropCommand(const std::string& why);
  void DropData(const std::string& why);
  void Schedule(const DeviceMessage& message);
  void SendNow(const std::vector<uint8_t>& bytes);
  void SetListening(Channel channel, bool listening);
  // The modem inputs follow the outputs in loopback mode, and only then.
  void PlugLoopback();
  Listener& ListenerOf(Channel channel) {
    return channel == Channel::Data ? dataListener_ : commandListener_;
  }
  static const char* ChannelName(Channel channel) {
    return channel == Channel::Data ? "data" : "command";
  }
  static int Index(Channel channel) { return channel == Channel::Data ? 0 : 1; }

  EventLoop& loop_;
  FrameLog& log_;
  PortConfig config_;
  Listener dataListener_;
  Listener commandListener_;
  CommandDevice device_;
  FaultState faults_;
  DataChannel data_;
  FrameSplitter splitter_;

  std::shared_ptr<Connection> command_;
  std::shared_ptr<Connection> dataConnection_;
  uint64_t commandGeneration_ = 0;
  uint64_t dataGeneration_ = 0;

  // Ordinary replies go out in command order, each no earlier than its delay allows.
  int64_t ordinaryReadyAt_ = 0;
  unsigned ordinaryQueued_ = 0;
  std::set<EventLoop::Id> replyTimers_;

  EventLoop::Id followTimer_ = 0;
  std::array<EventLoop::Id, 2> refuseTimers_{};
  std::array<EventLoop::Id, 2> retryTimers_{};
};

}  // namespace vsp::devsim
