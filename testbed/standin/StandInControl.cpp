/*
 * Answers a host's property and method calls by dispatch id and simulates a camera connection with
 * timers. Connecting checks the settings and starts a one-shot timer; its handler starts the
 * periodic ones, and each frame tick then moves the camera, draws a picture, feeds the recorder
 * and fires events. A host's event handler may call back into the control while an event is being
 * delivered, so code that goes on after an event tests the state again where it matters.
 * Conversions to AVI run on threads of their own, which hand their results back through the
 * object's event queue.
 */
#include "testbed/standin/StandInControl.h"

#include <QDateTime>
#include <QHostAddress>
#include <QPainter>
#include <QTransform>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "converter/job/ConvertFile.h"
#include "testbed/core/NewFile.h"
#include "testbed/core/PesWriter.h"
#include "testbed/standin/HttpCommand.h"
#include "testbed/standin/Picture.h"

namespace vsp::testbed {

namespace fs = std::filesystem;
using namespace member;

namespace {

constexpr size_t kAudioChunk = kAudioRate / 10;  // 100 ms of samples per packet

// The methods and their parameter types.
const std::map<DispId, std::vector<VarType>>& MethodShapes() {
  // CallMethod looks an id up here before its switch, so a new method needs both an entry here and
  // a case there. The argument indexes and types used in the switch rely on these lists.
  static const std::map<DispId, std::vector<VarType>> shapes = {
      {kConnect, {}},
      {kGetPresetNames, {}},
      {kSetPresetName, {VarType::Str, VarType::I2}},
      {kPtzCommand, {VarType::Str, VarType::I2}},
      {kStartRecord, {VarType::I2}},
      {kStopRecord, {VarType::I2}},
      {kHttpCommand, {VarType::Str, VarType::Str, VarType::Str, VarType::Bool}},
      {kDisconnect, {}},
      {kAudioPost, {VarType::Bool}},
      {kSaveSnapshot, {VarType::Str, VarType::Str, VarType::Bool}},
      {kSetMulticast, {VarType::Str, VarType::I4, VarType::Str, VarType::I4}},
      {kRotate, {VarType::I4}},
  };
  return shapes;
}

bool IsIPv4(const std::string& text, bool multicast) {
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(text)) ||
      a.protocol() != QAbstractSocket::IPv4Protocol || a.toIPv4Address() == 0) {
    return false;
  }
  return !multicast || a.isMulticast();
}

bool IsPort(int32_t port) {
  return port >= 1 && port <= 65535;
}

// Collects the converter's messages for the log.
class CollectingSink : public converter::MessageSink {
 public:
  // Joins messages as "first (detail); second". Each conversion has a sink of its own on its
  // worker thread, so no lock is needed.
  void Show(const converter::Message& m) override {
    if (!text.empty()) text += "; ";
    text += m.text;
    if (!m.detail.empty()) text += " (" + m.detail + ")";
  }
  std::string text;
};

}  // namespace

