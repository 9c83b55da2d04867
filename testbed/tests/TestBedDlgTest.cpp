// The test bed dialog driven as a person would, with a control that records every dispatch call
// the dialog makes: defaults, the order of the property sets on Connect, the field rules, the
// immediate updates, pan/tilt/zoom, presets, recording, snapshots, saved frames, CGI commands,
// audio post, the reactions to events, resizing, the about box and the program's start.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <sstream>

#include "converter/testgen/Tools.h"
#include "testbed/core/ControlMembers.h"
#include "testbed/core/DialogRules.h"
#include "testbed/dialog/IpAddressCtrl.h"
#include "testbed/dialog/TestBedApp.h"
#include "testbed/dialog/TestBedDlg.h"
#include "testbed/tests/PrintDispatch.h"
#include "testbed/tests/QtTestSupport.h"

namespace vsp::testbed {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using converter::testgen::TempDir;

class DialogTest : public ::testing::Test {
 public:
  void SetUp() override {
    settings = std::make_unique<QSettings>(QString::fromStdString((dir / "settings.ini").string()),
                                           QSettings::IniFormat);
    now = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5));
    Open();
  }
  void TearDown() override { dlg.reset(); }

  // A new dialog on a new recording control, pointed at the loopback address.
  void Open() {
    dlg.reset();
    messages.shown.clear();
    auto c = std::make_unique<RecordingControl>();
    control = c.get();
    control->values[member::kTitleText] = "Stand-in title";
    control->values[member::kConnectionState] = int16_t(kStateDisconnected);
    control->values[member::kFrameCodec] = int16_t(kFrameJpeg);
    TestBedServices s;
    s.messages = &messages;
    s.folders = &folders;
    s.modal = &modal;
    s.settings = settings.get();
    s.clock = [this] { return now; };
    s.frameFolder = dir.path();
    dlg = std::make_unique<CTestBedDlg>(std::move(c), s);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    Ip(1057)->setAddress({127, 0, 0, 1});
    control->Clear();
  }

  QLineEdit* Edit(int id) { return Widget<QLineEdit>(id); }
  QAbstractButton* Button(int id) { return Widget<QAbstractButton>(id); }
  QComboBox* Combo(int id) { return Widget<QComboBox>(id); }
  CIpAddressCtrl* Ip(int id) { return Widget<CIpAddressCtrl>(id); }
  std::string Text(int id) {
    QWidget* w = dlg->Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
    return "?";
  }
  template <class T>
  T* Widget(int id) {
    T* w = dlg->ControlAs<T>(id);
    EXPECT_NE(w, nullptr) << "control " << id;
    return w;
  }
  // A click as the user makes it (buttons, check boxes, radios).
  void Click(int id) { Button(id)->click(); }
  // Replaces a field's text by typing, as the user does (each key is an edit).
  void Type(QLineEdit* e, const QString& text) {
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    QTest::keyClicks(e, text);
  }
  std::vector<std::string> Items(int id) {
    std::vector<std::string> items;
    for (int i = 0; i < Combo(id)->count(); ++i)
      items.push_back(Combo(id)->itemText(i).toStdString());
    return items;
  }
  std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const auto& m : messages.shown) texts.push_back(m.text);
    return texts;
  }

  TempDir dir;
  std::unique_ptr<QSettings> settings;
  QDateTime now;
  RecordingMessages messages;
  FixedFolderBrowser folders;
  RecordingModal modal;
  RecordingControl* control = nullptr;
  std::unique_ptr<CTestBedDlg> dlg;
};

// --- opening ------------------------------------------------------------------------------

