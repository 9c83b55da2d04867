#include "testbed/dialog/TestBedDlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <ctime>
#include <functional>

#include "testbed/core/ControlMembers.h"
#include "testbed/core/DialogRules.h"
#include "testbed/core/NewFile.h"
#include "testbed/dialog/IpAddressCtrl.h"

namespace vsp::testbed {

namespace {

// The dialog template's size and the control's place, in dialog units.
constexpr QSize kDialogUnits(565, 567);
constexpr QRect kControlUnits(7, 7, 300, 249);

const char* const kStartRecordText = "Start Record";
const char* const kStopRecordText = "Stop Record";
const char* const kStartAudioPostText = "Start AudioPost";
const char* const kStopAudioPostText = "Stop AudioPost";
const char* const kPresetFirstText = "Please GetPresetName First !!";
const char* const kCommandSentText = "Command sent successfully";

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("CAboutDlg");
  setProperty("controlId", 100);
  setWindowTitle("About TestBed");
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel("ombtestbed Version 1.0", this);
  text->setObjectName("version");
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("IDOK");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(text);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

CTestBedDlg::CTestBedDlg(std::unique_ptr<IHostedControl> control, TestBedServices services,
                         QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
  if (!services_.messages) services_.messages = &DesktopMessageBoxes();
  if (!services_.folders) services_.folders = &DesktopFolderBrowser();
  if (!services_.modal) services_.modal = &DesktopModalRunner();
  if (!services_.settings) {
    ownSettings_ = std::make_unique<QSettings>();
    services_.settings = ownSettings_.get();
  }
  if (!services_.clock) services_.clock = [] { return QDateTime::currentDateTime(); };

  setObjectName("CTestBedDlg");
  setProperty("controlId", IDD);
  setWindowTitle("ombtestbed");
  setSizeGripEnabled(true);

  // The dialog's font gives its units, as a dialog template's font does.
  dialogFont_ = QApplication::font();
  dialogFont_.setPixelSize(11);
  setFont(dialogFont_);
  const QFontMetrics fm(dialogFont_);
  const int alphabet = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  baseX_ = (alphabet / 26 + 1) / 2;
  baseY_ = fm.height();

  sdk_ = new COmbrixSDK(this);
  sdk_->setObjectName("m_sdk");
  sdk_->setProperty("controlId", kControlId);
  controls_[kControlId] = sdk_;
  sdk_->SetErrorHandler(
      [this](DispId id, DispKind kind, const DispResult& r) { OnControlError(id, kind, r); });
  sdk_->Create(std::move(control));
  initialControlRect_ = MapDialogRect(kControlUnits);
  sdk_->setGeometry(initialControlRect_);

  CreateControls();
  SinkEvents();
  initialClient_ = MapDialogRect(QRect(QPoint(0, 0), kDialogUnits)).size();
  resize(initialClient_);
  InitDialog();
}

CTestBedDlg::~CTestBedDlg() {
  // The control goes first, while the handlers its events reach still have everything they use.
  delete sdk_;
  sdk_ = nullptr;
  lastFrame_ = DispValue();
}

QRect CTestBedDlg::MapDialogRect(const QRect& u) const {
  auto x = [this](int v) { return (v * baseX_ + 2) / 4; };
  auto y = [this](int v) { return (v * baseY_ + 4) / 8; };
  return QRect(x(u.x()), y(u.y()), x(u.width()), y(u.height()));
}

QWidget* CTestBedDlg::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void CTestBedDlg::CreateControls() {
  auto place = [this](QWidget* w, int id, const char* name, QRect units) {
    w->setObjectName(name);
    if (id != 0) {
      w->setProperty("controlId", id);
      controls_[id] = w;
    }
    w->setGeometry(MapDialogRect(units));
    return w;
  };
  auto group = [&](const char* title, QRect units) {
    auto* g = new QGroupBox(title, this);
    place(g, 0, "", units);
    return g;
  };
  auto label = [&](const char* text, QRect units) {
    auto* l = new QLabel(text, this);
    place(l, 0, "", units);
    return l;
  };
  auto edit = [&](int id, const char* name, QRect units) {
    auto* e = new QLineEdit(this);
    place(e, id, name, units);
    return e;
  };
  auto readOnly = [&](int id, const char* name, QRect units) {
    auto* e = edit(id, name, units);
    e->setReadOnly(true);
    e->setFocusPolicy(Qt::NoFocus);
    return e;
  };
  auto button = [&](int id, const char* name, const char* text, QRect units) {
    auto* b = new QPushButton(text, this);
    b->setAutoDefault(false);  // Enter in a field must not press a button
    place(b, id, name, units);
    return b;
  };
  auto check = [&](int id, const char* name, const char* text, QRect units) {
    auto* c = new QCheckBox(text, this);
    place(c, id, name, units);
    return c;
  };
  auto radio = [&](QButtonGroup* g, int value, int id, const char* name, const char* text,
                   QRect units) {
    auto* r = new QRadioButton(text, this);
    place(r, id, name, units);
    g->addButton(r, value);
    return r;
  };
  auto address = [&](int id, const char* name, QRect units) {
    auto* a = new CIpAddressCtrl(this);
    place(a, id, name, units);
    return a;
  };
  auto combo = [&](int id, const char* name, QRect units) {
    auto* c = new QComboBox(this);
    // The height of a drop list in a template counts its list; the field is one line high.
    units.setHeight(12);
    place(c, id, name, units);
    return c;
  };

  // Connection options.
  group("Connection", {314, 3, 244, 160});
  label("Server IP", {320, 16, 48, 8});
  address(1057, "m_serverIp", {370, 14, 90, 12});
  label("Username", {320, 30, 48, 8});
  edit(1005, "m_userName", {370, 28, 70, 12});
  label("Password", {446, 30, 40, 8});
  edit(1006, "m_password", {488, 28, 64, 12})->setEchoMode(QLineEdit::Password);
  label("HttpPort", {320, 44, 48, 8});
  edit(1007, "m_httpPort", {370, 42, 36, 12});
  label("Channel ID", {412, 44, 40, 8});
  edit(1070, "m_channelId", {454, 42, 24, 12});
  label("Stream ID", {484, 44, 38, 8});
  edit(1071, "m_streamId", {524, 42, 28, 12});

  group("Protocol", {320, 58, 126, 74});
  protocolGroup_ = new QButtonGroup(this);
  radio(protocolGroup_, kProtocolUdp, 1058, "m_protocolUdp", "UDP", {326, 68, 116, 10});
  radio(protocolGroup_, kProtocolTcp, 1059, "m_protocolTcp", "TCP", {326, 80, 116, 10});
  radio(protocolGroup_, kProtocolHttp, 1060, "m_protocolHttp", "HTTP", {326, 92, 116, 10});
  radio(protocolGroup_, kProtocolMulticast, 1061, "m_protocolMulticast", "Multicast",
        {326, 104, 116, 10});
  radio(protocolGroup_, kProtocolContinuousMulticastPush, 1062, "m_protocolPush",
        "Continuous Multicast Push", {326, 116, 116, 10});

  group("MediaType", {452, 58, 100, 36});
  mediaGroup_ = new QButtonGroup(this);
  radio(mediaGroup_, kMediaVideo, 1065, "m_mediaVideo", "Video", {458, 68, 40, 10});
  radio(mediaGroup_, kMediaAV, 1064, "m_mediaAV", "A/V", {502, 68, 40, 10});
  radio(mediaGroup_, kMediaAudio, 1066, "m_mediaAudio", "Audio", {458, 80, 40, 10});

  group("CodecType", {452, 96, 100, 36});
  codecGroup_ = new QButtonGroup(this);
  radio(codecGroup_, kCodecMpeg4, 1067, "m_codecMpeg4", "MPEG4", {458, 106, 44, 10});
  radio(codecGroup_, kCodecMjpeg, 1068, "m_codecMjpeg", "MJPEG", {504, 106, 44, 10});
  radio(codecGroup_, kCodecH264, 1080, "m_codecH264", "H264", {458, 118, 44, 10});

  check(1010, "m_motionEditMode", "Motion Edit Mode", {320, 136, 76, 10});
  check(1012, "m_deInterlace", "DeInterlace", {400, 136, 62, 10});
  check(1014, "m_forceGdi", "ForceGDI", {466, 136, 60, 10});
  check(1015, "m_decodeAv", "DecodeAV", {320, 148, 76, 10});
  check(1025, "m_userAuthDlg", "UserAuth Dlg", {400, 148, 62, 10});
  check(1013, "m_talkButton", "Talk Button", {466, 148, 60, 10});

  // Multicast push: enabled only with Continuous Multicast Push.
  multicastGroup_.push_back(group("Multicast", {314, 166, 244, 58}));
  multicastGroup_.push_back(label("Video Addr", {320, 178, 50, 8}));
  multicastGroup_.push_back(address(1069, "m_videoAddr", {372, 176, 90, 12}));
  multicastGroup_.push_back(label("Port", {468, 178, 18, 8}));
  multicastGroup_.push_back(edit(1008, "m_videoPort", {488, 176, 36, 12}));
  multicastGroup_.push_back(label("Audio Addr", {320, 192, 50, 8}));
  multicastGroup_.push_back(address(1072, "m_audioAddr", {372, 190, 90, 12}));
  multicastGroup_.push_back(label("Port", {468, 192, 18, 8}));
  multicastGroup_.push_back(edit(1009, "m_audioPort", {488, 190, 36, 12}));
  multicastGroup_.push_back(label("Interface Addr", {320, 206, 50, 8}));
  multicastGroup_.push_back(address(1073, "m_interfaceAddr", {372, 204, 90, 12}));

  group("ONVIF", {314, 228, 244, 58});
  label("Media Service Uri", {320, 240, 62, 8});
  edit(1081, "m_onvifMediaServiceUri", {384, 238, 168, 12});
  label("Profile Token", {320, 254, 62, 8});
  edit(1082, "m_onvifProfileToken", {384, 252, 168, 12});
  label("Stream Uri", {320, 268, 62, 8});
  edit(1083, "m_onvifStreamUri", {384, 266, 168, 12});

  button(1001, "m_connect", "Connect", {314, 292, 70, 16});
  button(1088, "m_audioPost", kStartAudioPostText, {390, 292, 70, 16});

  // Pan, tilt and zoom.
  group("PTZ", {7, 262, 300, 64});
  for (const PtzButton& b : kPtzButtons) {
    static const std::map<int, QRect> kPlaces = {
        {1029, {52, 272, 40, 14}}, {1030, {12, 289, 40, 14}},  {1031, {92, 289, 40, 14}},
        {1032, {52, 306, 40, 14}}, {1033, {140, 280, 44, 14}}, {1034, {140, 298, 44, 14}},
    };
    static const std::map<int, const char*> kNames = {
        {1029, "m_up"},   {1030, "m_left"},   {1031, "m_right"},
        {1032, "m_down"}, {1033, "m_zoomIn"}, {1034, "m_zoomOut"},
    };
    button(b.controlId, kNames.at(b.controlId), b.label, kPlaces.at(b.controlId))
        ->installEventFilter(this);
  }
  label("Title Speed", {196, 274, 46, 8});
  combo(1038, "m_tiltSpeed", {244, 272, 40, 100});
  label("Pan Speed", {196, 290, 46, 8});
  combo(1039, "m_panSpeed", {244, 288, 40, 100});
  label("Zoom Speed", {196, 306, 46, 8});
  combo(1040, "m_zoomSpeed", {244, 304, 40, 100});

  group("Preset", {7, 330, 300, 34});
  combo(1041, "m_presetList", {12, 342, 54, 100});
  edit(1042, "m_presetName", {70, 342, 60, 12});
  button(1035, "m_getPresetName", "Get Preset Name", {134, 341, 62, 14});
  button(1036, "m_goPreset", "Go Preset", {200, 341, 50, 14});
  button(1037, "m_setPreset", "Set Preset", {254, 341, 48, 14});

  group("Record", {7, 368, 300, 66});
  label("File Path", {12, 380, 34, 8});
  edit(1016, "m_recordFilePath", {48, 378, 234, 12});
  button(1018, "m_browseFolder", "...", {286, 378, 16, 12});
  label("File Time (Sec)", {12, 396, 56, 8});
  edit(1017, "m_recordFileTime", {70, 394, 36, 12});
  label("File Length (MB)", {112, 396, 60, 8});
  edit(1019, "m_recordFileLength", {174, 394, 36, 12});
  label("File Type", {216, 396, 34, 8});
  combo(1020, "m_fileType", {252, 394, 50, 40});
  button(1021, "m_record", kStartRecordText, {12, 412, 60, 16});
  auto* status = new QLabel(this);
  place(status, 1089, "m_recordStatus", {78, 416, 120, 8});
  button(1022, "m_saveSnapshot", "Save SnapShot", {238, 412, 64, 16});

  group("HttpCmd (Starts with /)", {7, 438, 300, 36});
  edit(1043, "m_httpCmd", {12, 451, 160, 12});
  button(1044, "m_post", "Post", {176, 450, 30, 14});
  button(1045, "m_get", "Get", {210, 450, 30, 14});
  check(1046, "m_showReturn", "Show Return", {246, 452, 58, 10});

  // What the control reports.
  group("Status", {314, 314, 244, 72});
  label("Frame Rate", {320, 328, 44, 8});
  readOnly(1023, "m_frameRate", {366, 326, 40, 12});
  label("DI", {414, 328, 14, 8});
  readOnly(1024, "m_di", {430, 326, 52, 12});
  label("DO1", {320, 344, 44, 8});
  readOnly(1026, "m_do1", {366, 342, 40, 12});
  label("DO2", {414, 344, 16, 8});
  readOnly(1027, "m_do2", {430, 342, 52, 12});
  check(1052, "m_frameNotify", "Frame Size\uFF1A", {320, 360, 56, 10});
  readOnly(1028, "m_frameSize", {380, 358, 60, 12});
  button(1049, "m_saveNewFrame", "Save New Frame", {446, 357, 70, 14});

  group("Rotate", {314, 390, 244, 28});
  rotateGroup_ = new QButtonGroup(this);
  radio(rotateGroup_, 0, 1084, "m_rotateNone", "None", {320, 402, 44, 10});
  radio(rotateGroup_, 90, 1085, "m_rotate90", "90", {368, 402, 36, 10});
  radio(rotateGroup_, 180, 1086, "m_rotate180", "180", {408, 402, 36, 10});
  radio(rotateGroup_, 270, 1087, "m_rotate270", "270", {448, 402, 36, 10});

  // The handlers.
  auto clicked = [this](int id, void (CTestBedDlg::*handler)()) {
    connect(ControlAs<QAbstractButton>(id), &QAbstractButton::clicked, this,
            [this, handler] { (this->*handler)(); });
  };
  clicked(1001, &CTestBedDlg::OnConnect);
  clicked(1021, &CTestBedDlg::OnRecord);
  clicked(1018, &CTestBedDlg::OnBrowseFolder);
  clicked(1022, &CTestBedDlg::OnSaveSnapshot);
  clicked(1049, &CTestBedDlg::OnSaveNewFrame);
  clicked(1088, &CTestBedDlg::OnAudioPost);
  clicked(1035, &CTestBedDlg::OnGetPresetName);
  clicked(1036, &CTestBedDlg::OnGoPreset);
  clicked(1037, &CTestBedDlg::OnSetPreset);
  connect(ControlAs<QAbstractButton>(1044), &QAbstractButton::clicked, this,
          [this] { OnHttpCommand("POST"); });
  connect(ControlAs<QAbstractButton>(1045), &QAbstractButton::clicked, this,
          [this] { OnHttpCommand("GET"); });

  // Changes handed to the control at once.
  connect(ControlAs<QLineEdit>(1005), &QLineEdit::textEdited, this,
          [this](const QString& t) { sdk_->SetUserName(t.toStdString()); });
  connect(ControlAs<QLineEdit>(1006), &QLineEdit::textEdited, this,
          [this](const QString& t) { sdk_->SetPassword(t.toStdString()); });
  connect(ControlAs<QLineEdit>(1007), &QLineEdit::textEdited, this,
          [this](const QString& t) { sdk_->SetHttpPort(HttpPortValue(t.toStdString())); });
  connect(ControlAs<CIpAddressCtrl>(1057), &CIpAddressCtrl::fieldChanged, this,
          [this] { sdk_->SetServerIP(Address(1057)); });
  auto onClick = [this](int id, std::function<void(bool)> set) {
    connect(ControlAs<QAbstractButton>(id), &QAbstractButton::clicked, this, std::move(set));
  };
  onClick(1010, [this](bool on) { sdk_->SetMotionEditMode(on); });
  onClick(1013, [this](bool on) { sdk_->SetTalkButton(on); });
  onClick(1014, [this](bool on) { sdk_->SetForceGDI(on); });
  onClick(1015, [this](bool on) { sdk_->SetDecodeAV(on); });
  onClick(1012, [this](bool on) { sdk_->SetDeInterlace(on); });
  connect(ControlAs<QAbstractButton>(1052), &QAbstractButton::clicked, this, [this](bool on) {
    sdk_->SetFrameNotify(on);
    Control(1049)->setEnabled(on);
  });
  connect(rotateGroup_, &QButtonGroup::idClicked, this,
          [this](int degrees) { sdk_->Rotate(degrees); });
  connect(protocolGroup_, &QButtonGroup::idToggled, this, [this] { OnProtocolChanged(); });
  connect(ControlAs<QComboBox>(1041), &QComboBox::currentIndexChanged, this,
          [this] { OnPresetSelected(); });

  // The window menu's entries, offered by a right click on the dialog.
  closeAction_ = new QAction("Close", this);
  connect(closeAction_, &QAction::triggered, this, &QDialog::reject);
  aboutAction_ = new QAction("About ombtestbed(&A)...", this);
  aboutAction_->setObjectName("IDM_ABOUTBOX");
  aboutAction_->setData(IDM_ABOUTBOX);
  connect(aboutAction_, &QAction::triggered, this, &CTestBedDlg::OnAbout);
}

void CTestBedDlg::SinkEvents() {
  sdk_->SinkEvent(event::kConnectionStateChanged, {VarType::I2},
                  [this](const auto& a) { OnConnectionStateChanged(a[0].AsI2()); });
  sdk_->SinkEvent(event::kRecordStatus, {VarType::I4},
                  [this](const auto& a) { OnRecordStatus(a[0].AsI4()); });
  sdk_->SinkEvent(event::kFrameRate, {VarType::I4},
                  [this](const auto& a) { OnFrameRate(a[0].AsI4()); });
  sdk_->SinkEvent(event::kDigitalIO, {VarType::I4, VarType::I4},
                  [this](const auto& a) { OnDigitalIO(a[0].AsI4(), a[1].AsI4()); });
  sdk_->SinkEvent(event::kNewFrame, {VarType::I4, VarType::I4, VarType::Bool, VarType::Ref},
                  [this](const auto& a) { OnNewFrame(a[1].AsI4(), a[2].AsBool(), a[3].AsRef()); });
  // Received and ignored.
  sdk_->SinkEvent(event::kUnnamed4, {VarType::I2, VarType::I2}, [](const auto&) {});
  sdk_->SinkEvent(event::kUnnamed22, {VarType::I4, VarType::I4, VarType::Ref}, [](const auto&) {});
  sdk_->SinkEvent(event::kUnnamed23, {VarType::I4, VarType::I4, VarType::I4}, [](const auto&) {});
}

void CTestBedDlg::InitDialog() {
  ControlAs<CIpAddressCtrl>(1057)->setAddress({192, 168, 127, 100});
  ControlAs<QLineEdit>(1005)->setText("admin");
  ControlAs<QLineEdit>(1006)->setText(DefaultPassword(*services_.settings));
  ControlAs<QLineEdit>(1007)->setText("80");
  ControlAs<QAbstractButton>(1058)->setChecked(true);
  ControlAs<QAbstractButton>(1064)->setChecked(true);
  ControlAs<QAbstractButton>(1080)->setChecked(true);
  ControlAs<QLineEdit>(1070)->setText("1");
  ControlAs<QLineEdit>(1071)->setText("1");
  for (int id : {1010, 1012, 1014, 1013}) ControlAs<QAbstractButton>(id)->setChecked(false);
  for (int id : {1015, 1025}) ControlAs<QAbstractButton>(id)->setChecked(true);
  ControlAs<CIpAddressCtrl>(1069)->setAddress({239, 127, 0, 100});
  ControlAs<CIpAddressCtrl>(1072)->setAddress({239, 127, 0, 100});
  ControlAs<CIpAddressCtrl>(1073)->setAddress({192, 168, 127, 200});
  ControlAs<QLineEdit>(1008)->setText("5556");
  ControlAs<QLineEdit>(1009)->setText("5558");
  ControlAs<QComboBox>(1020)->addItems({"PES", "AVI"});
  for (int id : {1038, 1039, 1040}) {
    auto* speed = ControlAs<QComboBox>(id);
    for (int i = 0; i <= 16; ++i) speed->addItem(QString::number(i));
    speed->setCurrentText("8");
  }
  Control(1042)->setEnabled(false);
  Control(1049)->setEnabled(false);
  ControlAs<QAbstractButton>(1084)->setChecked(true);
  OnProtocolChanged();

  const std::string title = sdk_->GetTitleText();
  if (!title.empty()) setWindowTitle(QString::fromStdString(title));
}

CTestBedDlg::Fields CTestBedDlg::ReadFields() const {
  Fields f;
  f.serverIp = Address(1057);
  f.userName = Text(1005);
  f.password = Text(1006);
  f.httpPortText = Text(1007);
  f.protocol = int16_t(protocolGroup_->checkedId() > 0 ? protocolGroup_->checkedId() : 1);
  f.mediaType = int16_t(mediaGroup_->checkedId() >= 0 ? mediaGroup_->checkedId() : 0);
  f.codecType = codecGroup_->checkedId() > 0 ? codecGroup_->checkedId() : 0;
  f.channelIdText = Text(1070);
  f.streamIdText = Text(1071);
  auto checked = [this](int id) { return ControlAs<QAbstractButton>(id)->isChecked() ? 1 : 0; };
  f.deInterlace = checked(1012);
  f.decodeAV = checked(1015);
  f.forceGDI = checked(1014);
  f.motionEditMode = checked(1010);
  f.userAuthDialog = checked(1025);
  f.videoAddress = Address(1069);
  f.audioAddress = Address(1072);
  f.interfaceAddress = Address(1073);
  f.videoPortText = Text(1008);
  f.audioPortText = Text(1009);
  f.onvifMediaServiceUri = Text(1081);
  f.onvifProfileToken = Text(1082);
  f.onvifStreamUri = Text(1083);
  return f;
}

std::string CTestBedDlg::Text(int id) const {
  QWidget* w = Control(id);
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  return {};
}

std::string CTestBedDlg::Address(int id) const {
  return FormatAddress(ControlAs<CIpAddressCtrl>(id)->address());
}

int16_t CTestBedDlg::Speed(int comboId) const {
  return int16_t(ParseDecimal(Text(comboId)).value_or(0));
}

std::string CTestBedDlg::TimeName() const {
  const QDateTime now = services_.clock();
  std::tm t{};
  t.tm_year = now.date().year() - 1900;
  t.tm_mon = now.date().month() - 1;
  t.tm_mday = now.date().day();
  t.tm_hour = now.time().hour();
  t.tm_min = now.time().minute();
  t.tm_sec = now.time().second();
  return TimeStampName(t);
}

void CTestBedDlg::ShowMessage(IMessageBoxes::Icon icon, const QString& text) {
  services_.messages->Show(this, icon, QString(), text);
}

void CTestBedDlg::OnControlError(DispId id, DispKind kind, const DispResult& result) {
  if (result.status == DispStatus::Exception) {
    ShowMessage(IMessageBoxes::Icon::Error, QString::fromStdString(result.description));
    return;
  }
  // A control without that member, or one that takes other types: the call is left out.
  qWarning("ombtestbed: the control refused %s %d: %s",
           kind == DispKind::Method ? "method" : "property", int(id), StatusText(result.status));
}

void CTestBedDlg::OnConnect() {
  const Fields f = ReadFields();
  if (IsConnectedOrConnecting(sdk_->GetConnectionState())) {
    sdk_->Disconnect();
    return;
  }
  if (f.protocol == kProtocolContinuousMulticastPush) {
    sdk_->SetMulticastInterface(f.interfaceAddress);
    sdk_->SetMulticast(f.videoAddress, NumberFieldValue(f.videoPortText), f.audioAddress,
                       NumberFieldValue(f.audioPortText));
  }
  const IdValue channel = IdFieldValue(f.channelIdText);
  const IdValue stream = IdFieldValue(f.streamIdText);
  if (channel.replaced) ControlAs<QLineEdit>(1070)->setText("1");
  if (stream.replaced) ControlAs<QLineEdit>(1071)->setText("1");

  sdk_->SetHttpPort(HttpPortValue(f.httpPortText));
  sdk_->SetServerIP(f.serverIp);
  sdk_->SetUserName(f.userName);
  sdk_->SetPassword(f.password);
  sdk_->SetProtocol(f.protocol);
  sdk_->SetMediaType(f.mediaType);
  if (f.codecType != 0) sdk_->SetCodecType(f.codecType);
  sdk_->SetChannelID(channel.value);
  sdk_->SetStreamID(stream.value);
  sdk_->SetDeInterlace(f.deInterlace != 0);
  sdk_->SetDecodeAV(f.decodeAV != 0);
  sdk_->SetForceGDI(f.forceGDI != 0);
  sdk_->SetProperty71(255);
  sdk_->SetOnvifMediaServiceUri(f.onvifMediaServiceUri);
  sdk_->SetOnvifProfileToken(f.onvifProfileToken);
  sdk_->SetOnvifStreamUri(f.onvifStreamUri);
  sdk_->SetUserAuthDialog(f.userAuthDialog != 0);
  sdk_->Connect();
}

void CTestBedDlg::OnRecord() {
  sdk_->SetRecordFilePath(Text(1016));
  sdk_->SetRecordFileTime(NumberFieldValue(Text(1017)));
  sdk_->SetRecordFileLength(NumberFieldValue(Text(1019)));
  const int16_t fileType = Text(1020) == "AVI" ? kFileTypeAvi : kFileTypePes;
  auto* button = ControlAs<QPushButton>(1021);
  if (button->text() == kStartRecordText) {
    sdk_->StartRecord(fileType);
    button->setText(kStopRecordText);
  } else {
    sdk_->StopRecord(fileType);
    button->setText(kStartRecordText);
  }
}

void CTestBedDlg::OnBrowseFolder() {
  if (const auto folder = services_.folders->Browse(this, "Select Saved File Path")) {
    ControlAs<QLineEdit>(1016)->setText(*folder);
  }
}

void CTestBedDlg::OnSaveSnapshot() {
  sdk_->SaveSnapshot(Text(1016), TimeName(), true);
}

void CTestBedDlg::OnSaveNewFrame() {
  if (lastFrame_.type() != VarType::Bytes || lastFrameSize_ <= 0) return;
  const Bytes& frame = lastFrame_.AsBytes();
  // The size the event gave, but never more than the frame holds.
  const size_t size = std::min(size_t(lastFrameSize_), frame.size());
  if (size == 0) return;
  const int16_t codec = sdk_->GetFrameCodec();
  const char* ext = codec == kFrameMpeg4 ? ".mpg4" : codec == kFrameJpeg ? ".jpg" : nullptr;
  if (!ext) return;
  // A frame that cannot be written is not reported.
  WriteNewFile(services_.frameFolder, TimeName(), ext, std::span(frame.data(), size), nullptr);
}

void CTestBedDlg::OnHttpCommand(const char* verb) {
  sdk_->SetServerIP(Address(1057));
  sdk_->SetUserName(Text(1005));
  sdk_->SetPassword(Text(1006));
  sdk_->SetHttpPort(HttpPortValue(Text(1007)));
  const bool post = std::string_view(verb) == "POST";
  const bool showReturn = ControlAs<QAbstractButton>(1046)->isChecked();
  const std::string reply = sdk_->HttpCommand(verb, "", Text(1043), post ? showReturn : true);
  const DispResult& result = sdk_->LastResult();
  if (!result.ok()) {
    // A failure the control explained was shown already; any other is told here. Either way
    // the command is not reported as sent.
    if (result.status != DispStatus::Exception) {
      ShowMessage(IMessageBoxes::Icon::Error,
                  QString("The command was not sent: %1.").arg(StatusText(result.status)));
    }
    return;
  }
  ShowMessage(IMessageBoxes::Icon::None, showReturn && !reply.empty()
                                             ? QString::fromStdString(reply)
                                             : QString(kCommandSentText));
}

void CTestBedDlg::OnAudioPost() {
  sdk_->SetHttpPort(HttpPortValue(Text(1007)));
  sdk_->SetServerIP(Address(1057));
  audioPost_ ^= 1;
  sdk_->AudioPost(audioPost_ != 0);
  ControlAs<QPushButton>(1088)->setText(audioPost_ ? kStopAudioPostText : kStartAudioPostText);
}

void CTestBedDlg::OnGetPresetName() {
  auto* list = ControlAs<QComboBox>(1041);
  list->clear();
  const std::string names = sdk_->GetPresetNames();
  // Filled with no item chosen yet: the list's own choice of its first item is no selection.
  const QSignalBlocker quiet(list);
  for (const std::string& item : SplitPresetNames(names)) {
    list->addItem(QString::fromStdString(item));
  }
  list->setCurrentIndex(-1);
}

void CTestBedDlg::OnPresetSelected() {
  if (ControlAs<QComboBox>(1041)->currentIndex() >= 0) Control(1042)->setEnabled(true);
}

void CTestBedDlg::OnGoPreset() {
  const int position = ControlAs<QComboBox>(1041)->currentIndex();
  if (position < 0) {
    ShowMessage(IMessageBoxes::Icon::None, kPresetFirstText);
    return;
  }
  sdk_->PtzCommand("gopreset", int16_t(position));
}

void CTestBedDlg::OnSetPreset() {
  auto* list = ControlAs<QComboBox>(1041);
  const int position = list->currentIndex();
  // Without a chosen item there is no preset number to store under.
  if (position < 0) {
    ShowMessage(IMessageBoxes::Icon::None, kPresetFirstText);
    return;
  }
  std::string name = Text(1042);
  if (name.empty()) name = list->currentText().toStdString();
  sdk_->SetPresetName(name, int16_t(position + 1));
}

void CTestBedDlg::OnProtocolChanged() {
  const bool push = ControlAs<QAbstractButton>(1062)->isChecked();
  for (QWidget* w : multicastGroup_) w->setEnabled(push);
}

void CTestBedDlg::OnPtzButton(int id, bool pressed) {
  for (const PtzButton& b : kPtzButtons) {
    if (b.controlId != id) continue;
    if (!pressed) {
      sdk_->PtzCommand(b.releaseWord, 0);
      return;
    }
    const int combo = b.speed == SpeedSource::Tilt  ? 1038
                      : b.speed == SpeedSource::Pan ? 1039
                                                    : 1040;
    sdk_->PtzCommand(b.pressWord, Speed(combo));
    return;
  }
}

bool CTestBedDlg::eventFilter(QObject* watched, QEvent* event) {
  // The direction buttons are watched before their messages are handled; the messages then go
  // on as usual.
  const QEvent::Type type = event->type();
  if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
      type == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (mouse->button() == Qt::LeftButton && widget && widget->isEnabled()) {
      const int id = widget->property("controlId").toInt();
      OnPtzButton(id, type != QEvent::MouseButtonRelease);
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CTestBedDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(closeAction_);
  menu.addSeparator();
  menu.addAction(aboutAction_);
  menu.exec(event->globalPos());
}

void CTestBedDlg::OnAbout() {
  CAboutDlg about(this);
  services_.modal->Exec(about);
}

void CTestBedDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (!sdk_ || initialClient_.isEmpty()) return;
  // The control keeps its top-left corner and follows the client area's growth.
  const QSize delta = size() - initialClient_;
  sdk_->resize(std::max(0, initialControlRect_.width() + delta.width()),
               std::max(0, initialControlRect_.height() + delta.height()));
}

void CTestBedDlg::OnConnectionStateChanged(int16_t state) {
  ControlAs<QPushButton>(1001)->setText(ConnectButtonText(state));
}

void CTestBedDlg::OnRecordStatus(int32_t status) {
  if (const auto text = RecordStatusText(status)) ControlAs<QLabel>(1089)->setText(*text);
}

void CTestBedDlg::OnFrameRate(int32_t rate) {
  ControlAs<QLineEdit>(1023)->setText(QString::asprintf("%d", rate));
}

void CTestBedDlg::OnDigitalIO(int32_t inputs, int32_t outputs) {
  ControlAs<QLineEdit>(1024)->setText(QString::fromStdString(DigitalInputsText(inputs)));
  ControlAs<QLineEdit>(1026)->setText(DigitalOutputText(outputs, 0));
  ControlAs<QLineEdit>(1027)->setText(DigitalOutputText(outputs, 1));
}

void CTestBedDlg::OnNewFrame(int32_t size, bool video, const VarRef& data) {
  ControlAs<QLineEdit>(1028)->setText(video ? QString::asprintf("%d", size) : "Video Loss");
  if (data.target) {
    lastFrame_ = *data.target;
    lastFrameSize_ = size;
  }
}

}  // namespace vsp::testbed