// The recorder's two callbacks tie it to the control: status codes go out as events, and a
// finished file of the AVI type starts a conversion. The timers are configured and connected here
// but stay stopped until DoConnect and OnConnected start them.
CStandInControl::CStandInControl(StandInOptions options, QWidget* parent)
    : QWidget(parent),
      options_(options),
      recorder_({[this](int32_t status) { Fire(event::kRecordStatus, {status}); },
                 [this](const fs::path& file, int16_t fileType) {
                   if (fileType == kFileTypeAvi) StartConversion(file);
                 }}) {
  // Each initial value also fixes the property's type: PutProperty converts new values to the type
  // held here, and Str, I4 and Flag read by that type. An id without an entry cannot be written,
  // and Prop throws for it.
  props_ = {
      {kServerIP, std::string()},
      {kRecordFilePath, std::string()},
      {kMotionEditMode, false},
      {kRecordFileLength, int32_t(0)},
      {kRecordFileTime, int32_t(0)},
      {kUserName, std::string()},
      {kPassword, std::string()},
      {kHttpPort, int32_t(80)},
      {kForceGDI, false},
      {kTalkButton, false},
      {kFrameNotify, false},
      {kDeInterlace, false},
      {kProtocol, int16_t(kProtocolUdp)},
      {kMediaType, int16_t(kMediaAV)},
      {kDecodeAV, true},
      {kChannelID, int32_t(1)},
      {kMulticastInterface, std::string()},
      {kCodecType, int32_t(kCodecH264)},
      {kStreamID, int32_t(1)},
      {kUnnamed71, int32_t(0)},
      {kOnvifMediaServiceUri, std::string()},
      {kOnvifProfileToken, std::string()},
      {kOnvifStreamUri, std::string()},
      {kUserAuthDialog, false},
  };
  // paintEvent fills the whole widget itself, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connectTimer_.setSingleShot(true);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  frameTimer_.setInterval(options_.frameIntervalMs);
  secondTimer_.setInterval(1000);
  ioTimer_.setInterval(options_.ioIntervalMs);
  connect(&connectTimer_, &QTimer::timeout, this, &CStandInControl::OnConnected);
  connect(&frameTimer_, &QTimer::timeout, this, &CStandInControl::OnFrame);
  connect(&secondTimer_, &QTimer::timeout, this, &CStandInControl::OnSecond);
  connect(&ioTimer_, &QTimer::timeout, this, &CStandInControl::OnDigitalIOTick);
}

CStandInControl::~CStandInControl() {
  // Cleared before anything else, because stopping the recorder below can lead back into Fire
  // through its callbacks, and the host is to hear nothing more from here on.
  sink_ = nullptr;
  connectTimer_.stop();
  frameTimer_.stop();
  secondTimer_.stop();
  ioTimer_.stop();
  // A recording still running ends as a stop would end it, converted too when it was asked for.
  recorder_.Stop();
  // Conversions still running finish before the files and this object go; what they post back
  // is dropped with the object.
  for (auto& [id, worker] : workers_) worker.join();
}

// A get takes no arguments and a put exactly one; for methods the count is left to CoerceArgs in
// CallMethod.
DispResult CStandInControl::Invoke(DispId id, DispKind kind, const std::vector<DispValue>& args) {
  switch (kind) {
    case DispKind::PropertyGet:
      if (!args.empty()) return DispResult::Fail(DispStatus::BadParamCount);
      return GetProperty(id);
    case DispKind::PropertyPut:
      if (args.size() != 1) return DispResult::Fail(DispStatus::BadParamCount);
      return PutProperty(id, args[0]);
    case DispKind::Method:
      return CallMethod(id, args);
  }
  return DispResult::Fail(DispStatus::MemberNotFound);
}

// The three values in the switch come from members or constants and have no entry in props_, which
// makes them read-only: a put to one of them ends in MemberNotFound.
DispResult CStandInControl::GetProperty(DispId id) {
  switch (id) {
    case kConnectionState:
      return DispResult::Value(state_);
    case kFrameCodec:
      return DispResult::Value(frameCodec_);
    case kTitleText:
      return DispResult::Value(std::string(kTitle));
    default:
      break;
  }
  const auto it = props_.find(id);
  if (it == props_.end()) return DispResult::Fail(DispStatus::MemberNotFound);
  return DispResult::Value(it->second);
}

// Converts, checks the range and only then stores, so a refused value leaves the old one in place.
// Addresses are taken as they come and checked by DoConnect. A running connection needs no restart
// for a new channel, stream or media type, as OnFrame reads them on each tick.
DispResult CStandInControl::PutProperty(DispId id, const DispValue& value) {
  const auto it = props_.find(id);
  if (it == props_.end()) return DispResult::Fail(DispStatus::MemberNotFound);
  const auto v = ChangeType(value, it->second.type());
  if (!v) return DispResult::Fail(DispStatus::TypeMismatch);
  switch (id) {
    case kHttpPort:
      if (!IsPort(v->AsI4())) return DispResult::Raise("HttpPort must be 1 to 65535.");
      break;
    case kProtocol:
      if (v->AsI2() < kProtocolUdp || v->AsI2() > kProtocolContinuousMulticastPush) {
        return DispResult::Raise("Protocol must be 1 to 5.");
      }
      break;
    case kMediaType:
      if (v->AsI2() < kMediaAV || v->AsI2() > kMediaAudio) {
        return DispResult::Raise("MediaType must be 0, 1 or 2.");
      }
      break;
    case kCodecType:
      if (v->AsI4() != kCodecMpeg4 && v->AsI4() != kCodecMjpeg && v->AsI4() != kCodecH264) {
        return DispResult::Raise("CodecType must be 1, 2 or 4.");
      }
      break;
    default:
      break;
  }
  it->second = *v;
  update();
  return DispResult::Value({});
}

