/*
 * Accepts the driver's connections on a data and a command channel and plays the device's part on
 * both. Command bytes pass through the frame splitter to the device, which answers with the
 * current faults in mind; Schedule() then sends each answer at once or sets a timer for it. Data
 * bytes go straight to the data mode object. Accepting or dropping a connection raises that
 * channel's generation number, and callbacks and timers compare the number they captured with it,
 * so that leftovers of an old connection do not touch a new one. Everything runs on the event
 * loop's thread.
 */
#include "tools/devsim/DevicePort.h"

#include <unistd.h>

#include <algorithm>

namespace vsp::devsim {

namespace {
constexpr int64_t kListenRetryMs = 250;
}

// The listeners, the device and the data channel are built from config_, not from the parameter,
// which has been moved from by then. This relies on config_ being declared before them in the
// class.
DevicePort::DevicePort(EventLoop& loop, FrameLog& log, PortConfig config)
    : loop_(loop),
      log_(log),
      config_(std::move(config)),
      dataListener_(loop, config_.address, config_.dataPort,
                    [this](int fd, const std::string& peer) { OnDataAccept(fd, peer); }),
      commandListener_(loop, config_.address, config_.commandPort,
                       [this](int fd, const std::string& peer) { OnCommandAccept(fd, peer); }),
      device_(config_.device),
      data_(loop) {}

// Timer callbacks capture this, so every pending one is cancelled before the members go. Slots
// that hold 0 need no check, since Cancel() ignores an id it does not know.
DevicePort::~DevicePort() {
  for (EventLoop::Id timer : replyTimers_) loop_.Cancel(timer);
  for (EventLoop::Id timer : refuseTimers_) loop_.Cancel(timer);
  for (EventLoop::Id timer : retryTimers_) loop_.Cancel(timer);
  loop_.Cancel(followTimer_);
  if (command_) command_->Close();
  if (dataConnection_) dataConnection_->Close();
}

// The data mode is set first, so a pty that cannot be had is reported before either listener
// accepts anybody. The loopback plug is also in place before the first driver can connect.
bool DevicePort::Open(std::string* error) {
  std::string why;
  if (!data_.SetMode(config_.mode, config_.ptyLink, &why)) {
    *error = "port " + std::to_string(config_.number) + ": " + why;
    return false;
  }
  PlugLoopback();
  if (!dataListener_.Open(&why) || !commandListener_.Open(&why)) {
    *error = "port " + std::to_string(config_.number) + ": " + why;
    return false;
  }
  return true;
}

// A connection object can still be held after it has closed, so holding one is not enough.
bool DevicePort::Connected(Channel channel) const {
  const auto& connection = channel == Channel::Data ? dataConnection_ : command_;
  return connection && connection->IsOpen();
}

// The old connection is dropped before the new one is stored, which also cancels its unsent
// replies. The splitter and the reply deadlines start afresh: half a frame from the old connection
// must not be joined to new bytes, nor an old delay hold back new answers.
void DevicePort::OnCommandAccept(int fd, const std::string& peer) {
  if (command_) DropCommand("replaced by a new connection");
  command_ = Connection::Create(loop_, fd, peer);
  const uint64_t generation = ++commandGeneration_;
  splitter_.Reset();
  ordinaryReadyAt_ = 0;
  ordinaryQueued_ = 0;
  Connection::Callbacks callbacks;
  callbacks.onData = [this](const uint8_t* data, size_t size) { OnCommandData(data, size); };
  // Example: the first connection captures generation 1. Replacing it raises the number to 2 in
  // DropCommand() and to 3 here, so a late close notice carrying 1 no longer matches and leaves
  // the new connection alone.
  callbacks.onClosed = [this, generation](const std::string& reason) {
    if (generation == commandGeneration_ && command_) DropCommand(reason);
  };
  command_->Start(std::move(callbacks));
  log_.Event(config_.number, "command channel connected from " + peer);
  // Sent outside Schedule(), so configured reply delays do not apply to this report.
  if (config_.reportOnConnect) SendNow(device_.MakeStatusReport(StatusRequest{}));
}

void DevicePort::OnDataAccept(int fd, const std::string& peer) {
  if (dataConnection_) DropData("replaced by a new connection");
  dataConnection_ = Connection::Create(loop_, fd, peer);
  const uint64_t generation = ++dataGeneration_;
  Connection::Callbacks callbacks;
  callbacks.onData = [this](const uint8_t* data, size_t size) { data_.OnData(data, size); };
  callbacks.onEmpty = [this] { data_.OnEmpty(); };
  callbacks.onClosed = [this, generation](const std::string& reason) {
    if (generation != dataGeneration_ || !dataConnection_) return;
    DropData(reason);
    // Only this callback arms the follow timer; DropData() by itself does not. A negative setting
    // turns the behaviour off, and 0 drops the command channel as soon as the loop next runs its
    // timers.
    if (config_.commandFollowsDataMs < 0 || !command_) return;
    // The device lets its command channel go after the data channel.
    loop_.Cancel(followTimer_);
    // If the driver opens a new command channel before the timer fires, the numbers differ and the
    // new channel stays up.
    const uint64_t commandGeneration = commandGeneration_;
    followTimer_ = loop_.After(config_.commandFollowsDataMs, [this, commandGeneration] {
      followTimer_ = 0;
      if (commandGeneration == commandGeneration_) DropCommand("the data channel went");
    });
  };
  dataConnection_->Start(std::move(callbacks));
  data_.Attach(dataConnection_);
  log_.Event(config_.number, "data channel connected from " + peer);
}

// Does nothing without a connection, so callers may call it after the connection has already been
// dropped.
void DevicePort::DropCommand(const std::string& why) {
  if (!command_) return;
  command_->Close();
  command_.reset();
  ++commandGeneration_;
  // Replies still waiting belong to the connection that is going; they must not reach its
  // successor.
  for (EventLoop::Id timer : replyTimers_) loop_.Cancel(timer);
  replyTimers_.clear();
  ordinaryQueued_ = 0;
  splitter_.Reset();
  log_.Event(config_.number, "command channel closed: " + why);
}

void DevicePort::DropData(const std::string& why) {
  if (!dataConnection_) return;
  dataConnection_->Close();
  dataConnection_.reset();
  ++dataGeneration_;
  data_.Detach();
  log_.Event(config_.number, "data channel closed: " + why);
}

// One read may carry several frames or only part of one. Complete frames are handled in a loop,
// and the rest stays in the splitter until more bytes arrive.
void DevicePort::OnCommandData(const uint8_t* data, size_t size) {
  splitter_.Feed(data, size);
  Frame frame;
  std::string error;
  // Checked again after each frame, so that the loop ends if the connection was dropped while that
  // frame was being answered.
  while (command_) {
    const FrameSplitter::Result result = splitter_.Next(&frame, &error);
    if (result == FrameSplitter::Result::NeedMore) return;
    // After malformed bytes the start of the next frame is unknown, so the whole connection is
    // given up.
    if (result == FrameSplitter::Result::Malformed) {
      DropCommand("malformed command bytes (" + error + ")");
      return;
    }
    CommandOutcome outcome = device_.Handle(frame, faults_);
    std::string text = DescribeCommand(frame);
    if (!outcome.note.empty()) text += " [" + outcome.note + "]";
    // Logged before the answers are scheduled: an answer without delay is sent and logged inside
    // Schedule(), and the log must show the command first.
    log_.Received(config_.number, frame.Bytes(), text);
    // The reply is scheduled before the report, so when both are ordinary the report cannot
    // overtake it.
    if (outcome.reply) Schedule(*outcome.reply);
    if (outcome.report) Schedule(*outcome.report);
  }
}

// Ordinary messages keep their order, while independent ones wait only for their own delay.
// Example: at 1000 a reply with delay 300 is due at 1300. At 1010 an ordinary reply without delay
// is moved to max(1010, 1300) = 1300 and follows it, since the loop runs equal deadlines in order
// of creation. An independent message without delay leaves at 1010.
void DevicePort::Schedule(const DeviceMessage& message) {
  const int64_t now = loop_.NowMs();
  int64_t at = now + message.delayMs;
  if (!message.independent) {
    at = std::max(at, ordinaryReadyAt_);
    ordinaryReadyAt_ = at;
    // Being due is not enough. An earlier reply may be due as well but still wait for the loop to
    // run its timer, and sending here would overtake it.
    if (at <= now && ordinaryQueued_ == 0) {
      SendNow(message.bytes);
      return;
    }
    ++ordinaryQueued_;
  } else if (at <= now) {
    SendNow(message.bytes);
    return;
  }
  const bool ordinary = !message.independent;
  const uint64_t generation = commandGeneration_;
  // The callback must remove its own id from replyTimers_, but At() returns that id only after the
  // callback has been built. The shared cell is filled in afterwards, in time because timers run
  // only from the loop.
  auto id = std::make_shared<EventLoop::Id>(0);
  // The absolute deadline keeps ordinary answers in order even when the clock ticks meanwhile.
  *id = loop_.At(at, [this, bytes = message.bytes, ordinary, generation, id] {
    replyTimers_.erase(*id);
    if (generation != commandGeneration_) return;
    if (ordinary && ordinaryQueued_ > 0) --ordinaryQueued_;
    SendNow(bytes);
  });
  replyTimers_.insert(*id);
}

// Without an open connection the bytes are dropped silently and not logged, so the log holds no
// message that was never handed to a connection.
void DevicePort::SendNow(const std::vector<uint8_t>& bytes) {
  if (!command_ || !command_->IsOpen()) return;
  command_->Send(bytes);
  log_.Sent(config_.number, bytes, DescribeDeviceMessage(bytes));
}

// The report is built before the connection is checked, so `sent` is filled even when this returns
// false. It goes out at once and may pass replies still waiting in Schedule().
bool DevicePort::SendStatusReport(const StatusRequest& request, std::vector<uint8_t>* sent,
                                  std::string* error) {
  *sent = device_.MakeStatusReport(request);
  if (!Connected(Channel::Command)) {
    *error = "command channel not connected";
    return false;
  }
  SendNow(*sent);
  return true;
}

bool DevicePort::SendPoll(uint8_t value, size_t count, std::string* error) {
  if (!Connected(Channel::Command)) {
    *error = "command channel not connected";
    return false;
  }
  if (count == 1) {
    SendNow(CommandDevice::MakePoll(value));
    return true;
  }
  // A burst goes out in one piece and is logged as one event, not as COUNT frames.
  std::vector<uint8_t> burst;
  // A poll takes three bytes, so a burst of 1000000 needs 3000000; reserving them avoids repeated
  // copying as the buffer grows.
  burst.reserve(3 * count);
  const std::vector<uint8_t> poll = CommandDevice::MakePoll(value);
  for (size_t i = 0; i < count; ++i) burst.insert(burst.end(), poll.begin(), poll.end());
  command_->Send(burst);
  log_.Event(config_.number, "sent " + std::to_string(count) + " polls " + HexBytes(poll));
  return true;
}

// Command bytes take the same logged path as the device's own messages; data bytes are handed to
// the data mode object.
bool DevicePort::SendRaw(Channel channel, const std::vector<uint8_t>& bytes, std::string* error) {
  if (!Connected(channel)) {
    *error = std::string(ChannelName(channel)) + " channel not connected";
    return false;
  }
  if (channel == Channel::Command) {
    SendNow(bytes);
  } else {
    data_.Inject(bytes);
  }
  return true;
}

// A pending retry is cancelled first. Otherwise a listener closed here could be opened again by an
// old timer, or two retry chains could run for one channel.
void DevicePort::SetListening(Channel channel, bool listening) {
  const int index = Index(channel);
  loop_.Cancel(retryTimers_[index]);
  retryTimers_[index] = 0;
  Listener& listener = ListenerOf(channel);
  if (!listening) {
    listener.Close();
    return;
  }
  std::string error;
  if (listener.Open(&error)) return;
  // The port may be held by someone else for a moment; keep trying.
  log_.Event(config_.number, error + "; trying again");
  retryTimers_[index] = loop_.After(kListenRetryMs, [this, channel] {
    retryTimers_[Index(channel)] = 0;
    // The refusal flag is checked again because faults() lets callers change it without passing
    // through here. A failed attempt arms the next timer, so retries go on until the listener
    // opens.
    if (!faults_.Refused(channel)) SetListening(channel, true);
  });
}

// A new call replaces the timer of an earlier refusal. Example: a refusal for 5000 ms, followed
// 1000 ms later by one for 10000 ms, ends 11000 ms after the first call, not at 5000. With ms of 0
// the refusal lasts until the next call.
void DevicePort::Refuse(Channel channel, bool refused, int64_t ms) {
  const int index = Index(channel);
  loop_.Cancel(refuseTimers_[index]);
  refuseTimers_[index] = 0;
  faults_.SetRefused(channel, refused);
  SetListening(channel, !refused);
  log_.Event(config_.number, std::string(ChannelName(channel)) + " channel " +
                                 (refused ? "refuses connections" : "accepts connections") +
                                 (refused && ms > 0 ? " for " + std::to_string(ms) + " ms" : ""));
  if (refused && ms > 0) {
    refuseTimers_[index] = loop_.After(ms, [this, channel] {
      refuseTimers_[Index(channel)] = 0;
      Refuse(channel, false);
    });
  }
}

void DevicePort::Unplug(int64_t ms) {
  log_.Event(config_.number, "unplugged for " + std::to_string(ms) + " ms");
  // The listeners close first: a driver that reconnects the moment its connections reset must
  // find nobody listening, not a backlog that is reset a moment later.
  Refuse(Channel::Data, true, ms);
  Refuse(Channel::Command, true, ms);
  if (command_) {
    // The reset must come first, because DropCommand() closes the connection without asking for
    // one.
    command_->Close(/*reset=*/true);
    DropCommand("unplugged");
  }
  if (dataConnection_) {
    dataConnection_->Close(/*reset=*/true);
    DropData("unplugged");
  }
}

// `connection` refers to the member itself, which the drop below empties, so it must not be used
// after that.
bool DevicePort::CloseChannel(Channel channel, bool reset) {
  auto& connection = channel == Channel::Data ? dataConnection_ : command_;
  if (!connection) return false;
  connection->Close(reset);
  const std::string why = reset ? "reset on request" : "closed on request";
  if (channel == Channel::Data) {
    DropData(why);
  } else {
    DropCommand(why);
  }
  return true;
}

bool DevicePort::SetMode(const DataModeSpec& mode, std::string* error) {
  if (!data_.SetMode(mode, config_.ptyLink, error)) return false;
  // Stored only once the data channel has taken the mode: PlugLoopback() reads it from here, and a
  // failed change leaves the old mode in force.
  config_.mode = mode;
  log_.Event(config_.number, "data mode " + DataModeText(mode) +
                                 (data_.PtyPath().empty() ? "" : " " + data_.PtyPath()));
  PlugLoopback();
  return true;
}

// Needs config_.mode to be up to date. The inputs change even when no driver is connected; then
// only the report is dropped, as happens during Open().
void DevicePort::PlugLoopback() {
  device_.config().loopbackPlug = config_.mode.kind == DataModeSpec::Kind::Loopback;
  // The inputs take the outputs' state at once; a connected driver is told.
  if (auto report = device_.FollowOutputs(); report && command_) SendNow(*report);
}

std::string DevicePort::Describe() const {
  auto endpoint = [&](Channel channel) {
    const Listener& listener = channel == Channel::Data ? dataListener_ : commandListener_;
    const auto& connection = channel == Channel::Data ? dataConnection_ : command_;
    std::string text = std::string(ChannelName(channel)) + "=" + listener.Address() + ":" +
                       std::to_string(listener.Port());
    // Shows whether the listener is open, not the fault flag, so a channel waiting for its next
    // retry also reads as refusing.
    text += listener.IsOpen() ? "" : "(refusing)";
    text += std::string(" ") + ChannelName(channel) +
            "-peer=" + (connection && connection->IsOpen() ? connection->Peer() : "none");
    return text;
  };
  std::string text = std::to_string(config_.number) + " " + endpoint(Channel::Data) + " " +
                     endpoint(Channel::Command) + " mode=" + DataModeText(data_.mode());
  if (!data_.PtyPath().empty()) text += " pty=" + data_.PtyPath();
  text += " extended=" + std::string(device_.config().extended ? "1" : "0");
  if (config_.commandFollowsDataMs >= 0) {
    text += " follows=" + std::to_string(config_.commandFollowsDataMs);
  }
  text += " faults=" + faults_.Describe();
  return text;
}

}  // namespace vsp::devsim