TEST_F(DialogTest, DefaultsWhenTheDialogOpens) {
  // A fresh dialog, as the user first sees it (the fixture's loopback address not yet set).
  dlg.reset();
  auto c = std::make_unique<RecordingControl>();
  RecordingControl* fresh = c.get();
  fresh->values[member::kTitleText] = "Stand-in title";
  TestBedServices s;
  s.messages = &messages;
  s.settings = settings.get();
  dlg = std::make_unique<CTestBedDlg>(std::move(c), s);

  EXPECT_EQ(fresh->calls, std::vector<Call>{Get(member::kTitleText)}) << Describe(fresh->calls);
  EXPECT_TRUE(fresh->advised());
  EXPECT_EQ(dlg->windowTitle().toStdString(), "Stand-in title");
  EXPECT_EQ(FormatAddress(Ip(1057)->address()), "192.168.127.100");
  EXPECT_EQ(FormatAddress(Ip(1069)->address()), "239.127.0.100");
  EXPECT_EQ(FormatAddress(Ip(1072)->address()), "239.127.0.100");
  EXPECT_EQ(FormatAddress(Ip(1073)->address()), "192.168.127.200");

  const struct {
    int id;
    const char* text;
  } texts[] = {
      {1005, "admin"},
      {1006, "58205820"},
      {1007, "80"},
      {1070, "1"},
      {1071, "1"},
      {1008, "5556"},
      {1009, "5558"},
      {1016, ""},
      {1017, ""},
      {1019, ""},
      {1043, ""},
      {1081, ""},
      {1082, ""},
      {1083, ""},
      {1038, "8"},
      {1039, "8"},
      {1040, "8"},
      {1001, "Connect"},
      {1021, "Start Record"},
      {1088, "Start AudioPost"},
      {1022, "Save SnapShot"},
      {1049, "Save New Frame"},
      {1035, "Get Preset Name"},
      {1036, "Go Preset"},
      {1037, "Set Preset"},
      {1044, "Post"},
      {1045, "Get"},
      {1052, "Frame Size\xEF\xBC\x9A"},
      {1046, "Show Return"},
  };
  for (const auto& t : texts) EXPECT_EQ(Text(t.id), t.text) << "control " << t.id;

  const struct {
    int id;
    bool checked;
  } checks[] = {
      {1058, true},  {1059, false}, {1060, false}, {1061, false}, {1062, false}, {1064, true},
      {1065, false}, {1066, false}, {1067, false}, {1068, false}, {1080, true},  {1010, false},
      {1012, false}, {1014, false}, {1015, true},  {1025, true},  {1013, false}, {1046, false},
      {1052, false}, {1084, true},  {1085, false}, {1086, false}, {1087, false},
  };
  for (const auto& c : checks) EXPECT_EQ(Button(c.id)->isChecked(), c.checked) << c.id;

  EXPECT_EQ(Items(1020), (std::vector<std::string>{"PES", "AVI"}));
  std::vector<std::string> speeds;
  for (int i = 0; i <= 16; ++i) speeds.push_back(std::to_string(i));
  for (int id : {1038, 1039, 1040}) EXPECT_EQ(Items(id), speeds) << id;
  EXPECT_EQ(Combo(1041)->count(), 0);
  EXPECT_FALSE(dlg->Control(1042)->isEnabled());
  EXPECT_FALSE(dlg->Control(1049)->isEnabled());
  for (int id : {1069, 1072, 1073, 1008, 1009}) {
    EXPECT_FALSE(dlg->Control(id)->isEnabled()) << "multicast field " << id;
  }
  // The control sits where the template puts it.
  EXPECT_EQ(dlg->Control(1002)->geometry(), dlg->MapDialogRect({7, 7, 300, 249}));
}

TEST_F(DialogTest, ThePasswordItStartsWithIsASetting) {
  EXPECT_EQ(Text(1006), "58205820");
  EXPECT_EQ(Edit(1006)->echoMode(), QLineEdit::Password);
  settings->setValue(kPasswordSetting, "s3cret");
  Open();
  EXPECT_EQ(Text(1006), "s3cret");
  Click(1001);
  EXPECT_NE(
      std::find(control->calls.begin(), control->calls.end(), Put(member::kPassword, "s3cret")),
      control->calls.end());
}

TEST_F(DialogTest, ATitleTheControlCannotGiveKeepsTheProgramsName) {
  dlg.reset();
  auto c = std::make_unique<RecordingControl>();  // no TitleText
  dlg = std::make_unique<CTestBedDlg>(
      std::move(c), TestBedServices{&messages, nullptr, nullptr, settings.get(), {}, "."});
  EXPECT_EQ(dlg->windowTitle().toStdString(), "ombtestbed");
  EXPECT_TRUE(messages.shown.empty());
}

// --- Connect ------------------------------------------------------------------------------

// What Connect sends with the defaults and the loopback address, in order.
std::vector<Call> DefaultConnectCalls() {
  using namespace member;
  return {
      Get(kConnectionState),
      Put(kHttpPort, int32_t(80)),
      Put(kServerIP, "127.0.0.1"),
      Put(kUserName, "admin"),
      Put(kPassword, "58205820"),
      Put(kProtocol, int16_t(kProtocolUdp)),
      Put(kMediaType, int16_t(kMediaAV)),
      Put(kCodecType, int32_t(kCodecH264)),
      Put(kChannelID, int32_t(1)),
      Put(kStreamID, int32_t(1)),
      Put(kDeInterlace, false),
      Put(kDecodeAV, true),
      Put(kForceGDI, false),
      Put(kUnnamed71, int32_t(255)),
      Put(kOnvifMediaServiceUri, ""),
      Put(kOnvifProfileToken, ""),
      Put(kOnvifStreamUri, ""),
      Put(kUserAuthDialog, true),
      Method(kConnect),
  };
}

void Replace(std::vector<Call>& calls, const Call& with) {
  for (Call& c : calls) {
    if (c.id == with.id && c.kind == with.kind) c = with;
  }
}

