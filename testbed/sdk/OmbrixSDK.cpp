/*
 * Hosts one control's window inside a Qt widget and turns typed C++ calls into dispatch
 * invocations. Calls pass through InvokeHelper, which records the outcome in last_, converts the
 * result and reports failures to the error handler. Events travel the other way: the control calls
 * OnEvent, which looks up the sink for the id, converts the arguments and runs its handler. Create
 * has to succeed before calls can reach a control; until then they fail and are reported like
 * other failures.
 */
#include "testbed/sdk/OmbrixSDK.h"

#include <QDebug>
#include <QResizeEvent>

namespace vsp::testbed {

COmbrixSDK::COmbrixSDK(QWidget* parent) : QWidget(parent) {}

COmbrixSDK::~COmbrixSDK() {
  // No events while the control goes away; the control deletes its own window, which leaves
  // this window's children before QWidget's destructor could delete it a second time.
  if (control_) control_->Advise(nullptr);
  control_.reset();
}

// A null control or one without a window is refused before anything changes, so the control
// already hosted stays in place and connected.
bool COmbrixSDK::Create(std::unique_ptr<IHostedControl> control) {
  if (!control || !control->Window()) return false;
  // The old control is destroyed by the assignment below, so it is unhooked first and cannot send
  // events while it goes away.
  if (control_) control_->Advise(nullptr);
  control_ = std::move(control);
  QWidget* window = control_->Window();
  window->setParent(this);
  window->setGeometry(rect());
  // Qt hides a widget when setParent is called, so the window has to be shown again.
  window->show();
  control_->Advise(this);
  return true;
}

// A second registration for the same id replaces the first, and an empty handler makes the event
// ignored.
void COmbrixSDK::SinkEvent(DispId id, std::vector<VarType> params, EventHandler handler) {
  sinks_[id] = {std::move(params), std::move(handler)};
}

void COmbrixSDK::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (control_) control_->Window()->setGeometry(rect());
}

void COmbrixSDK::OnEvent(DispId id, const std::vector<DispValue>& args) {
  const auto it = sinks_.find(id);
  if (it == sinks_.end() || !it->second.handler) return;
  DispStatus status = DispStatus::Ok;
  const auto converted = CoerceArgs(it->second.params, args, &status);
  if (!converted) {
    qWarning("ombtestbed: event %d dropped: %s", int(id), StatusText(status));
    return;
  }
  // A copy: the handler may replace the sink map entry.
  const EventHandler handler = it->second.handler;
  handler(*converted);
}

// With no control hosted, the call counts as MemberNotFound. A result type of Empty means the
// returned value is discarded unconverted.
DispValue COmbrixSDK::InvokeHelper(DispId id, DispKind kind, VarType result,
                                   std::vector<DispValue> args) {
  if (!control_) {
    last_ = DispResult::Fail(DispStatus::MemberNotFound);
  } else {
    last_ = control_->Invoke(id, kind, args);
  }
  if (last_.ok()) {
    if (result == VarType::Empty) return {};
    if (auto v = ChangeType(last_.value, result)) return *v;
    // The control succeeded but its value does not convert, so the stored success is overwritten.
    // If Connect got a text that cannot become an I4, LastResult() would hold TypeMismatch, the
    // error handler would run and Connect would return 0.
    last_ = DispResult::Fail(DispStatus::TypeMismatch);
  }
  if (onError_) onError_(id, kind, last_);
  return {};
}

int16_t COmbrixSDK::GetConnectionState() {
  const DispValue v =
      InvokeHelper(member::kConnectionState, DispKind::PropertyGet, VarType::I2, {});
  // A control that cannot tell counts as not connected.
  return v.type() == VarType::I2 ? v.AsI2() : int16_t(kStateDisconnected);
}

int16_t COmbrixSDK::GetFrameCodec() {
  const DispValue v = InvokeHelper(member::kFrameCodec, DispKind::PropertyGet, VarType::I2, {});
  return v.type() == VarType::I2 ? v.AsI2() : int16_t(0);
}

std::string COmbrixSDK::GetTitleText() {
  const DispValue v = InvokeHelper(member::kTitleText, DispKind::PropertyGet, VarType::Str, {});
  return v.type() == VarType::Str ? v.AsStr() : std::string();
}

namespace {

// InvokeHelper gives an Empty value on failure, so the type check turns that into 0. A 0 sent by
// the control looks the same; only LastResult() tells them apart.
int32_t I4Of(const DispValue& v) {
  return v.type() == VarType::I4 ? v.AsI4() : 0;
}
std::string StrOf(const DispValue& v) {
  return v.type() == VarType::Str ? v.AsStr() : std::string();
}

}  // namespace

int32_t COmbrixSDK::Connect() {
  return I4Of(InvokeHelper(member::kConnect, DispKind::Method, VarType::I4, {}));
}

std::string COmbrixSDK::GetPresetNames() {
  return StrOf(InvokeHelper(member::kGetPresetNames, DispKind::Method, VarType::Str, {}));
}

void COmbrixSDK::SetPresetName(const std::string& name, int16_t number) {
  InvokeHelper(member::kSetPresetName, DispKind::Method, VarType::Empty, {name, number});
}

int32_t COmbrixSDK::PtzCommand(const std::string& command, int16_t value) {
  return I4Of(InvokeHelper(member::kPtzCommand, DispKind::Method, VarType::I4, {command, value}));
}

int32_t COmbrixSDK::StartRecord(int16_t fileType) {
  return I4Of(InvokeHelper(member::kStartRecord, DispKind::Method, VarType::I4, {fileType}));
}

int32_t COmbrixSDK::StopRecord(int16_t fileType) {
  return I4Of(InvokeHelper(member::kStopRecord, DispKind::Method, VarType::I4, {fileType}));
}

std::string COmbrixSDK::HttpCommand(const std::string& verb, const std::string& second,
                                    const std::string& command, bool showReturn) {
  return StrOf(InvokeHelper(member::kHttpCommand, DispKind::Method, VarType::Str,
                            {verb, second, command, showReturn}));
}

int32_t COmbrixSDK::Disconnect() {
  return I4Of(InvokeHelper(member::kDisconnect, DispKind::Method, VarType::I4, {}));
}

// False means either that the control answered false or that the call failed.
bool COmbrixSDK::AudioPost(bool on) {
  const DispValue v = InvokeHelper(member::kAudioPost, DispKind::Method, VarType::Bool, {on});
  return v.type() == VarType::Bool && v.AsBool();
}

void COmbrixSDK::SaveSnapshot(const std::string& folder, const std::string& name, bool flag) {
  InvokeHelper(member::kSaveSnapshot, DispKind::Method, VarType::Empty, {folder, name, flag});
}

// The arguments reach the control in the order of the braces, each address followed by its port,
// so that order must match the member's declaration.
void COmbrixSDK::SetMulticast(const std::string& videoAddress, int32_t videoPort,
                              const std::string& audioAddress, int32_t audioPort) {
  InvokeHelper(member::kSetMulticast, DispKind::Method, VarType::Empty,
               {videoAddress, videoPort, audioAddress, audioPort});
}

int32_t COmbrixSDK::Rotate(int32_t degrees) {
  return I4Of(InvokeHelper(member::kRotate, DispKind::Method, VarType::I4, {degrees}));
}

}  // namespace vsp::testbed