// Arguments are brought to the declared types before the switch, so a wrong count or type returns
// its status without changing anything, and the cases can index and read them directly.
DispResult CStandInControl::CallMethod(DispId id, const std::vector<DispValue>& args) {
  const auto shape = MethodShapes().find(id);
  if (shape == MethodShapes().end()) return DispResult::Fail(DispStatus::MemberNotFound);
  DispStatus status = DispStatus::Ok;
  const auto a = CoerceArgs(shape->second, args, &status);
  if (!a) return DispResult::Fail(status);
  switch (id) {
    case kConnect:
      return DoConnect();
    case kDisconnect:
      return DispResult::Value(DoDisconnect());
    case kGetPresetNames:
      return DispResult::Value(ptz_.PresetNames());
    case kSetPresetName:
      if (!ptz_.SetPresetName((*a)[0].AsStr(), (*a)[1].AsI2())) {
        return DispResult::Raise("Preset number " + std::to_string((*a)[1].AsI2()) +
                                 " is out of range 1 to " + std::to_string(PtzState::kPresetCount) +
                                 ".");
      }
      update();
      return DispResult::Value({});
    case kPtzCommand: {
      const int32_t r = ptz_.Command((*a)[0].AsStr(), (*a)[1].AsI2());
      update();
      return DispResult::Value(r);
    }
    case kStartRecord:
      return DispResult::Value(DoStartRecord((*a)[0].AsI2()));
    case kStopRecord: {
      const int32_t r = recorder_.Stop();
      update();
      return DispResult::Value(r);
    }
    case kHttpCommand:
      return DoHttpCommand((*a)[0].AsStr(), (*a)[2].AsStr(), (*a)[3].AsBool());
    case kAudioPost:
      // Merely remembered, for the mark in paintEvent and for audioPosting().
      audioPost_ = (*a)[0].AsBool();
      update();
      return DispResult::Value(true);
    case kSaveSnapshot:
      return DoSaveSnapshot((*a)[0].AsStr(), (*a)[1].AsStr());
    case kSetMulticast:
      // The call alternates address and port, video before audio, while the struct holds both
      // addresses first; hence the order 0, 2, 1, 3. The values are not checked until DoConnect
      // needs them.
      multicast_ = {(*a)[0].AsStr(), (*a)[2].AsStr(), (*a)[1].AsI4(), (*a)[3].AsI4()};
      return DispResult::Value({});
    // An angle other than the four quarter turns returns -1 and keeps the current rotation. The
    // rotation is applied when painting and when saving a snapshot; picture_ and the recorded
    // frames stay unrotated.
    case kRotate: {
      const int32_t degrees = (*a)[0].AsI4();
      if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) {
        return DispResult::Value(int32_t(-1));
      }
      rotation_ = degrees;
      update();
      return DispResult::Value(int32_t(0));
    }
    default:
      return DispResult::Fail(DispStatus::MemberNotFound);
  }
}