TEST_F(DialogTest, ConnectSetsThePropertiesInOrder) {
  using namespace member;
  const struct {
    const char* what;
    std::function<void(DialogTest&)> setup;
    std::vector<Call> changed;          // calls that differ from the defaults
    std::vector<DispId> absent;         // puts left out
    std::vector<Call> first;            // calls after the state query, before the puts
    std::map<int, std::string> fields;  // fields shown afterwards
  } cases[] = {
      {"defaults", [](DialogTest&) {}, {}, {}, {}, {}},
      {"HttpPort 0",
       [](DialogTest& t) { t.Edit(1007)->setText("0"); },
       {Put(kHttpPort, int32_t(80))},
       {},
       {},
       {{1007, "0"}}},
      {"HttpPort abc",
       [](DialogTest& t) { t.Edit(1007)->setText("abc"); },
       {Put(kHttpPort, int32_t(80))},
       {},
       {},
       {}},
      {"HttpPort -8080",
       [](DialogTest& t) { t.Edit(1007)->setText("-8080"); },
       {Put(kHttpPort, int32_t(80))},
       {},
       {},
       {}},
      {"HttpPort 8080",
       [](DialogTest& t) { t.Edit(1007)->setText("8080"); },
       {Put(kHttpPort, int32_t(8080))},
       {},
       {},
       {}},
      {"Channel ID -5",
       [](DialogTest& t) { t.Edit(1070)->setText("-5"); },
       {Put(kChannelID, int32_t(1))},
       {},
       {},
       {{1070, "1"}, {1071, "1"}}},
      {"Stream ID -1, Channel ID 7",
       [](DialogTest& t) {
         t.Edit(1071)->setText("-1");
         t.Edit(1070)->setText("7");
       },
       {Put(kChannelID, int32_t(7)), Put(kStreamID, int32_t(1))},
       {},
       {},
       {{1070, "7"}, {1071, "1"}}},
      {"Channel ID abc",
       [](DialogTest& t) { t.Edit(1070)->setText("abc"); },
       {Put(kChannelID, int32_t(1))},
       {},
       {},
       {{1070, "1"}}},
      {"Channel ID 0 stays 0",
       [](DialogTest& t) { t.Edit(1070)->setText("0"); },
       {Put(kChannelID, int32_t(0))},
       {},
       {},
       {{1070, "0"}}},
      {"TCP, Video, MJPEG, options and ONVIF texts",
       [](DialogTest& t) {
         t.Click(1059);
         t.Click(1065);
         t.Click(1068);
         t.Click(1012);
         t.Click(1015);
         t.Click(1014);
         t.Click(1025);
         t.Edit(1005)->setText("viewer");
         t.Edit(1006)->setText("pw");
         t.Edit(1081)->setText("http://127.0.0.1/onvif/media");
         t.Edit(1082)->setText("profile_1");
         t.Edit(1083)->setText("rtsp://127.0.0.1/stream1");
       },
       {Put(kProtocol, int16_t(kProtocolTcp)), Put(kMediaType, int16_t(kMediaVideo)),
        Put(kCodecType, int32_t(kCodecMjpeg)), Put(kDeInterlace, true), Put(kDecodeAV, false),
        Put(kForceGDI, true), Put(kUserAuthDialog, false), Put(kUserName, "viewer"),
        Put(kPassword, "pw"), Put(kOnvifMediaServiceUri, "http://127.0.0.1/onvif/media"),
        Put(kOnvifProfileToken, "profile_1"), Put(kOnvifStreamUri, "rtsp://127.0.0.1/stream1")},
       {},
       {},
       {}},
      {"HTTP, Audio, MPEG4",
       [](DialogTest& t) {
         t.Click(1060);
         t.Click(1066);
         t.Click(1067);
       },
       {Put(kProtocol, int16_t(kProtocolHttp)), Put(kMediaType, int16_t(kMediaAudio)),
        Put(kCodecType, int32_t(kCodecMpeg4))},
       {},
       {},
       {}},
      {"no codec radio checked",
       [](DialogTest& t) {
         auto* h264 = t.Button(1080);
         h264->setAutoExclusive(false);
         h264->group()->setExclusive(false);
         h264->setChecked(false);
       },
       {},
       {kCodecType},
       {},
       {}},
      {"Multicast",
       [](DialogTest& t) { t.Click(1061); },
       {Put(kProtocol, int16_t(kProtocolMulticast))},
       {},
       {},
       {}},
      {"Continuous Multicast Push",
       [](DialogTest& t) {
         t.Click(1062);
         t.Ip(1069)->setAddress({239, 1, 2, 3});
         t.Ip(1072)->setAddress({239, 1, 2, 4});
         t.Ip(1073)->setAddress({127, 0, 0, 1});
         t.Edit(1008)->setText("6000");
         t.Edit(1009)->setText("x");
       },
       {Put(kProtocol, int16_t(kProtocolContinuousMulticastPush))},
       {},
       {Put(kMulticastInterface, "127.0.0.1"),
        Method(kSetMulticast, {"239.1.2.3", int32_t(6000), "239.1.2.4", int32_t(0)})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    c.setup(*this);
    control->Clear();
    Click(1001);
    std::vector<Call> expected = DefaultConnectCalls();
    for (const Call& call : c.changed) Replace(expected, call);
    for (DispId id : c.absent) {
      std::erase_if(expected, [id](const Call& call) { return call.id == id; });
    }
    expected.insert(expected.begin() + 1, c.first.begin(), c.first.end());
    EXPECT_EQ(control->calls, expected)
        << "sent:" << Describe(control->calls) << "\nexpected:" << Describe(expected);
    for (const auto& [id, text] : c.fields) EXPECT_EQ(Text(id), text) << "field " << id;
  }
}

TEST_F(DialogTest, ConnectWhileConnectedOrConnectingDisconnects) {
  for (int16_t state = 0; state <= 6; ++state) {
    SCOPED_TRACE("state " + std::to_string(state));
    Open();
    control->values[member::kConnectionState] = state;
    Click(1001);
    if (state == 0 || state == 1) {
      EXPECT_EQ(control->calls,
                (std::vector<Call>{Get(member::kConnectionState), Method(member::kDisconnect)}));
    } else {
      ASSERT_FALSE(control->calls.empty());
      EXPECT_EQ(control->calls.back(), Method(member::kConnect));
    }
  }
}

// --- changes handed over at once -----------------------------------------------------------

TEST_F(DialogTest, ImmediateUpdates) {
  using namespace member;
  const struct {
    const char* what;
    std::function<void(DialogTest&)> act;
    std::vector<Call> calls;
  } cases[] = {
      {"Username",
       [](DialogTest& t) { t.Type(t.Edit(1005), "op"); },
       {Put(kUserName, ""), Put(kUserName, "o"), Put(kUserName, "op")}},
      {"Password",
       [](DialogTest& t) { t.Type(t.Edit(1006), "k"); },
       {Put(kPassword, ""), Put(kPassword, "k")}},
      {"HttpPort 0",
       [](DialogTest& t) { t.Type(t.Edit(1007), "0"); },
       {Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(80))}},
      {"HttpPort abc",
       [](DialogTest& t) { t.Type(t.Edit(1007), "ab"); },
       {Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(80))}},
      {"HttpPort 81",
       [](DialogTest& t) { t.Type(t.Edit(1007), "81"); },
       {Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(8)), Put(kHttpPort, int32_t(81))}},
      {"a field of Server IP",
       [](DialogTest& t) { t.Type(t.Ip(1057)->field(3), "2"); },
       {Put(kServerIP, "127.0.0.0"), Put(kServerIP, "127.0.0.2")}},
      {"Server IP field above 255",
       [](DialogTest& t) { t.Type(t.Ip(1057)->field(2), "300"); },
       {Put(kServerIP, "127.0.0.1"), Put(kServerIP, "127.0.3.1"), Put(kServerIP, "127.0.30.1"),
        Put(kServerIP, "127.0.255.1")}},
      {"Motion Edit Mode", [](DialogTest& t) { t.Click(1010); }, {Put(kMotionEditMode, true)}},
      {"Talk Button", [](DialogTest& t) { t.Click(1013); }, {Put(kTalkButton, true)}},
      {"ForceGDI", [](DialogTest& t) { t.Click(1014); }, {Put(kForceGDI, true)}},
      {"DecodeAV off", [](DialogTest& t) { t.Click(1015); }, {Put(kDecodeAV, false)}},
      {"DeInterlace", [](DialogTest& t) { t.Click(1012); }, {Put(kDeInterlace, true)}},
      {"UserAuth Dlg waits for Connect", [](DialogTest& t) { t.Click(1025); }, {}},
      {"Frame Size on", [](DialogTest& t) { t.Click(1052); }, {Put(kFrameNotify, true)}},
      {"Frame Size on and off",
       [](DialogTest& t) {
         t.Click(1052);
         t.Click(1052);
       },
       {Put(kFrameNotify, true), Put(kFrameNotify, false)}},
      {"Rotate 90, 270, None, 180",
       [](DialogTest& t) {
         t.Click(1085);
         t.Click(1087);
         t.Click(1084);
         t.Click(1086);
       },
       {Method(kRotate, {int32_t(90)}), Method(kRotate, {int32_t(270)}),
        Method(kRotate, {int32_t(0)}), Method(kRotate, {int32_t(180)})}},
      {"Protocol radios alone send nothing", [](DialogTest& t) { t.Click(1062); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    c.act(*this);
    EXPECT_EQ(control->calls, c.calls) << "sent:" << Describe(control->calls);
  }
  Open();
  Click(1052);
  EXPECT_TRUE(dlg->Control(1049)->isEnabled());
  Click(1052);
  EXPECT_FALSE(dlg->Control(1049)->isEnabled());
}

TEST_F(DialogTest, OnlyContinuousMulticastPushEnablesTheMulticastGroup) {
  for (int radio : {1062, 1058, 1061, 1062, 1059, 1060}) {
    Click(radio);
    for (int id : {1069, 1072, 1073, 1008, 1009}) {
      EXPECT_EQ(dlg->Control(id)->isEnabled(), radio == 1062)
          << "radio " << radio << " field " << id;
    }
  }
}

// --- pan, tilt, zoom ----------------------------------------------------------------------

TEST_F(DialogTest, DirectionButtonsSendWhilePressedAndStopWhenReleased) {
  Combo(1038)->setCurrentText("3");
  Combo(1039)->setCurrentText("12");
  // Zoom Speed stays at its default "8".
  const struct {
    int id;
    const char* press;
    int16_t speed;
    const char* release;
  } cases[] = {
      {1034, "zout", 8, "zstop"}, {1033, "zin", 8, "zstop"},   {1029, "up", 3, "tstop"},
      {1032, "down", 3, "tstop"}, {1030, "left", 12, "pstop"}, {1031, "right", 12, "pstop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press);
    control->Clear();
    QWidget* b = dlg->Control(c.id);
    QTest::mousePress(b, Qt::LeftButton);
    EXPECT_EQ(control->calls, (std::vector<Call>{Method(member::kPtzCommand, {c.press, c.speed})}));
    QTest::mouseRelease(b, Qt::LeftButton);
    EXPECT_EQ(control->calls,
              (std::vector<Call>{Method(member::kPtzCommand, {c.press, c.speed}),
                                 Method(member::kPtzCommand, {c.release, int16_t(0)})}))
        << Describe(control->calls);
    // The button still works as a button: it went down and came up.
    EXPECT_FALSE(Button(c.id)->isDown());
  }
  // Other mouse buttons and the keyboard move nothing.
  control->Clear();
  QTest::mouseClick(dlg->Control(1034), Qt::RightButton);
  Button(1034)->click();
  EXPECT_TRUE(control->calls.empty()) << Describe(control->calls);
}

// --- presets -------------------------------------------------------------------------------

TEST_F(DialogTest, PresetsAreListedAndNumbered) {
  using member::kPtzCommand;
  using member::kSetPresetName;
  control->results[member::kGetPresetNames] = DispResult::Value("Home#Gate##");

  // Before the list is fetched there is no preset to go to or store.
  Click(1036);
  Click(1037);
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Please GetPresetName First !!",
                                                      "Please GetPresetName First !!"}));
  EXPECT_EQ(messages.shown[0].caption, "");
  EXPECT_TRUE(control->calls.empty()) << Describe(control->calls);

  Click(1035);
  EXPECT_EQ(Items(1041), (std::vector<std::string>{"Home", "Gate", "3"}));
  EXPECT_EQ(Combo(1041)->currentIndex(), -1);
  EXPECT_FALSE(dlg->Control(1042)->isEnabled());

  messages.shown.clear();
  control->Clear();
  Combo(1041)->setCurrentIndex(0);
  EXPECT_TRUE(dlg->Control(1042)->isEnabled());
  Click(1036);
  Click(1037);
  Edit(1042)->setText("Front door");
  Click(1037);
  Combo(1041)->setCurrentIndex(2);
  Edit(1042)->clear();
  Click(1036);
  Click(1037);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(control->calls, (std::vector<Call>{Method(kPtzCommand, {"gopreset", int16_t(0)}),
                                               Method(kSetPresetName, {"Home", int16_t(1)}),
                                               Method(kSetPresetName, {"Front door", int16_t(1)}),
                                               Method(kPtzCommand, {"gopreset", int16_t(2)}),
                                               Method(kSetPresetName, {"3", int16_t(3)})}))
      << Describe(control->calls);

  // Fetching again empties the list first.
  control->results[member::kGetPresetNames] = DispResult::Value("A#");
  Click(1035);
  EXPECT_EQ(Items(1041), std::vector<std::string>{"A"});
}

