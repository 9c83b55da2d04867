// COmbrixSDK: the window that hosts the video control and reaches every member of it by dispatch
// id, with the argument and result types the members are declared with. Any control that answers
// to the same ids works in its place.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testbed/core/ControlMembers.h"
#include "testbed/sdk/HostedControl.h"

namespace vsp::testbed {

class COmbrixSDK : public QWidget, private IDispatchEventSink {
  Q_OBJECT

 public:
  explicit COmbrixSDK(QWidget* parent = nullptr);
  ~COmbrixSDK() override;

  // Hosts `control`: its window fills this one and its events come here. False for none.
  bool Create(std::unique_ptr<IHostedControl> control);
  IHostedControl* control() const { return control_.get(); }

  // The event sink map: `handler` receives event `id` with its arguments converted to `params`.
  // Events without an entry, or whose arguments do not convert, are dropped.
  using EventHandler = std::function<void(const std::vector<DispValue>& args)>;
  void SinkEvent(DispId id, std::vector<VarType> params, EventHandler handler);

  // Told of every call the control refused or failed; LastResult() is the latest call's result.
  using ErrorHandler = std::function<void(DispId id, DispKind kind, const DispResult& result)>;
  void SetErrorHandler(ErrorHandler handler) { onError_ = std::move(handler); }
  const DispResult& LastResult() const { return last_; }

  // Properties.
  void SetServerIP(const std::string& v) { Put(member::kServerIP, v); }
  void SetRecordFilePath(const std::string& v) { Put(member::kRecordFilePath, v); }
  void SetMotionEditMode(bool v) { Put(member::kMotionEditMode, v); }
  void SetRecordFileLength(int32_t v) { Put(member::kRecordFileLength, v); }
  void SetRecordFileTime(int32_t v) { Put(member::kRecordFileTime, v); }
  void SetUserName(const std::string& v) { Put(member::kUserName, v); }
  void SetPassword(const std::string& v) { Put(member::kPassword, v); }
  void SetHttpPort(int32_t v) { Put(member::kHttpPort, v); }
  void SetForceGDI(bool v) { Put(member::kForceGDI, v); }
  void SetTalkButton(bool v) { Put(member::kTalkButton, v); }
  void SetFrameNotify(bool v) { Put(member::kFrameNotify, v); }
  void SetDeInterlace(bool v) { Put(member::kDeInterlace, v); }
  void SetProtocol(int16_t v) { Put(member::kProtocol, v); }
  int16_t GetConnectionState();
  void SetMediaType(int16_t v) { Put(member::kMediaType, v); }
  int16_t GetFrameCodec();
  void SetDecodeAV(bool v) { Put(member::kDecodeAV, v); }
  void SetChannelID(int32_t v) { Put(member::kChannelID, v); }
  void SetMulticastInterface(const std::string& v) { Put(member::kMulticastInterface, v); }
  void SetCodecType(int32_t v) { Put(member::kCodecType, v); }
  void SetStreamID(int32_t v) { Put(member::kStreamID, v); }
  void SetProperty71(int32_t v) { Put(member::kUnnamed71, v); }
  void SetOnvifMediaServiceUri(const std::string& v) { Put(member::kOnvifMediaServiceUri, v); }
  void SetOnvifProfileToken(const std::string& v) { Put(member::kOnvifProfileToken, v); }
  void SetOnvifStreamUri(const std::string& v) { Put(member::kOnvifStreamUri, v); }
  std::string GetTitleText();
  void SetUserAuthDialog(bool v) { Put(member::kUserAuthDialog, v); }

  // Methods. A call that fails returns 0, false or an empty text (see LastResult()).
  int32_t Connect();
  std::string GetPresetNames();
  void SetPresetName(const std::string& name, int16_t number);
  int32_t PtzCommand(const std::string& command, int16_t value);
  int32_t StartRecord(int16_t fileType);
  int32_t StopRecord(int16_t fileType);
  std::string HttpCommand(const std::string& verb, const std::string& second,
                          const std::string& command, bool showReturn);
  int32_t Disconnect();
  bool AudioPost(bool on);
  void SaveSnapshot(const std::string& folder, const std::string& name, bool flag);
  void SetMulticast(const std::string& videoAddress, int32_t videoPort,
                    const std::string& audioAddress, int32_t audioPort);
  int32_t Rotate(int32_t degrees);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnEvent(DispId id, const std::vector<DispValue>& args) override;
  // Invokes a member and converts its result to `result` (an Empty value on failure).
  DispValue InvokeHelper(DispId id, DispKind kind, VarType result, std::vector<DispValue> args);
  void Put(DispId id, DispValue value) {
    InvokeHelper(id, DispKind::PropertyPut, VarType::Empty, {std::move(value)});
  }

  struct Sink {
    std::vector<VarType> params;
    EventHandler handler;
  };
  std::unique_ptr<IHostedControl> control_;
  std::map<DispId, Sink> sinks_;
  ErrorHandler onError_;
  DispResult last_;
};

}  // namespace vsp::testbed