// Returns 1 when already connected or connecting, -1 when the settings are unusable and 0 when the
// attempt has begun. With 0 the outcome is still open: the connected state is announced later by
// OnConnected.
DispResult CStandInControl::DoConnect() {
  if (IsConnectedOrConnecting(state_)) return DispResult::Value(int32_t(1));
  std::string problem;
  // The first problem found is the one reported. The multicast settings count only for the
  // multicast push protocol; the others need just a usable ServerIP.
  if (!IsIPv4(Str(kServerIP), false)) {
    problem = "ServerIP \"" + Str(kServerIP) + "\" is not an IPv4 address";
  } else if (I4(kProtocol) == kProtocolContinuousMulticastPush) {
    if (!IsIPv4(Str(kMulticastInterface), false)) {
      problem = "MulticastInterface \"" + Str(kMulticastInterface) + "\" is not an IPv4 address";
    } else if (!IsIPv4(multicast_.videoAddress, true) || !IsIPv4(multicast_.audioAddress, true)) {
      problem = "the multicast addresses are not IPv4 multicast addresses";
    } else if (!IsPort(multicast_.videoPort) || !IsPort(multicast_.audioPort)) {
      problem = "the multicast ports must be 1 to 65535";
    }
  }
  if (!problem.empty()) {
    stateDetail_ = problem;
    SetState(kStateConnectFailed);
    return DispResult::Value(int32_t(-1));
  }
  stateDetail_.clear();
  // A handler may disconnect during this event. The timer is then started all the same, and
  // OnConnected drops its timeout because the state is no longer connecting.
  SetState(kStateConnecting);
  connectTimer_.start(options_.connectDelayMs);
  return DispResult::Value(int32_t(0));
}

// Returns 1 when there was nothing to disconnect, else 0. Timers and picture are dealt with before
// the event goes out, so a handler that connects again at once does not have its new timer stopped
// here. An active recording is not ended; it gets no more frames from OnFrame until the next
// connection.
int32_t CStandInControl::DoDisconnect() {
  if (!IsConnectedOrConnecting(state_)) return 1;
  connectTimer_.stop();
  frameTimer_.stop();
  secondTimer_.stop();
  ioTimer_.stop();
  picture_ = QImage();
  videoLoss_ = false;
  SetState(kStateDisconnected);
  return 0;
}

// The new state is stored before the event is fired, so a handler that asks for ConnectionState
// gets the value it was told. The state may have changed again when this returns.
void CStandInControl::SetState(int16_t state) {
  state_ = state;
  update();
  Fire(event::kConnectionStateChanged, {state});
}

void CStandInControl::OnConnected() {
  if (state_ != kStateConnecting) return;
  // The clock and the counters restart together: OnFrame measures camera movement and the audio
  // due against this clock, so a value left from an earlier connection would upset both.
  sinceConnected_.start();
  lastFrameMs_ = 0;
  frames_ = 0;
  framesThisSecond_ = 0;
  audioSamples_ = 0;
  // Started before the connected event, so that a handler calling Disconnect finds them running
  // and stops them.
  frameTimer_.start();
  secondTimer_.start();
  ioTimer_.start();
  SetState(kStateConnected);
  if (state_ != kStateConnected) return;  // an event handler disconnected again
  Fire(event::kDigitalIO, {inputs_, outputs_});
  // Makes the first picture at once instead of one frame interval later.
  OnFrame();
}

bool CStandInControl::HasVideoSignal() const {
  const int32_t channel = I4(kChannelID);
  return channel >= 1 && channel <= options_.videoChannels;
}