// --- reactions to events --------------------------------------------------------------------

TEST_F(DialogTest, EventsUpdateTheFields) {
  using namespace event;
  const struct {
    const char* what;
    DispId id;
    std::vector<DispValue> args;
    int field;
    const char* text;  // the field's text afterwards
  } cases[] = {
      {"connecting", kConnectionStateChanged, {int16_t(0)}, 1001, "Stop"},
      {"disconnected", kConnectionStateChanged, {int16_t(2)}, 1001, "Connect"},
      {"connected", kConnectionStateChanged, {int16_t(1)}, 1001, "Stop"},
      {"failed", kConnectionStateChanged, {int16_t(3)}, 1001, "Connect"},
      {"state 6", kConnectionStateChanged, {int16_t(6)}, 1001, "Stop"},
      {"lost, sent as a 32-bit value", kConnectionStateChanged, {int32_t(4)}, 1001, "Connect"},
      {"refused", kConnectionStateChanged, {int16_t(5)}, 1001, "Connect"},
      {"a state that is no number", kConnectionStateChanged, {"up"}, 1001, "Connect"},
      {"recording", kRecordStatus, {int32_t(1)}, 1089, "Recording"},
      {"status 2 leaves the text", kRecordStatus, {int32_t(2)}, 1089, "Recording"},
      {"start", kRecordStatus, {int32_t(3)}, 1089, "Start"},
      {"status 0 leaves the text", kRecordStatus, {int32_t(0)}, 1089, "Start"},
      {"stop", kRecordStatus, {int32_t(4)}, 1089, "Stop"},
      {"path invalid", kRecordStatus, {int32_t(5)}, 1089, "Path Invalid"},
      {"creation failed", kRecordStatus, {int32_t(6)}, 1089, "File Creation Failed"},
      {"write failed", kRecordStatus, {int32_t(7)}, 1089, "File Written Failed"},
      {"status 8 leaves the text", kRecordStatus, {int32_t(8)}, 1089, "File Written Failed"},
      {"frame rate", kFrameRate, {int32_t(25)}, 1023, "25"},
      {"frame rate without its argument", kFrameRate, {}, 1023, "25"},
      {"digital inputs", kDigitalIO, {int32_t(0xA5), int32_t(1)}, 1024, "10100101"},
      {"DO1 closed", kDigitalIO, {int32_t(0xA5), int32_t(1)}, 1026, "Close"},
      {"DO2 open", kDigitalIO, {int32_t(0xA5), int32_t(1)}, 1027, "Open"},
      {"DO2 closed", kDigitalIO, {int32_t(0), int32_t(2)}, 1027, "Close"},
      {"digital I/O with one argument", kDigitalIO, {int32_t(0xFF)}, 1024, "00000000"},
      {"frame size", kNewFrame, {int32_t(0), int32_t(4321), true, VarRef{}}, 1028, "4321"},
      {"video loss", kNewFrame, {int32_t(0), int32_t(4321), false, VarRef{}}, 1028, "Video Loss"},
      {"frame with data",
       kNewFrame,
       {int32_t(0), int32_t(3), true, DispValue::RefTo(Bytes{1, 2, 3})},
       1028,
       "3"},
      {"event 4 is ignored", kUnnamed4, {int16_t(1), int16_t(2)}, 1028, "3"},
      {"event 22 is ignored",
       kUnnamed22,
       {int32_t(1), int32_t(2), DispValue::RefTo("x")},
       1028,
       "3"},
      {"event 23 is ignored", kUnnamed23, {int32_t(1), int32_t(2), int32_t(3)}, 1028, "3"},
      {"an unknown event", 99, {int32_t(1)}, 1028, "3"},
  };
  for (const auto& c : cases) {
    control->Fire(c.id, c.args);
    EXPECT_EQ(Text(c.field), c.text) << c.what;
  }
  EXPECT_TRUE(control->calls.empty()) << Describe(control->calls);
}

