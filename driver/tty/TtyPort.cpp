#include "driver/tty/TtyPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/port/PortState.h"
#include "driver/port/SerialControl.h"
#include "driver/tty/ComEntry.h"
#include "driver/tty/Descriptors.h"

namespace vsplink::tty {
namespace {

constexpr ULONG kMaxUlong = 0xFFFFFFFF;
// One packet from the master: the status byte and up to this much data.
constexpr size_t kPacketData = 16384;
// The most one write request carries: what the port's transmit ring holds.
constexpr size_t kWriteChunk = 4095;
// How often the termios are looked at while line editing keeps them from being reported.
constexpr long kSettingsCheckNs = 100'000'000;
// How long a settings change waits for the data written before it to leave the port.
constexpr ULONG kWaitSentMs = 3000;
// Rounds of a settings check while the application keeps changing the termios under it.
constexpr int kSettingsRounds = 4;

enum Source : uint32_t { kStop, kSlave, kMaster, kHangUp, kTimer };

void Signal(int eventFd) {
  eventfd_write(eventFd, 1);
}

bool AddToEpoll(int epoll, int fd, Source source) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = source;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

std::unique_ptr<TtyPort> TtyPort::Start(Config config, std::string* error) {
  std::unique_ptr<TtyPort> port(new TtyPort(std::move(config)));
  if (!port->Prepare(error)) return nullptr;
  port->thread_ = std::thread(&TtyPort::Run, port.get());
  return port;
}

bool TtyPort::Prepare(std::string* error) {
  device_ = IoGetDeviceByName(config_.deviceName);
  if (device_ == nullptr) {
    *error = "no such device";
    return false;
  }
  if (!config_.watcher) {
    *error = "no watcher for the tty";
    return false;
  }
  client_ = std::make_unique<PortClient>(config_.portLink, device_);
  packet_.resize(1 + kPacketData);
  PortReader::Hooks hooks;
  hooks.log = [this](const std::string& text) { Log(text); };
  hooks.failed = [this](NTSTATUS status) { NoteRemoval(status); };
  hooks.hangUp = [this] { Signal(hangUpEvent_); };
  hooks.sessionOver = [this] { return SessionOver(); };
  reader_ = std::make_unique<PortReader>(*client_, std::move(hooks));
  if (!reader_->Prepare(error)) return false;

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  slaveEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stopEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  hangUpEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_ < 0 || slaveEvent_ < 0 || stopEvent_ < 0 || hangUpEvent_ < 0 || timer_ < 0 ||
      !AddToEpoll(epoll_, stopEvent_, kStop) || !AddToEpoll(epoll_, slaveEvent_, kSlave) ||
      !AddToEpoll(epoll_, hangUpEvent_, kHangUp) || !AddToEpoll(epoll_, timer_, kTimer)) {
    *error = std::string("cannot set up the tty's event sources: ") + std::strerror(errno);
    return false;
  }
  // What the port has now (its starting settings when it cannot be asked), with the settings
  // recorded for it, which it takes at its first open: the tty shows them from the start.
  RefreshPortSettings();
  const std::string name = config_.link.filename().string();
  const std::string entry =
      config_.profile.empty() ? kDefaultComEntry : ReadComEntry(config_.profile, name);
  recorded_ = WithComEntry(port_, entry);
  port_ = *recorded_;
  TtyNode::Config node;
  node.link = config_.link;
  node.watcher = config_.watcher;
  node.ports = config_.ports;
  node.slaveEvent = slaveEvent_;
  node.log = [this](const std::string& text) { Log(text); };
  node_ = std::make_unique<TtyNode>(std::move(node));
  return node_->Replace(nullptr, port_, &shown_, error);
}

TtyPort::~TtyPort() {
  Stop();
  // Before its eventfd closes: the watcher writes to it until its watch ends.
  node_.reset();
  for (int fd : {epoll_, slaveEvent_, stopEvent_, hangUpEvent_, timer_}) {
    if (fd >= 0) close(fd);
  }
  reader_.reset();
  client_.reset();
  if (device_ != nullptr) ObDereferenceObject(device_);
}

void TtyPort::RequestStop(bool portRemoved) {
  if (portRemoved) removed_ = true;
  stopping_ = true;
  if (stopEvent_ >= 0) Signal(stopEvent_);
  token_.Cancel();
  requestToken_.Cancel();
  std::lock_guard lock(requestMutex_);
  programPortChanged_.notify_all();
}

void TtyPort::Stop(bool portRemoved) {
  RequestStop(portRemoved);
  if (thread_.joinable()) thread_.join();
}

std::string TtyPort::SlavePath() const {
  return node_ ? node_->SlavePath() : std::string();
}

void TtyPort::Log(const std::string& text) const {
  const std::string line = config_.link.filename().string() + ": " + text;
  if (config_.log) {
    config_.log(line);
  } else {
    std::fprintf(stderr, "vsplinkd: %s\n", line.c_str());
  }
}

void TtyPort::Run() {
  epoll_event events[8];
  while (!stopping_) {
    const int count = epoll_wait(epoll_, events, 8, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      Log(std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    for (int i = 0; i < count && !stopping_; ++i) {
      switch (events[i].data.u32) {
        case kStop:
          break;
        case kSlave:
          DrainDescriptor(slaveEvent_);
          CheckHolder();
          break;
        case kMaster:
          // The master of a tty that was hung up meanwhile is no longer watched.
          if (!watchingMaster_) break;
          if (events[i].events & EPOLLIN) ReadMaster();
          if (events[i].events & (EPOLLHUP | EPOLLERR)) CheckHolder();
          break;
        case kHangUp:
          DrainDescriptor(hangUpEvent_);
          if (open_) hangUpPending_ = true;
          break;
        case kTimer:
          DrainDescriptor(timer_);
          CheckSettings(false);
          break;
      }
      if (hangUpPending_ && !stopping_) HangUp();
    }
  }
  EndSession();
}

void TtyPort::CheckHolder() {
  if (!pty()) return;
  // Held() before the count: a program that holds the tty by now has its open counted.
  if (open_ && (!pty()->Held() || LetGoSinceOpen())) ClosePort();
  if (!open_ && pty() && !hangUpPending_ && pty()->Held()) OpenPort();
}

bool TtyPort::LetGoSinceOpen() {
  const SlaveWatcher::Holding holding = config_.watcher->Sync(node_->watch(), slaveEvent_);
  if (!holding.counted || holding.releases == releasesAtOpen_) return false;
  releasesAtOpen_ = holding.releases;
  // Held by a program although the count says nobody: two opens were merged into one event and
  // the count came out short. Nobody let go then.
  return holding.holders > 0;
}

bool TtyPort::SessionOver() const {
  const SlaveWatcher::Holding holding = config_.watcher->Sync(node_->watch(), slaveEvent_);
  return holding.counted && holding.releases != releasesAtOpen_;
}

void TtyPort::OpenPort() {
  releasesAtOpen_ = config_.watcher->Sync(node_->watch(), slaveEvent_).releases;
  NTSTATUS status;
  {
    // A file opened for a control request is closed before the program's is opened.
    ++portWanted_;
    std::lock_guard lock(requestMutex_);
    --portWanted_;
    status = client_->Open();
    if (NT_SUCCESS(status)) ApplyRecordedSettings(*client_, token_);
  }
  if (!NT_SUCCESS(status)) {
    FailOpen(OpenFailure(status));
    return;
  }
  open_ = true;
  wroteSinceChange_ = false;
  if (stopping_) return;
  // The open sent the port's settings to the device; then come the application's changes
  // made meanwhile. Its data waits in the master behind them.
  RefreshPortSettings();
  CheckSettings(false);
  // Writes wait as long as the device takes, whatever timeouts an earlier program left.
  const SERIAL_TIMEOUTS returnAtOnce{kMaxUlong, 0, 0, 0, 0};
  const NTSTATUS setup = client_->SetTimeouts(returnAtOnce, token_);
  if (!NT_SUCCESS(setup)) {
    NoteRemoval(setup);
    if (!stopping_) {
      Log("the port refused the tty's timeouts (" + StatusText(setup) + ")");
      FailOpen(setup);
    }
    return;
  }
  // What the application wrote before the port was open goes out now, after its settings. Its
  // flushes from then had nothing of the port's to clear: the data the port has received since
  // the open is newer and stays.
  DrainMaster(Packets::BeforeOpen);
  CheckSettings(false);  // a change reported during that drain
  reader_->Start(pty()->master());
  WatchMaster(true);
  UpdateTimer();
  std::lock_guard lock(requestMutex_);
  programPort_ = true;
  programPortChanged_.notify_all();
}

void TtyPort::FailOpen(NTSTATUS status) {
  Log("the port did not open (" + StatusText(status) + "): the tty hangs up");
  hangUpPending_ = true;
  std::lock_guard lock(requestMutex_);
  failedTty_ = pty() ? pty()->slavePath() : std::string();
  openFailure_ = status;
  programPortChanged_.notify_all();
}

NTSTATUS TtyPort::OpenFailure(NTSTATUS status) const {
  const NTSTATUS link = ReadPortState(device_).connectStatus;
  return NT_SUCCESS(link) ? status : link;
}

void TtyPort::ClosePort() {
  // Nothing more of this session reaches the tty, and what the application did not read is
  // forgotten at once, as a serial port forgets it at its last close: the next program may
  // already be reading. What the application wrote before its close still goes out.
  reader_->Stop();
  DrainMaster(Packets::Drained);
  if (pty()) pty()->DiscardInput();
  ReleasePort();
  WatchMaster(false);
  UpdateTimer();
}

void TtyPort::HangUp() {
  hangUpPending_ = false;
  reader_->Stop();
  ReleasePort();
  WatchMaster(false);
  UpdateTimer();
  if (!pty()) return;
  // A fresh tty at the same path, with the termios the old one had.
  TtySettings base;
  const bool haveBase = pty()->GetSettings(&base);
  RefreshPortSettings();
  std::string error;
  if (!node_->Replace(haveBase ? &base : nullptr, port_, &shown_, &error)) {
    Log("no new tty after the hang-up: " + error);
    node_->Remove();
  }
}

void TtyPort::EndSession() {
  reader_->Stop();
  WatchMaster(false);
  UpdateTimer();
  node_->Remove();  // an application still holding the tty sees it hang up
  ReleasePort();
}

void TtyPort::ReleasePort() {
  if (!open_) return;
  open_ = false;
  ++portWanted_;
  std::lock_guard lock(requestMutex_);
  --portWanted_;
  programPort_ = false;
  if (removed_) {
    {
      std::lock_guard lineLock(lineMutex_);
      lineBits_.reset();
    }
    Log("the port is being removed while open: its file is let go of");
    client_->Abandon();
    return;
  }
  const NTSTATUS status = client_->Close();
  if (!NT_SUCCESS(status)) Log("the port's close failed (" + StatusText(status) + ")");
}

void TtyPort::NoteRemoval(NTSTATUS status) {
  if (status == STATUS_DELETE_PENDING) removed_ = true;
}

// ---------------------------------------------------------------------------------------------
// Application to port

void TtyPort::ReadMaster() {
  const ssize_t length = read(pty()->master(), packet_.data(), packet_.size());
  if (length <= 0) {
    // EIO: the application has let go and nothing is left.
    if (length < 0 && errno == EIO) CheckHolder();
    return;
  }
  HandlePacket(packet_.data(), static_cast<size_t>(length), Packets::Live);
}

void TtyPort::DrainMaster(Packets kind) {
  if (!pty()) return;
  std::vector<UCHAR> packet(1 + kPacketData);
  while (!hangUpPending_ && !stopping_) {
    const ssize_t length = read(pty()->master(), packet.data(), packet.size());
    if (length <= 0) break;  // EAGAIN: drained; EIO: drained and the slave is closed
    HandlePacket(packet.data(), static_cast<size_t>(length), kind);
  }
}

void TtyPort::HandlePacket(const UCHAR* packet, size_t length, Packets kind) {
  const UCHAR status = packet[0];
  if (status == TIOCPKT_DATA) {
    // While line editing is on, termios changes are not reported: look before sending.
    if (kind == Packets::Live && Canonical(shown_)) CheckSettings(false);
    HandleData(packet + 1, length - 1);
    return;
  }
  if (kind == Packets::BeforeOpen) return;
  // A flush concerns the data before it; what the drain of a settings change reads came after.
  if (status & TIOCPKT_FLUSHWRITE) Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
  if (status & TIOCPKT_FLUSHREAD) Purge(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR);
  if (kind == Packets::Live && (status & (TIOCPKT_IOCTL | TIOCPKT_NOSTOP | TIOCPKT_DOSTOP))) {
    CheckSettings(true);
  }
}

void TtyPort::HandleData(const UCHAR* data, size_t length) {
  if (!open_ || length == 0) return;
  // Writes of what the transmit ring holds: while the link keeps up, each fits, completes at
  // once and is sent from this thread, with no hand-off to the port's transmit worker.
  NTSTATUS status = STATUS_SUCCESS;
  for (size_t done = 0; done < length && NT_SUCCESS(status); done += kWriteChunk) {
    const auto chunk = static_cast<ULONG>(std::min(length - done, kWriteChunk));
    status = client_->Write(data + done, chunk, token_);
  }
  if (NT_SUCCESS(status)) {
    wroteSinceChange_ = true;
    return;
  }
  NoteRemoval(status);
  if (stopping_) return;
  Log("a write failed (" + StatusText(status) + "): the tty hangs up");
  hangUpPending_ = true;
}

void TtyPort::Purge(ULONG flags) {
  if (!open_) return;
  const NTSTATUS status = client_->Purge(flags, token_);
  if (!NT_SUCCESS(status) && !stopping_) Log("a purge failed (" + StatusText(status) + ")");
}

// ---------------------------------------------------------------------------------------------
// Settings

void TtyPort::CheckSettings(bool drainFirst) {
  if (!open_ || !pty()) return;
  for (int round = 0; round < kSettingsRounds && !stopping_; ++round) {
    TtySettings now;
    // The lines follow the rate also when the termios are back to those last shown.
    if (!pty()->GetSettings(&now) || (now == shown_ && (now.ospeed == 0) == hungUp_)) return;
    if (drainFirst) {
      // Data buffered before the change goes out at the old settings.
      DrainMaster(Packets::Drained);
      if (!pty()->GetSettings(&now)) return;
    }
    const PortChanges changes = ChangesFor(shown_, now, port_, hungUp_);
    if (!changes.empty()) {
      ApplyChanges(changes);
      RefreshPortSettings();
    }
    TtySettings current;
    if (!pty()->GetSettings(&current)) return;
    if (current == now) {
      ShowPortSettings(current);
      return;
    }
    // Changed again meanwhile: the newer termios get their own round before the tty is set,
    // measured against the port as it now is, so that a change undone meanwhile is undone on
    // the port too.
    shown_ = ShowPort(port_, now, hungUp_);
  }
}

void TtyPort::ApplyChanges(const PortChanges& changes) {
  // The device gets the bytes written before the change first.
  if (wroteSinceChange_) {
    client_->WaitSent(kWaitSentMs, token_);
    wroteSinceChange_ = false;
  }
  auto note = [&](NTSTATUS status, const std::string& what) {
    if (!NT_SUCCESS(status) && !stopping_) {
      Log("the port refused " + what + " (" + StatusText(status) + ")");
    }
  };
  if (changes.BaudRate) {
    note(client_->SetBaudRate(*changes.BaudRate, token_),
         "the rate " + std::to_string(*changes.BaudRate));
  }
  if (changes.LineControl) note(ApplyLineControl(*changes.LineControl, token_), "the line control");
  if (changes.Chars) note(client_->SetChars(*changes.Chars, token_), "the XON/XOFF characters");
  if (changes.HandFlow) note(client_->SetHandFlow(*changes.HandFlow, token_), "the handshake");
  if (changes.HangUp) hungUp_ = *changes.HangUp;
  // A new handshake sets the lines afresh: a hung-up port takes them down again.
  if (changes.HangUp || (changes.HandFlow && hungUp_)) {
    const ULONG flowReplace =
        changes.HandFlow ? changes.HandFlow->FlowReplace : port_.HandFlow.FlowReplace;
    note(SetModemLines(!hungUp_, flowReplace),
         hungUp_ ? "the hang-up" : "raising the lines after a hang-up");
  }
}

NTSTATUS TtyPort::SetModemLines(bool up, ULONG flowReplace) {
  NTSTATUS status = client_->Control(up ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, nullptr, 0,
                                     nullptr, 0, token_);
  const ULONG rts = flowReplace & SERIAL_RTS_MASK;
  if (NT_SUCCESS(status) && rts != SERIAL_RTS_HANDSHAKE && rts != SERIAL_TRANSMIT_TOGGLE) {
    status = client_->Control(up ? IOCTL_SERIAL_SET_RTS : IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr,
                              0, token_);
  }
  return status;
}

NTSTATUS TtyPort::ApplyLineControl(SERIAL_LINE_CONTROL line, CancelToken& token) {
  std::lock_guard lock(lineMutex_);
  if (lineBits_) {
    line.WordLength = lineBits_->WordLength;
    line.Parity = lineBits_->Parity;
  }
  return client_->SetLineControl(line, token);
}

NTSTATUS TtyPort::SetLineBits(PortClient& client, CancelToken& token, UCHAR wordLength,
                              UCHAR parity) {
  std::lock_guard lock(lineMutex_);
  SERIAL_LINE_CONTROL line{};
  NTSTATUS status =
      client.Control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &line, sizeof line, token);
  if (!NT_SUCCESS(status)) return status;
  line.WordLength = wordLength;
  line.Parity = parity;
  status = client.SetLineControl(line, token);
  if (!NT_SUCCESS(status)) return status;
  // The port keeps them across closes, also when set on a file opened for this one request.
  if (wordLength == 8 && parity == NO_PARITY) {
    lineBits_.reset();
  } else {
    lineBits_ = line;
  }
  return status;
}

void TtyPort::ApplyRecordedSettings(PortClient& client, CancelToken& token) {
  if (!recorded_) return;
  const PortSettings settings = *recorded_;
  recorded_.reset();
  // After the open sequence, which the device has had at the port's starting settings.
  auto note = [&](NTSTATUS status, const std::string& what) {
    if (!NT_SUCCESS(status) && !stopping_) {
      Log("the port refused its recorded " + what + " (" + StatusText(status) + ")");
    }
  };
  note(client.SetBaudRate(settings.BaudRate, token), "rate " + std::to_string(settings.BaudRate));
  {
    std::lock_guard lock(lineMutex_);
    const SERIAL_LINE_CONTROL& line = settings.LineControl;
    const NTSTATUS status = client.SetLineControl(line, token);
    note(status, "line control");
    if (NT_SUCCESS(status) && (line.WordLength != 8 || line.Parity != NO_PARITY)) {
      lineBits_ = line;
    }
  }
  note(client.SetHandFlow(settings.HandFlow, token), "handshake");
}

NTSTATUS TtyPort::AwaitOpen(const std::string& slavePath, std::chrono::milliseconds wait) {
  std::unique_lock lock(requestMutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (stopping_) return STATUS_CANCELLED;
    if (failedTty_ == slavePath) return openFailure_;
    if (programPort_ && SlavePath() == slavePath) return STATUS_SUCCESS;
    if (std::chrono::steady_clock::now() >= deadline) return STATUS_PENDING;
    // The tty thread's open is not announced before it starts: look again every 50 ms.
    programPortChanged_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

NTSTATUS TtyPort::WithOpenPort(std::chrono::milliseconds openWait, const PortRequest& request) {
  const auto held = [this] { return node_->Held(); };
  std::unique_lock lock(requestMutex_);
  // Held() is not announced: look again every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + openWait;
  while (!stopping_ && !programPort_ && held() && std::chrono::steady_clock::now() < deadline) {
    programPortChanged_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (stopping_) return STATUS_CANCELLED;
  if (programPort_) return request(*client_, requestToken_);
  if (held()) return STATUS_DEVICE_NOT_CONNECTED;
  PortClient temporary(config_.portLink, device_);
  NTSTATUS status = temporary.Open();
  if (!NT_SUCCESS(status)) return status;
  ApplyRecordedSettings(temporary, requestToken_);
  status = request(temporary, requestToken_);
  temporary.Close();
  return status;
}

void TtyPort::RefreshPortSettings() {
  PortSettings settings;
  if (NT_SUCCESS(client_->QuerySettings(&settings, token_))) port_ = settings;
}

void TtyPort::ShowPortSettings(const TtySettings& current) {
  const TtySettings wanted = ShowPort(port_, current, hungUp_);
  if (wanted != current && !pty()->SetSettings(wanted)) {
    Log(std::string("cannot set the termios: ") + std::strerror(errno));
  }
  if (!pty()->GetSettings(&shown_)) shown_ = wanted;
  UpdateTimer();
}

void TtyPort::WatchMaster(bool on) {
  if (on == watchingMaster_ || !pty()) return;
  if (on) {
    if (!AddToEpoll(epoll_, pty()->master(), kMaster)) {
      Log(std::string("cannot watch the master: ") + std::strerror(errno));
      return;
    }
  } else {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, pty()->master(), nullptr);
  }
  watchingMaster_ = on;
}

void TtyPort::UpdateTimer() {
  itimerspec spec{};
  if (open_ && Canonical(shown_)) {
    spec.it_interval.tv_nsec = kSettingsCheckNs;
    spec.it_value.tv_nsec = kSettingsCheckNs;
  }
  timerfd_settime(timer_, 0, &spec, nullptr);
}

}  // namespace vsplink::tty