void CStandInControl::OnFrame() {
  // Needed for the direct call from OnConnected too, where the handler of the digital I/O event
  // may have disconnected.
  if (state_ != kStateConnected) return;
  const qint64 now = sinceConnected_.elapsed();
  // The camera moves by the time really elapsed, not the nominal interval: a tick that comes after
  // 130 ms moves it by 0.13 s, so late ticks do not slow it down.
  ptz_.Advance(double(now - lastFrameMs_) / 1000.0);
  lastFrameMs_ = now;
  const QDateTime time = QDateTime::currentDateTime();
  const PacketTime packetTime{uint32_t(time.toSecsSinceEpoch()), uint16_t(time.time().msec())};
  // Read once, so that the picture and audio parts of one tick agree even if a handler changes the
  // media type in between.
  const int32_t media = I4(kMediaType);

  if (media != kMediaAudio) {
    if (HasVideoSignal()) {
      videoLoss_ = false;
      const QSize size = I4(kStreamID) == 1 ? QSize(640, 480) : QSize(352, 240);
      SceneInfo info;
      info.channel = I4(kChannelID);
      info.time = time;
      info.frame = frames_;
      info.ptz = ptz_.position();
      info.preset = ptz_.currentPreset();
      if (info.preset) info.presetName = ptz_.presetName(*info.preset);
      picture_ = RenderScene(size, info);
      Bytes jpeg = EncodeJpeg(picture_, kMaxVideoPayload);
      // A picture that cannot be encoded within the payload limit is still shown, but it is not
      // counted, recorded or announced.
      if (!jpeg.empty()) {
        ++frames_;
        ++framesThisSecond_;
        frameCodec_ = kFrameJpeg;
        recorder_.AddVideo(jpeg, packetTime, PictureSizeCode(size.width(), size.height()));
        if (Flag(kFrameNotify)) {
          // The size is taken before the bytes are moved into the event's by-reference argument;
          // the recorder has been given them already.
          const int32_t bytes = int32_t(jpeg.size());
          Fire(event::kNewFrame,
               {int32_t(0), bytes, true, DispValue::RefTo(DispValue(std::move(jpeg)))});
        }
      }
    } else {
      videoLoss_ = true;
      picture_ = QImage();
      // Loss of signal is announced on each tick as a frame of size 0 with the flag false and an
      // empty reference.
      if (Flag(kFrameNotify)) Fire(event::kNewFrame, {int32_t(0), int32_t(0), false, VarRef{}});
    }
  }
  // Tested again because a handler of the new frame event may have disconnected.
  if (state_ == kStateConnected && media != kMediaVideo) {
    // Audio runs by the clock: as many chunks as have fallen due since connecting.
    const uint64_t due = uint64_t(now) * kAudioRate / 1000;
    // Only whole chunks go out and the rest waits for a later tick. At 8000 samples a second, 250
    // ms make 2000 samples due: two chunks of 800 are sent and 400 are left over.
    while (audioSamples_ + kAudioChunk <= due) {
      const Bytes samples = tone_.Next(kAudioChunk);
      audioSamples_ += kAudioChunk;
      recorder_.AddAudio(samples, packetTime);
    }
  }
  update();
}

// Reports the pictures really encoded since the last tick, about 10 at the default interval, and
// not the nominal rate.
void CStandInControl::OnSecond() {
  const int32_t rate = int32_t(framesThisSecond_);
  framesThisSecond_ = 0;
  Fire(event::kFrameRate, {rate});
}

void CStandInControl::OnDigitalIOTick() {
  // A walking input bit; the outputs count along every eight steps.
  ++ioStep_;
  // Step 1 sets input bit 1 (value 2); step 8 brings the bit back to value 1 and raises the
  // outputs from 0 to 1. The outputs run from 0 to 3. The step is not reset on connecting, so the
  // pattern carries on from where it stopped.
  inputs_ = 1 << (ioStep_ % 8);
  outputs_ = int32_t((ioStep_ / 8) % 4);
  Fire(event::kDigitalIO, {inputs_, outputs_});
}

// While connected the change is reported at once, and the next I/O tick replaces it. Values set
// while disconnected are kept and reported by OnConnected.
void CStandInControl::SetDigitalIO(int32_t inputs, int32_t outputs) {
  inputs_ = inputs;
  outputs_ = outputs;
  if (state_ == kStateConnected) Fire(event::kDigitalIO, {inputs_, outputs_});
}

// Events are dropped while no sink is advised. The sink is called directly, so its handler can
// re-enter the control before this returns.
void CStandInControl::Fire(DispId id, std::vector<DispValue> args) {
  if (sink_) sink_->OnEvent(id, args);
}