// --- recording, snapshots, frames ------------------------------------------------------------

TEST_F(DialogTest, RecordButtonStartsAndStops) {
  using namespace member;
  const struct {
    const char* fileType;
    const char* time;
    const char* length;
    int16_t type;
    int32_t seconds, mb;
  } cases[] = {
      {"PES", "", "", kFileTypePes, 0, 0},
      {"AVI", "60", "5", kFileTypeAvi, 60, 5},
      {"AVI", "abc", "-2", kFileTypeAvi, 0, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileType);
    Open();
    Edit(1016)->setText(QString::fromStdString(dir.path().string()));
    Edit(1017)->setText(c.time);
    Edit(1019)->setText(c.length);
    Combo(1020)->setCurrentText(c.fileType);
    const std::vector<Call> props = {Put(kRecordFilePath, dir.path().string()),
                                     Put(kRecordFileTime, c.seconds), Put(kRecordFileLength, c.mb)};
    Click(1021);
    EXPECT_EQ(Text(1021), "Stop Record");
    std::vector<Call> expected = props;
    expected.push_back(Method(kStartRecord, {c.type}));
    EXPECT_EQ(control->calls, expected) << Describe(control->calls);
    control->Clear();
    Click(1021);
    EXPECT_EQ(Text(1021), "Start Record");
    expected = props;
    expected.push_back(Method(kStopRecord, {c.type}));
    EXPECT_EQ(control->calls, expected) << Describe(control->calls);
  }
}

