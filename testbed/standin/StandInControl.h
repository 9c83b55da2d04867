// CStandInControl: a video control that answers to the same dispatch ids as the real one, good
// enough to use the test bed for real without a video server. It makes its live picture locally
// (the video servers' streaming protocol is outside this system) and opens no connection for it;
// the only network traffic it causes is the HTTP commands the user sends.
//
// What it does with each member:
//   Connect / Disconnect  check the settings and "connect" after a short delay; the states of
//                         ConnectionStateChanged: 0 connecting, 1 connected, 2 disconnected,
//                         3 settings unusable (no valid ServerIP, or a multicast push without
//                         usable addresses)
//   picture               JPEG frames of a drawn scene at a steady rate: NewFrame (when FrameNotify
//                         is set) and FrameRate once a second; StreamID 1 gives 640 x 480, any
//                         other 352 x 240; channels above StandInOptions::videoChannels (or below
//                         1) have no signal and report "video loss"; MediaType 2 gives no picture
//   audio                 a 440 Hz tone, G.711 mu-law, 800 samples per 100 ms (MediaType 0 and 2)
//   DigitalIO             inputs and outputs change now and then while connected
//   StartRecord/StopRecord  ".pes" files into RecordFilePath, begun anew after RecordFileTime
//                         seconds or RecordFileLength MiB; file type 1 also converts each finished
//                         file to AVI next to it, on a worker thread
//   SaveSnapshot          the picture as shown (rotation applied) as "<folder>/<name>.jpg"; a
//                         taken name gets "_2", "_3", ...; an empty folder means the working one
//   HttpCommand           a real HTTP GET or POST to ServerIP:HttpPort (see HttpCommand.h)
//   PtzCommand, presets   pan, tilt and zoom moves shown in the picture (see Ptz.h)
//   Rotate                turns the shown picture by 0, 90, 180 or 270 degrees
// A member that fails raises an exception whose description the host can show.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <map>
#include <thread>

#include "testbed/core/Audio.h"
#include "testbed/core/ControlMembers.h"
#include "testbed/core/Ptz.h"
#include "testbed/core/Recorder.h"
#include "testbed/sdk/HostedControl.h"

namespace vsp::testbed {

struct StandInOptions {
  int connectDelayMs = 300;   // from Connect to the connected state
  int frameIntervalMs = 100;  // ten pictures a second
  int ioIntervalMs = 2000;    // the digital inputs change this often
  int httpTimeoutMs = 15000;  // an HTTP command's whole exchange
  int64_t httpMaxReply = 1 << 20;
  int32_t videoChannels = 4;  // channels 1 to videoChannels have a picture
};

class CStandInControl : public QWidget, public IHostedControl {
  Q_OBJECT

 public:
  // The stand-in's own class identifier; the program installs it under the dialog's.
  static constexpr const char* kClassId = "{4F6D6272-6978-5344-4B00-5354414E4449}";
  static constexpr const char* kTitle = "ombtestbed - stand-in video control";

  explicit CStandInControl(StandInOptions options = {}, QWidget* parent = nullptr);
  ~CStandInControl() override;

  DispResult Invoke(DispId id, DispKind kind, const std::vector<DispValue>& args) override;
  void Advise(IDispatchEventSink* sink) override { sink_ = sink; }
  QWidget* Window() override { return this; }

  // What the control keeps, as its picture shows it.
  int16_t connectionState() const { return state_; }
  const PtzState& ptz() const { return ptz_; }
  int32_t rotation() const { return rotation_; }
  bool audioPosting() const { return audioPost_; }
  bool recording() const { return recorder_.active(); }
  const std::vector<std::filesystem::path>& recordedFiles() const { return recorder_.files(); }
  // Conversions to AVI still running.
  int conversionsRunning() const { return int(workers_.size()); }
  // The digital inputs and outputs: set from outside (as a wired contact would) and reported.
  void SetDigitalIO(int32_t inputs, int32_t outputs);

 signals:
  // A finished recording of file type 1 was converted (or not) to `avi`.
  void conversionFinished(const QString& recording, const QString& avi, bool ok);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DispResult GetProperty(DispId id);
  DispResult PutProperty(DispId id, const DispValue& value);
  DispResult CallMethod(DispId id, const std::vector<DispValue>& args);

  DispResult DoConnect();
  int32_t DoDisconnect();
  DispResult DoSaveSnapshot(const std::string& folder, const std::string& name);
  DispResult DoHttpCommand(const std::string& verb, const std::string& command, bool showReturn);
  int32_t DoStartRecord(int16_t fileType);

  void SetState(int16_t state);
  void OnConnected();
  void OnFrame();
  void OnSecond();
  void OnDigitalIOTick();
  void Fire(DispId id, std::vector<DispValue> args);
  void StartConversion(const std::filesystem::path& recording);
  void OnConverted(int worker, const std::filesystem::path& recording,
                   const std::filesystem::path& avi, bool ok, const std::string& why);

  const DispValue& Prop(DispId id) const { return props_.at(id); }
  std::string Str(DispId id) const { return Prop(id).AsStr(); }
  int32_t I4(DispId id) const {
    return Prop(id).type() == VarType::I2 ? Prop(id).AsI2() : Prop(id).AsI4();
  }
  bool Flag(DispId id) const { return Prop(id).AsBool(); }
  bool HasVideoSignal() const;

  StandInOptions options_;
  IDispatchEventSink* sink_ = nullptr;
  std::map<DispId, DispValue> props_;  // every writable property, with its declared type
  struct Multicast {
    std::string videoAddress, audioAddress;
    int32_t videoPort = 0, audioPort = 0;
  } multicast_;

  int16_t state_ = kStateDisconnected;
  std::string stateDetail_;  // why the last connection failed
  QTimer connectTimer_, frameTimer_, secondTimer_, ioTimer_;
  QElapsedTimer sinceConnected_;
  qint64 lastFrameMs_ = 0;
  uint32_t frames_ = 0;  // pictures since connecting
  uint32_t framesThisSecond_ = 0;
  uint64_t audioSamples_ = 0;  // samples made since connecting
  ToneSource tone_;
  QImage picture_;  // the latest picture, unrotated; null when there is none
  bool videoLoss_ = false;
  int16_t frameCodec_ = 0;
  int32_t inputs_ = 0, outputs_ = 0;
  uint32_t ioStep_ = 0;

  PtzState ptz_;
  int32_t rotation_ = 0;
  bool audioPost_ = false;
  Recorder recorder_;
  int16_t recordType_ = kFileTypePes;

  std::map<int, std::thread> workers_;  // conversions to AVI
  int nextWorker_ = 0;
};

}  // namespace vsp::testbed