DispResult CStandInControl::DoSaveSnapshot(const std::string& folder, const std::string& name) {
  // There is no picture before the first frame, after a disconnect or while the channel has no
  // signal.
  if (picture_.isNull()) return DispResult::Raise("There is no picture to save.");
  if (!IsPlainFileName(name)) return DispResult::Raise("\"" + name + "\" is not a file name.");
  const fs::path dir = folder.empty() ? fs::path(".") : fs::path(folder);
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as not
  // being a directory.
  if (!fs::is_directory(dir, ec)) return DispResult::Raise("Path Invalid: \"" + folder + "\"");
  const QImage shown = rotation_ ? picture_.transformed(QTransform().rotate(rotation_)) : picture_;
  // With no real size limit the first attempt fits, so the snapshot keeps quality 90 unless
  // encoding itself fails.
  const Bytes jpeg = EncodeJpeg(shown, SIZE_MAX, 90);
  fs::path made;
  if (jpeg.empty() || !WriteNewFile(dir, name, ".jpg", jpeg, &made)) {
    const int error = errno;
    return DispResult::Raise("The snapshot could not be written to \"" + dir.string() +
                             "\": " + std::strerror(error));
  }
  return DispResult::Value({});
}

// Needs no connection, just the address, port and user properties. The call waits in a nested
// event loop, so frame ticks and their events go on meanwhile; the settings are copied into the
// request first and changes made during the wait do not affect it.
DispResult CStandInControl::DoHttpCommand(const std::string& verb, const std::string& command,
                                          bool showReturn) {
  HttpCommandRequest request;
  request.verb = verb;
  request.host = Str(kServerIP);
  request.port = I4(kHttpPort);
  request.command = command;
  request.user = Str(kUserName);
  request.password = Str(kPassword);
  request.timeoutMs = options_.httpTimeoutMs;
  request.maxReply = options_.httpMaxReply;
  HttpCommandOutcome outcome = SendHttpCommand(request);
  if (!outcome.ok) return DispResult::Raise(outcome.error);
  // The body is handed back only on request; otherwise success is an empty string.
  return DispResult::Value(showReturn ? std::move(outcome.body) : std::string());
}

// An unknown file type returns -1 before the recorder is touched; otherwise the recorder's own
// result is passed on. Being connected is not required. The channel at this moment names the
// files: channel 3 gives the prefix "CH3".
int32_t CStandInControl::DoStartRecord(int16_t fileType) {
  if (fileType != kFileTypePes && fileType != kFileTypeAvi) return -1;
  RecordSettings settings;
  settings.folder = Str(kRecordFilePath);
  settings.fileTimeSeconds = I4(kRecordFileTime);
  settings.fileLengthMB = I4(kRecordFileLength);
  settings.fileType = fileType;
  settings.namePrefix = "CH" + std::to_string(I4(kChannelID));
  const int32_t r = recorder_.Start(settings, uint32_t(QDateTime::currentSecsSinceEpoch()));
  update();
  return r;
}

// The thread works on its own copies of the path and id and uses `this` just as the target for
// posting the result; it must not touch other members, which belong to the object's thread. The
// pointer stays valid because the destructor joins the workers.
void CStandInControl::StartConversion(const fs::path& recording) {
  // Ids are not reused while the object lives, so a late result finds its own thread and no other.
  const int id = nextWorker_++;
  workers_[id] = std::thread([this, id, recording] {
    converter::CPesToAvi conv(1, 1);
    CollectingSink sink;
    converter::ConvertReport report;
    const bool ok = converter::ConvertFile(conv, recording, sink, &report) == 1;
    // Queued, so OnConverted runs in the object's thread, where workers_ can be changed without a
    // lock.
    QMetaObject::invokeMethod(
        this,
        [this, id, recording, avi = report.output, ok, why = sink.text] {
          OnConverted(id, recording, avi, ok, why);
        },
        Qt::QueuedConnection);
  });
}