TEST_F(DialogTest, FolderBrowserAndSnapshotName) {
  folders.answer = QString("/chosen/folder");
  Click(1018);
  EXPECT_EQ(Text(1016), "/chosen/folder");
  EXPECT_EQ(folders.titles, std::vector<std::string>{"Select Saved File Path"});
  folders.answer.reset();
  Click(1018);
  EXPECT_EQ(Text(1016), "/chosen/folder");

  control->Clear();
  Click(1022);
  now = QDateTime(QDate(2024, 11, 30), QTime(23, 59, 58));
  Click(1022);
  EXPECT_EQ(control->calls,
            (std::vector<Call>{
                Method(member::kSaveSnapshot, {"/chosen/folder", "202412_345", true}),
                Method(member::kSaveSnapshot, {"/chosen/folder", "20241130_235958", true})}))
      << Describe(control->calls);
}

TEST_F(DialogTest, SaveNewFrameWritesTheLastFrame) {
  const Bytes jpeg = {0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9};
  const struct {
    const char* what;
    std::vector<std::vector<DispValue>> frames;  // NewFrame arguments, in order
    int16_t codec;
    const char* file;  // nullptr: nothing written
    Bytes content;
  } cases[] = {
      {"no frame yet", {}, kFrameJpeg, nullptr, {}},
      {"a JPEG frame",
       {{int32_t(0), int32_t(8), true, DispValue::RefTo(jpeg)}},
       kFrameJpeg,
       "202412_345.jpg",
       jpeg},
      {"an MPEG-4 frame",
       {{int32_t(0), int32_t(8), true, DispValue::RefTo(jpeg)}},
       kFrameMpeg4,
       "202412_345.mpg4",
       jpeg},
      {"another codec", {{int32_t(0), int32_t(8), true, DispValue::RefTo(jpeg)}}, 4, nullptr, {}},
      {"the first size bytes",
       {{int32_t(0), int32_t(3), true, DispValue::RefTo(jpeg)}},
       kFrameJpeg,
       "202412_345.jpg",
       Bytes(jpeg.begin(), jpeg.begin() + 3)},
      {"a size beyond the frame's end",
       {{int32_t(0), int32_t(100000), true, DispValue::RefTo(jpeg)}},
       kFrameJpeg,
       "202412_345.jpg",
       jpeg},
      {"a negative size",
       {{int32_t(0), int32_t(-5), true, DispValue::RefTo(jpeg)}},
       kFrameJpeg,
       nullptr,
       {}},
      {"data that is no byte array",
       {{int32_t(0), int32_t(5), true, DispValue::RefTo("hello")}},
       kFrameJpeg,
       nullptr,
       {}},
      {"a later event without data keeps the frame",
       {{int32_t(0), int32_t(8), true, DispValue::RefTo(jpeg)},
        {int32_t(0), int32_t(2), false, VarRef{}}},
       kFrameJpeg,
       "202412_345.jpg",
       jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename() != "settings.ini") fs::remove(entry.path());
    }
    control->values[member::kFrameCodec] = c.codec;
    Click(1052);
    for (const auto& args : c.frames) control->Fire(event::kNewFrame, args);
    Click(1049);
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename() != "settings.ini") written.push_back(entry.path().filename());
    }
    if (!c.file) {
      EXPECT_TRUE(written.empty()) << written.front();
      continue;
    }
    ASSERT_EQ(written, std::vector<std::string>{c.file});
    EXPECT_EQ(converter::testgen::ReadFile(dir / c.file), c.content);
  }
  // Twice in the same second: the first file is kept.
  Click(1049);
  EXPECT_TRUE(fs::exists(dir / "202412_345_2.jpg"));
  EXPECT_EQ(converter::testgen::ReadFile(dir / "202412_345.jpg"), jpeg);
  EXPECT_TRUE(messages.shown.empty());
}

// --- CGI commands and audio post -------------------------------------------------------------

TEST_F(DialogTest, HttpCommandsAndWhatTheyShow) {
  using namespace member;
  const struct {
    const char* what;
    int button;
    bool showReturn;
    DispResult result;
    bool flagSent;
    IMessageBoxes::Icon icon;
    const char* message;
  } cases[] = {
      {"Post", 1044, false, DispResult::Value(""), false, IMessageBoxes::Icon::None,
       "Command sent successfully"},
      {"Post, Show Return", 1044, true, DispResult::Value("OK: value=3"), true,
       IMessageBoxes::Icon::None, "OK: value=3"},
      {"Post, Show Return, empty reply", 1044, true, DispResult::Value(""), true,
       IMessageBoxes::Icon::None, "Command sent successfully"},
      {"Get", 1045, false, DispResult::Value("reply"), true, IMessageBoxes::Icon::None,
       "Command sent successfully"},
      {"Get, Show Return", 1045, true, DispResult::Value("reply"), true, IMessageBoxes::Icon::None,
       "reply"},
      {"Get that failed", 1045, true, DispResult::Raise("The server answered HTTP 401."), true,
       IMessageBoxes::Icon::Error, "The server answered HTTP 401."},
      {"Post that failed", 1044, false, DispResult::Raise("No reply from 127.0.0.1:80."), false,
       IMessageBoxes::Icon::Error, "No reply from 127.0.0.1:80."},
      {"a control without the member", 1045, false, DispResult::Fail(DispStatus::MemberNotFound),
       true, IMessageBoxes::Icon::Error,
       "The command was not sent: the control has no such member."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    Edit(1043)->setText("/cgi-bin/admin/param.cgi?action=list");
    Edit(1005)->setText("root");
    Edit(1006)->setText("pass");
    Edit(1007)->setText("abc");
    if (c.showReturn) Click(1046);
    control->results[kHttpCommand] = c.result;
    Click(c.button);
    const char* verb = c.button == 1044 ? "POST" : "GET";
    EXPECT_EQ(
        control->calls,
        (std::vector<Call>{
            Put(kServerIP, "127.0.0.1"), Put(kUserName, "root"), Put(kPassword, "pass"),
            Put(kHttpPort, int32_t(80)),
            Method(kHttpCommand, {verb, "", "/cgi-bin/admin/param.cgi?action=list", c.flagSent})}))
        << Describe(control->calls);
    ASSERT_EQ(MessageTexts().size(), 1u) << ::testing::PrintToString(MessageTexts());
    EXPECT_EQ(messages.shown[0].icon, c.icon);
    EXPECT_EQ(messages.shown[0].text, c.message);
    EXPECT_EQ(messages.shown[0].caption, "");
  }
}

TEST_F(DialogTest, AudioPostTurnsOnAndOff) {
  using namespace member;
  Edit(1007)->setText("8081");
  Click(1088);
  EXPECT_EQ(Text(1088), "Stop AudioPost");
  Click(1088);
  EXPECT_EQ(Text(1088), "Start AudioPost");
  const std::vector<Call> expected = {
      Put(kHttpPort, int32_t(8081)), Put(kServerIP, "127.0.0.1"), Method(kAudioPost, {true}),
      Put(kHttpPort, int32_t(8081)), Put(kServerIP, "127.0.0.1"), Method(kAudioPost, {false}),
  };
  EXPECT_EQ(control->calls, expected) << Describe(control->calls);
}

// --- failures the control reports -------------------------------------------------------------

TEST_F(DialogTest, ExceptionsOfTheControlAreShown) {
  control->results[member::kSaveSnapshot] = DispResult::Raise("Path Invalid: \"/nowhere\"");
  control->results[member::kRotate] = DispResult::Fail(DispStatus::TypeMismatch);
  Click(1022);
  Click(1085);  // refused without an explanation: only logged
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Path Invalid: \"/nowhere\""});
  EXPECT_EQ(messages.shown[0].icon, IMessageBoxes::Icon::Error);
}