void CStandInControl::OnConverted(int worker, const fs::path& recording, const fs::path& avi,
                                  bool ok, const std::string& why) {
  const auto it = workers_.find(worker);
  if (it != workers_.end()) {
    // The join is short, since posting the result was the thread's last step. It has to come
    // before the erase: destroying a std::thread that is still joinable ends the program.
    it->second.join();
    workers_.erase(it);
  }
  if (!ok) {
    qWarning("ombtestbed: %s was not converted: %s", recording.c_str(), why.c_str());
    // The host learns of a failed conversion through the record status event; the signal below is
    // emitted for success and failure alike. By then the worker is gone from conversionsRunning().
    Fire(event::kRecordStatus, {int32_t(kRecordWriteFailed)});
  }
  emit conversionFinished(QString::fromStdString(recording.string()),
                          QString::fromStdString(avi.string()), ok);
}

// Paints in layers: black ground, then the picture or a message, then the motion grid, the marks
// and the talk button. `area` is the whole widget unless a picture is shown, so the grid lies over
// the picture and not over its black borders.
void CStandInControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  QRect area = rect();
  QString message;
  // Turning decoding off just withholds the display; OnFrame goes on making and recording
  // pictures.
  const bool showPicture = state_ == kStateConnected && !picture_.isNull() && Flag(kDecodeAV);
  if (showPicture) {
    const QImage shown =
        rotation_ ? picture_.transformed(QTransform().rotate(rotation_)) : picture_;
    // Fitted after rotation, because a quarter turn swaps the sides. In an 800 x 480 widget a 640
    // x 480 picture starts at x = 80; turned by 90 degrees it shrinks to 360 x 480 and starts at x
    // = 220.
    const QSize fitted = shown.size().scaled(size(), Qt::KeepAspectRatio);
    area = QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(area, shown);
  } else {
    switch (state_) {
      case kStateConnecting:
        message = "Connecting to " + QString::fromStdString(Str(kServerIP)) + " ...";
        break;
      case kStateConnected:
        // The first match wins; the last text shows when a picture is expected but none has been
        // made yet.
        message = videoLoss_                      ? "Video Loss"
                  : I4(kMediaType) == kMediaAudio ? "Audio only"
                  : !Flag(kDecodeAV)              ? "Decoding off"
                                                  : "Waiting for the picture ...";
        break;
      case kStateConnectFailed:
        message = "Connection failed:\n" + QString::fromStdString(stateDetail_);
        break;
      case kStateConnectionLost:
        message = "Connection lost";
        break;
      default:
        message = "Not connected";
        break;
    }
  }
  if (!message.isEmpty()) {
    p.setPen(QColor(220, 220, 220));
    p.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, message);
  }
  if (Flag(kMotionEditMode)) {
    // The motion detection cells, 8 x 6 over the picture.
    p.setPen(QPen(QColor(255, 220, 0, 160), 1));
    // Seven inner lines make eight columns. Multiplying before dividing keeps rounding from adding
    // up: at width 100 the third line is at 37, not 3 x 12 = 36.
    for (int i = 1; i < 8; ++i) {
      const int x = area.left() + area.width() * i / 8;
      p.drawLine(x, area.top(), x, area.bottom());
    }
    for (int i = 1; i < 6; ++i) {
      const int y = area.top() + area.height() * i / 6;
      p.drawLine(area.left(), y, area.right(), y);
    }
  }
  QStringList marks;
  if (recorder_.active()) marks << QString::fromUtf8("\u25CF REC");
  if (audioPost_) marks << "Audio post";
  if (rotation_) marks << QString("Rotated %1").arg(rotation_) + QChar(0x00B0);
  if (!marks.isEmpty()) {
    p.setPen(QColor(255, 80, 80));
    p.drawText(rect().adjusted(6, 4, -6, -4), Qt::AlignTop | Qt::AlignRight, marks.join("  "));
  }
  if (Flag(kTalkButton)) {
    // Placed from the bottom right corner, which leaves 6 pixels to both edges at any widget size.
    const QRect talk(width() - 56, height() - 26, 50, 20);
    p.fillRect(talk, QColor(60, 60, 60));
    p.setPen(Qt::white);
    p.drawRect(talk);
    p.drawText(talk, Qt::AlignCenter, "Talk");
  }
}

}  // namespace vsp::testbed