// --- window ----------------------------------------------------------------------------------

TEST_F(DialogTest, TheControlFollowsTheDialogsSize) {
  const QRect start = dlg->Control(1002)->geometry();
  const QSize client = dlg->size();
  const struct { int dw, dh; } steps[] = {{100, 50}, {-40, 120}, {0, 0}, {-200, -100}};
  for (const auto& s : steps) {
    dlg->resize(client + QSize(s.dw, s.dh));
    QApplication::processEvents();
    const QRect now = dlg->Control(1002)->geometry();
    EXPECT_EQ(now.topLeft(), start.topLeft());
    EXPECT_EQ(now.size(), start.size() + QSize(s.dw, s.dh)) << s.dw << "," << s.dh;
    // The control's own window fills the hosting window.
    EXPECT_EQ(control->size(), now.size());
  }
}

TEST_F(DialogTest, AboutBoxFromTheWindowMenu) {
  ASSERT_NE(dlg->aboutAction(), nullptr);
  EXPECT_EQ(dlg->aboutAction()->text().toStdString(), "About ombtestbed(&A)...");
  EXPECT_EQ(dlg->aboutAction()->data().toInt(), 0x10);
  dlg->aboutAction()->trigger();
  ASSERT_EQ(modal.shown.size(), 1u);
  EXPECT_EQ(modal.shown[0].title, "About TestBed");
  EXPECT_EQ(modal.shown[0].labels, std::vector<std::string>{"ombtestbed Version 1.0"});
  EXPECT_EQ(modal.shown[0].buttons, std::vector<std::string>{"OK"});
}

TEST_F(DialogTest, Screenshot) {
  control->Fire(event::kConnectionStateChanged, {int16_t(1)});
  control->Fire(event::kFrameRate, {int32_t(10)});
  control->Fire(event::kDigitalIO, {int32_t(0x21), int32_t(2)});
  control->Fire(event::kRecordStatus, {int32_t(1)});
  EXPECT_TRUE(SaveScreenshot(*dlg, "ombtestbed-dialog-recording-control.png"));
}

// --- the program's start ------------------------------------------------------------------------

TEST(TestBedAppTest, OptionsOfTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    const char* env;
    int quitAfter;  // -2: refused
    bool help;
  } cases[] = {
      {{}, nullptr, -1, false},
      {{"--quit-after", "1500"}, nullptr, 1500, false},
      {{"--quit-after=0"}, nullptr, 0, false},
      {{}, "250", 250, false},
      {{"--quit-after", "7"}, "250", 7, false},
      {{"--help"}, nullptr, -1, true},
      {{"--quit-after"}, nullptr, -2, false},
      {{"--quit-after", "-1"}, nullptr, -2, false},
      {{"--quit-after", "soon"}, nullptr, -2, false},
      {{"--quit-after="}, nullptr, -2, false},
      {{}, "later", -2, false},
      {{"--frobnicate"}, nullptr, -2, false},
      {{"192.168.1.1"}, nullptr, -2, false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto o = ParseTestBedOptions(c.args, c.env, &error);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    if (c.quitAfter == -2) {
      EXPECT_FALSE(o) << what;
      EXPECT_FALSE(error.empty()) << what;
      continue;
    }
    ASSERT_TRUE(o) << what << error;
    EXPECT_EQ(o->quitAfterMs, c.quitAfter) << what;
    EXPECT_EQ(o->help, c.help) << what;
  }
}

TEST(TestBedAppTest, WithoutTheControlTheDialogCannotOpen) {
  ControlRegistry registry;
  registry.Register("{another-control}", [] { return std::make_unique<RecordingControl>(); });
  std::ostringstream out, err;
  TestBedOptions options;
  options.quitAfterMs = 0;
  EXPECT_EQ(CTestBedApp::Run(registry, {}, options, out, err), 1);
  EXPECT_NE(err.str().find("is not installed"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
}

TEST(TestBedAppTest, RunsTheDialogUntilItCloses) {
  ControlRegistry registry;
  RecordingControl* made = nullptr;
  registry.Register(kOmbrixSdkClassId, [&made] {
    auto c = std::make_unique<RecordingControl>();
    made = c.get();
    return c;
  });
  TempDir dir;
  QSettings settings(QString::fromStdString((dir / "s.ini").string()), QSettings::IniFormat);
  TestBedServices services;
  services.settings = &settings;
  std::ostringstream out, err;
  TestBedOptions options;
  options.quitAfterMs = 200;
  EXPECT_EQ(CTestBedApp::Run(registry, services, options, out, err), 0);
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(out.str(), "ombtestbed: dialog shown\nombtestbed: closing after 200 ms\n");
}

}  // namespace
}  // namespace vsp::testbed
