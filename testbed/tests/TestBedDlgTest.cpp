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

// Fixture that holds one open dialog over a recording control. Open can be called again inside a
// test for a fresh dialog: the settings, the clock value and the temporary directory carry over,
// while the shown messages are cleared and the old control is gone with its dialog.
class DialogTest : public ::testing::Test {
 public:
  // The settings object has to exist before Open, which passes its raw pointer to the dialog. The
  // settings live in a file inside the temporary directory, so a test neither reads nor changes
  // what the user has stored.
  void SetUp() override {
    settings = std::make_unique<QSettings>(QString::fromStdString((dir / "settings.ini").string()),
                                           QSettings::IniFormat);
    // One-digit month, day, hour, minute and second are chosen on purpose: names built from the
    // clock carry no leading zeros, so this moment becomes "202412_345" in the snapshot and frame
    // tests.
    now = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5));
    Open();
  }
  // The dialog holds pointers to the messages, folders, modal and settings of this fixture, so it
  // goes first, while they are all still alive.
  void TearDown() override { dlg.reset(); }

  // A new dialog on a new recording control, pointed at the loopback address.
  void Open() {
    // The old dialog is destroyed before a new one is built, so two never share the services. From
    // here until the new control is stored below, the control pointer must not be used.
    dlg.reset();
    messages.shown.clear();
    auto c = std::make_unique<RecordingControl>();
    // The raw pointer is taken before the move further down, because c is null afterwards. The
    // dialog then owns the control, so this pointer is good only until the next Open or reset.
    control = c.get();
    // These answers must be in place before the dialog is constructed, since it reads the title
    // while opening. The disconnected state makes a click on Connect run the whole connect
    // sequence instead of a disconnect.
    control->values[member::kTitleText] = "Stand-in title";
    control->values[member::kConnectionState] = int16_t(kStateDisconnected);
    control->values[member::kFrameCodec] = int16_t(kFrameJpeg);
    TestBedServices s;
    s.messages = &messages;
    s.folders = &folders;
    s.modal = &modal;
    s.settings = settings.get();
    // The lambda reads the member at each call and does not copy the time, so a test can move the
    // clock by assigning to now while the dialog is open.
    s.clock = [this] { return now; };
    s.frameFolder = dir.path();
    dlg = std::make_unique<CTestBedDlg>(std::move(c), s);
    dlg->show();
    // Geometry and key or mouse input need a window that is really on screen. ASSERT leaves only
    // this function: from SetUp that also skips the test body, but a test that calls Open itself
    // would carry on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    Ip(IDC_SERVER_IP)->setAddress({127, 0, 0, 1});
    // Drops what opening sent, such as the read of the title, so a test's expected list starts
    // with its own first action. Clear therefore has to stay the last step.
    control->Clear();
  }

  QLineEdit* Edit(int id) { return Widget<QLineEdit>(id); }
  QAbstractButton* Button(int id) { return Widget<QAbstractButton>(id); }
  QComboBox* Combo(int id) { return Widget<QComboBox>(id); }
  CIpAddressCtrl* Ip(int id) { return Widget<CIpAddressCtrl>(id); }
  // Gives the visible text for whichever kind of widget carries the id; for a check box or radio
  // that is its caption, not its state. A missing control or another kind of widget gives "?",
  // because qobject_cast passes null through, and the comparison then fails without a crash.
  std::string Text(int id) {
    QWidget* w = dlg->Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
    return "?";
  }
  // Reports a missing or wrongly typed control together with its id before the caller uses the
  // pointer. It has to be EXPECT, since the ASSERT macros cannot be used in a function that
  // returns a value.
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
    // Selecting everything and pressing Delete empties the field in a single edit, and each key
    // after that is one more. Typing "op" therefore passes through "", "o" and "op", which is what
    // the expected calls in ImmediateUpdates count on.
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
  // Keeps only the texts, so a test can compare the whole sequence of boxes at once; icon and
  // caption are checked on messages.shown where they matter.
  std::vector<std::string> MessageTexts() {
    std::vector<std::string> texts;
    for (const auto& m : messages.shown) texts.push_back(m.text);
    return texts;
  }

  // Declared first and so destroyed last: the settings object may still write its file when it is
  // destroyed and needs the directory until then.
  TempDir dir;
  std::unique_ptr<QSettings> settings;
  QDateTime now;
  RecordingMessages messages;
  FixedFolderBrowser folders;
  RecordingModal modal;
  // Not owned; it points into the current dialog and is replaced by each Open.
  RecordingControl* control = nullptr;
  std::unique_ptr<CTestBedDlg> dlg;
};

// --- opening ------------------------------------------------------------------------------

TEST_F(DialogTest, DefaultsWhenTheDialogOpens) {
  // A fresh dialog, as the user first sees it (the fixture's loopback address not yet set).
  dlg.reset();
  // Built by hand because Open would overwrite the default server address and clear the recorded
  // calls, and both are checked here. Only the title is given an answer, as opening should need
  // nothing else from the control.
  auto c = std::make_unique<RecordingControl>();
  RecordingControl* fresh = c.get();
  fresh->values[member::kTitleText] = "Stand-in title";
  // Folder browser, modal, clock and frame folder are left as they come, so opening the dialog has
  // to work without them being set.
  TestBedServices s;
  s.messages = &messages;
  s.settings = settings.get();
  dlg = std::make_unique<CTestBedDlg>(std::move(c), s);

  // The exact comparison also proves that opening puts no property: the defaults below exist only
  // in the fields until the user edits something or connects.
  EXPECT_EQ(fresh->calls, std::vector<Call>{Get(member::kTitleText)}) << Describe(fresh->calls);
  EXPECT_TRUE(fresh->advised());
  EXPECT_EQ(dlg->windowTitle().toStdString(), "Stand-in title");
  EXPECT_EQ(FormatAddress(Ip(IDC_SERVER_IP)->address()), "192.168.127.100");
  EXPECT_EQ(FormatAddress(Ip(IDC_VIDEO_ADDR)->address()), "239.127.0.100");
  EXPECT_EQ(FormatAddress(Ip(IDC_AUDIO_ADDR)->address()), "239.127.0.100");
  EXPECT_EQ(FormatAddress(Ip(IDC_INTERFACE_ADDR)->address()), "192.168.127.200");

  // One table serves several kinds of widget, since Text returns an edit's content, a button's
  // caption or a combo box's current entry. The three speeds are combo boxes, the ports and IDs
  // are edits.
  const struct {
    int id;
    const char* text;
  } texts[] = {
      {IDC_USERNAME, "admin"},
      {IDC_PASSWORD, "58205820"},
      {IDC_HTTP_PORT, "80"},
      {IDC_CHANNEL_ID, "1"},
      {IDC_STREAM_ID, "1"},
      {IDC_VIDEO_PORT, "5556"},
      {IDC_AUDIO_PORT, "5558"},
      {IDC_RECORD_FILE_PATH, ""},
      {IDC_RECORD_FILE_TIME, ""},
      {IDC_RECORD_FILE_LENGTH, ""},
      {IDC_HTTP_CMD, ""},
      {IDC_ONVIF_MEDIA_SERVICE_URI, ""},
      {IDC_ONVIF_PROFILE_TOKEN, ""},
      {IDC_ONVIF_STREAM_URI, ""},
      {IDC_TILT_SPEED, "8"},
      {IDC_PAN_SPEED, "8"},
      {IDC_ZOOM_SPEED, "8"},
      {IDC_CONNECT, "Connect"},
      {IDC_RECORD, "Start Record"},
      {IDC_AUDIO_POST, "Start AudioPost"},
      {IDC_SAVE_SNAPSHOT, "Save SnapShot"},
      {IDC_SAVE_NEW_FRAME, "Save New Frame"},
      {IDC_GET_PRESET_NAME, "Get Preset Name"},
      {IDC_GO_PRESET, "Go Preset"},
      {IDC_SET_PRESET, "Set Preset"},
      {IDC_POST, "Post"},
      {IDC_GET, "Get"},
      {IDC_FRAME_NOTIFY, "Frame Size\xEF\xBC\x9A"},
      {IDC_SHOW_RETURN, "Show Return"},
  };
  // EXPECT keeps the loop going, so one run lists each default that differs, named by its control
  // id.
  for (const auto& t : texts) EXPECT_EQ(Text(t.id), t.text) << "control " << t.id;

  // Each radio group is listed in full, so a second checked button or a group with none checked
  // shows up as well as a wrong default.
  const struct {
    int id;
    bool checked;
  } checks[] = {
      {IDC_PROTOCOL_UDP, true},        {IDC_PROTOCOL_TCP, false},  {IDC_PROTOCOL_HTTP, false},
      {IDC_PROTOCOL_MULTICAST, false}, {IDC_PROTOCOL_PUSH, false}, {IDC_MEDIA_AV, true},
      {IDC_MEDIA_VIDEO, false},        {IDC_MEDIA_AUDIO, false},   {IDC_CODEC_MPEG4, false},
      {IDC_CODEC_MJPEG, false},        {IDC_CODEC_H264, true},     {IDC_MOTION_EDIT_MODE, false},
      {IDC_DEINTERLACE, false},        {IDC_FORCE_GDI, false},     {IDC_DECODE_AV, true},
      {IDC_USER_AUTH_DLG, true},       {IDC_TALK_BUTTON, false},   {IDC_SHOW_RETURN, false},
      {IDC_FRAME_NOTIFY, false},       {IDC_ROTATE_NONE, true},    {IDC_ROTATE_90, false},
      {IDC_ROTATE_180, false},         {IDC_ROTATE_270, false},
  };
  for (const auto& c : checks) EXPECT_EQ(Button(c.id)->isChecked(), c.checked) << c.id;

  EXPECT_EQ(Items(IDC_FILE_TYPE), (std::vector<std::string>{"PES", "AVI"}));
  // The speeds run from 0 to 16 inclusive, which is 17 entries; the default of 8 is the middle
  // one.
  std::vector<std::string> speeds;
  for (int i = 0; i <= 16; ++i) speeds.push_back(std::to_string(i));
  for (int id : {IDC_TILT_SPEED, IDC_PAN_SPEED, IDC_ZOOM_SPEED}) EXPECT_EQ(Items(id), speeds) << id;
  EXPECT_EQ(Combo(IDC_PRESET_LIST)->count(), 0);
  EXPECT_FALSE(dlg->Control(IDC_PRESET_NAME)->isEnabled());
  EXPECT_FALSE(dlg->Control(IDC_SAVE_NEW_FRAME)->isEnabled());
  // These five fields belong to Continuous Multicast Push, and the dialog starts with UDP, so they
  // start disabled.
  for (int id :
       {IDC_VIDEO_ADDR, IDC_AUDIO_ADDR, IDC_INTERFACE_ADDR, IDC_VIDEO_PORT, IDC_AUDIO_PORT}) {
    EXPECT_FALSE(dlg->Control(id)->isEnabled()) << "multicast field " << id;
  }
  // The control sits where the template puts it.
  EXPECT_EQ(dlg->Control(IDC_OMBRIXSDK)->geometry(), dlg->MapDialogRect({7, 7, 300, 249}));
}

// Shows both sources of the first password: the built-in default while nothing is stored, and the
// stored value once there is one. The field hides its content in either case.
TEST_F(DialogTest, ThePasswordItStartsWithIsASetting) {
  EXPECT_EQ(Text(IDC_PASSWORD), "58205820");
  EXPECT_EQ(Edit(IDC_PASSWORD)->echoMode(), QLineEdit::Password);
  // The setting is read when a dialog opens, so the new value is looked for after another Open,
  // which reuses this same settings object.
  settings->setValue(kPasswordSetting, "s3cret");
  Open();
  EXPECT_EQ(Text(IDC_PASSWORD), "s3cret");
  Click(IDC_CONNECT);
  // Looks only for the presence of the call; the position of the password among the other
  // properties is checked by ConnectSetsThePropertiesInOrder.
  EXPECT_NE(
      std::find(control->calls.begin(), control->calls.end(), Put(member::kPassword, "s3cret")),
      control->calls.end());
}

// A control with no title to give is an accepted case: the window falls back to the program's
// name, and the failed read is not reported in a message box.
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
  // The state is read first because it decides between connecting and disconnecting, and Connect
  // comes last so that the control has its properties by then. Motion Edit Mode and Talk Button
  // are missing here because they are sent only when clicked. The integer widths are spelled out
  // to match the type of each value the dialog sends.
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

// Swaps a call in place, so the expected order stays that of the defaults. Id and kind must both
// match, which keeps a Put from replacing a Get of the same property; a call without a match
// changes nothing.
void Replace(std::vector<Call>& calls, const Call& with) {
  for (Call& c : calls) {
    if (c.id == with.id && c.kind == with.kind) c = with;
  }
}

// Each case starts from the default sequence and states only what differs from it, so a new
// property on Connect needs one new line in DefaultConnectCalls and not one in each case.
TEST_F(DialogTest, ConnectSetsThePropertiesInOrder) {
  using namespace member;
  // The number fields follow different rules. An HTTP port of "0", "abc" or "-8080" is sent as 80,
  // and the "0" stays in its field. A channel or stream ID that is negative or not a number is
  // sent as 1 and its field is rewritten to "1", while a channel ID of 0 is valid and stays.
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
       [](DialogTest& t) { t.Edit(IDC_HTTP_PORT)->setText("0"); },
       {Put(kHttpPort, int32_t(80))},
       {},
       {},
       {{IDC_HTTP_PORT, "0"}}},
      {"HttpPort abc",
       [](DialogTest& t) { t.Edit(IDC_HTTP_PORT)->setText("abc"); },
       {Put(kHttpPort, int32_t(80))},
       {},
       {},
       {}},
      {"HttpPort -8080",
       [](DialogTest& t) { t.Edit(IDC_HTTP_PORT)->setText("-8080"); },
       {Put(kHttpPort, int32_t(80))},
       {},
       {},
       {}},
      {"HttpPort 8080",
       [](DialogTest& t) { t.Edit(IDC_HTTP_PORT)->setText("8080"); },
       {Put(kHttpPort, int32_t(8080))},
       {},
       {},
       {}},
      {"Channel ID -5",
       [](DialogTest& t) { t.Edit(IDC_CHANNEL_ID)->setText("-5"); },
       {Put(kChannelID, int32_t(1))},
       {},
       {},
       {{IDC_CHANNEL_ID, "1"}, {IDC_STREAM_ID, "1"}}},
      {"Stream ID -1, Channel ID 7",
       [](DialogTest& t) {
         // The two IDs are checked separately: the bad stream ID becomes 1 while the good channel
         // ID 7 goes out unchanged.
         t.Edit(IDC_STREAM_ID)->setText("-1");
         t.Edit(IDC_CHANNEL_ID)->setText("7");
       },
       {Put(kChannelID, int32_t(7)), Put(kStreamID, int32_t(1))},
       {},
       {},
       {{IDC_CHANNEL_ID, "7"}, {IDC_STREAM_ID, "1"}}},
      {"Channel ID abc",
       [](DialogTest& t) { t.Edit(IDC_CHANNEL_ID)->setText("abc"); },
       {Put(kChannelID, int32_t(1))},
       {},
       {},
       {{IDC_CHANNEL_ID, "1"}}},
      {"Channel ID 0 stays 0",
       [](DialogTest& t) { t.Edit(IDC_CHANNEL_ID)->setText("0"); },
       {Put(kChannelID, int32_t(0))},
       {},
       {},
       {{IDC_CHANNEL_ID, "0"}}},
      {"TCP, Video, MJPEG, options and ONVIF texts",
       [](DialogTest& t) {
         // A click flips a check box, so the outcome depends on its default: DeInterlace and
         // ForceGDI go from off to on, DecodeAV and the user authentication dialog from on to off.
         // That way each of the four is seen with the opposite of its default value.
         t.Click(IDC_PROTOCOL_TCP);
         t.Click(IDC_MEDIA_VIDEO);
         t.Click(IDC_CODEC_MJPEG);
         t.Click(IDC_DEINTERLACE);
         t.Click(IDC_DECODE_AV);
         t.Click(IDC_FORCE_GDI);
         t.Click(IDC_USER_AUTH_DLG);
         t.Edit(IDC_USERNAME)->setText("viewer");
         t.Edit(IDC_PASSWORD)->setText("pw");
         t.Edit(IDC_ONVIF_MEDIA_SERVICE_URI)->setText("http://127.0.0.1/onvif/media");
         t.Edit(IDC_ONVIF_PROFILE_TOKEN)->setText("profile_1");
         t.Edit(IDC_ONVIF_STREAM_URI)->setText("rtsp://127.0.0.1/stream1");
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
         t.Click(IDC_PROTOCOL_HTTP);
         t.Click(IDC_MEDIA_AUDIO);
         t.Click(IDC_CODEC_MPEG4);
       },
       {Put(kProtocol, int16_t(kProtocolHttp)), Put(kMediaType, int16_t(kMediaAudio)),
        Put(kCodecType, int32_t(kCodecMpeg4))},
       {},
       {},
       {}},
      {"no codec radio checked",
       [](DialogTest& t) {
         // A radio button in an exclusive group cannot be unchecked by itself, so exclusiveness is
         // switched off on the button and on its group before the check is removed. With no codec
         // chosen, Connect leaves CodecType out and sends no substitute.
         auto* h264 = t.Button(IDC_CODEC_H264);
         h264->setAutoExclusive(false);
         h264->group()->setExclusive(false);
         h264->setChecked(false);
       },
       {},
       {kCodecType},
       {},
       {}},
      {"Multicast",
       [](DialogTest& t) { t.Click(IDC_PROTOCOL_MULTICAST); },
       {Put(kProtocol, int16_t(kProtocolMulticast))},
       {},
       {},
       {}},
      {"Continuous Multicast Push",
       [](DialogTest& t) {
         // Only this protocol adds calls of its own, the interface and then the multicast
         // addresses with their ports, ahead of the ordinary properties. The audio port "x" is
         // sent as 0: these ports do not fall back to a default the way the HTTP port falls back
         // to 80.
         t.Click(IDC_PROTOCOL_PUSH);
         t.Ip(IDC_VIDEO_ADDR)->setAddress({239, 1, 2, 3});
         t.Ip(IDC_AUDIO_ADDR)->setAddress({239, 1, 2, 4});
         t.Ip(IDC_INTERFACE_ADDR)->setAddress({127, 0, 0, 1});
         t.Edit(IDC_VIDEO_PORT)->setText("6000");
         t.Edit(IDC_AUDIO_PORT)->setText("x");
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
    // The setup may itself send calls, as a click on ForceGDI does, and only those made by Connect
    // are to be compared.
    control->Clear();
    Click(IDC_CONNECT);
    // The edits are made in a fixed order: replace, remove, then insert. Inserting last keeps the
    // case's own extra calls out of reach of the two earlier steps.
    std::vector<Call> expected = DefaultConnectCalls();
    for (const Call& call : c.changed) Replace(expected, call);
    for (DispId id : c.absent) {
      std::erase_if(expected, [id](const Call& call) { return call.id == id; });
    }
    // Index 1 is the place right after the state query, which is the first expected call in each
    // case here.
    expected.insert(expected.begin() + 1, c.first.begin(), c.first.end());
    EXPECT_EQ(control->calls, expected)
        << "sent:" << Describe(control->calls) << "\nexpected:" << Describe(expected);
    // Checked after the click, because Connect itself writes corrected IDs back into their fields.
    for (const auto& [id, text] : c.fields) EXPECT_EQ(Text(id), text) << "field " << id;
  }
}

// The button acts on the state the control reports at the moment of the click. In states 0 and 1
// it sends Disconnect and no properties at all; states 2 to 6 lead to a Connect.
TEST_F(DialogTest, ConnectWhileConnectedOrConnectingDisconnects) {
  for (int16_t state = 0; state <= 6; ++state) {
    SCOPED_TRACE("state " + std::to_string(state));
    Open();
    // Set after Open, because Open creates a new control that reports the disconnected state.
    control->values[member::kConnectionState] = state;
    Click(IDC_CONNECT);
    if (state == 0 || state == 1) {
      EXPECT_EQ(control->calls,
                (std::vector<Call>{Get(member::kConnectionState), Method(member::kDisconnect)}));
    } else {
      // Guards the call to back() on the next line, which is undefined for an empty vector.
      ASSERT_FALSE(control->calls.empty());
      EXPECT_EQ(control->calls.back(), Method(member::kConnect));
    }
  }
}

// --- changes handed over at once -----------------------------------------------------------

TEST_F(DialogTest, ImmediateUpdates) {
  using namespace member;
  // Each edit of a typed field sends the whole value again, converted by the same rules as on
  // Connect. Typing "81" as the port sends 80 for the emptied field, then 8, then 81. In an
  // address, an emptied part counts as 0 and a part above 255 is held at 255, so "300" goes 0, 3,
  // 30, 255.
  const struct {
    const char* what;
    std::function<void(DialogTest&)> act;
    std::vector<Call> calls;
  } cases[] = {
      {"Username",
       [](DialogTest& t) { t.Type(t.Edit(IDC_USERNAME), "op"); },
       {Put(kUserName, ""), Put(kUserName, "o"), Put(kUserName, "op")}},
      {"Password",
       [](DialogTest& t) { t.Type(t.Edit(IDC_PASSWORD), "k"); },
       {Put(kPassword, ""), Put(kPassword, "k")}},
      {"HttpPort 0",
       [](DialogTest& t) { t.Type(t.Edit(IDC_HTTP_PORT), "0"); },
       {Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(80))}},
      {"HttpPort abc",
       [](DialogTest& t) { t.Type(t.Edit(IDC_HTTP_PORT), "ab"); },
       {Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(80))}},
      {"HttpPort 81",
       [](DialogTest& t) { t.Type(t.Edit(IDC_HTTP_PORT), "81"); },
       {Put(kHttpPort, int32_t(80)), Put(kHttpPort, int32_t(8)), Put(kHttpPort, int32_t(81))}},
      {"a field of Server IP",
       [](DialogTest& t) { t.Type(t.Ip(IDC_SERVER_IP)->field(3), "2"); },
       {Put(kServerIP, "127.0.0.0"), Put(kServerIP, "127.0.0.2")}},
      {"Server IP field above 255",
       [](DialogTest& t) { t.Type(t.Ip(IDC_SERVER_IP)->field(2), "300"); },
       {Put(kServerIP, "127.0.0.1"), Put(kServerIP, "127.0.3.1"), Put(kServerIP, "127.0.30.1"),
        Put(kServerIP, "127.0.255.1")}},
      {"Motion Edit Mode",
       [](DialogTest& t) { t.Click(IDC_MOTION_EDIT_MODE); },
       {Put(kMotionEditMode, true)}},
      {"Talk Button", [](DialogTest& t) { t.Click(IDC_TALK_BUTTON); }, {Put(kTalkButton, true)}},
      {"ForceGDI", [](DialogTest& t) { t.Click(IDC_FORCE_GDI); }, {Put(kForceGDI, true)}},
      {"DecodeAV off", [](DialogTest& t) { t.Click(IDC_DECODE_AV); }, {Put(kDecodeAV, false)}},
      {"DeInterlace", [](DialogTest& t) { t.Click(IDC_DEINTERLACE); }, {Put(kDeInterlace, true)}},
      {"UserAuth Dlg waits for Connect", [](DialogTest& t) { t.Click(IDC_USER_AUTH_DLG); }, {}},
      {"Frame Size on",
       [](DialogTest& t) { t.Click(IDC_FRAME_NOTIFY); },
       {Put(kFrameNotify, true)}},
      {"Frame Size on and off",
       [](DialogTest& t) {
         t.Click(IDC_FRAME_NOTIFY);
         t.Click(IDC_FRAME_NOTIFY);
       },
       {Put(kFrameNotify, true), Put(kFrameNotify, false)}},
      {"Rotate 90, 270, None, 180",
       [](DialogTest& t) {
         // Four clicks give exactly four calls, so the radio button that switches off must send
         // nothing of its own. None is sent as an angle of 0, which is how a rotation is undone.
         t.Click(IDC_ROTATE_90);
         t.Click(IDC_ROTATE_270);
         t.Click(IDC_ROTATE_NONE);
         t.Click(IDC_ROTATE_180);
       },
       {Method(kRotate, {int32_t(90)}), Method(kRotate, {int32_t(270)}),
        Method(kRotate, {int32_t(0)}), Method(kRotate, {int32_t(180)})}},
      {"Protocol radios alone send nothing", [](DialogTest& t) { t.Click(IDC_PROTOCOL_PUSH); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new dialog for each case puts the check boxes back to their defaults, so that one click
    // always has the result the table names.
    Open();
    c.act(*this);
    EXPECT_EQ(control->calls, c.calls) << "sent:" << Describe(control->calls);
  }
  // Save New Frame follows the Frame Size check box: it can be used only while the control is
  // asked to report frames.
  Open();
  Click(IDC_FRAME_NOTIFY);
  EXPECT_TRUE(dlg->Control(IDC_SAVE_NEW_FRAME)->isEnabled());
  Click(IDC_FRAME_NOTIFY);
  EXPECT_FALSE(dlg->Control(IDC_SAVE_NEW_FRAME)->isEnabled());
}

TEST_F(DialogTest, OnlyContinuousMulticastPushEnablesTheMulticastGroup) {
  // Push appears twice, so the fields are seen being enabled again and then disabled by a second
  // protocol. Plain Multicast leaves them disabled in spite of its name.
  for (int radio : {IDC_PROTOCOL_PUSH, IDC_PROTOCOL_UDP, IDC_PROTOCOL_MULTICAST, IDC_PROTOCOL_PUSH,
                    IDC_PROTOCOL_TCP, IDC_PROTOCOL_HTTP}) {
    Click(radio);
    for (int id :
         {IDC_VIDEO_ADDR, IDC_AUDIO_ADDR, IDC_INTERFACE_ADDR, IDC_VIDEO_PORT, IDC_AUDIO_PORT}) {
      EXPECT_EQ(dlg->Control(id)->isEnabled(), radio == IDC_PROTOCOL_PUSH)
          << "radio " << radio << " field " << id;
    }
  }
}

// --- pan, tilt, zoom ----------------------------------------------------------------------

TEST_F(DialogTest, DirectionButtonsSendWhilePressedAndStopWhenReleased) {
  // Three different speeds, 3 for tilt, 12 for pan and 8 for zoom, so a button that reads the
  // wrong combo box shows up in the expected calls.
  Combo(IDC_TILT_SPEED)->setCurrentText("3");
  Combo(IDC_PAN_SPEED)->setCurrentText("12");
  // Zoom Speed stays at its default "8".
  const struct {
    int id;
    const char* press;
    int16_t speed;
    const char* release;
  } cases[] = {
      {IDC_ZOOM_OUT, "zout", 8, "zstop"}, {IDC_ZOOM_IN, "zin", 8, "zstop"},
      {IDC_UP, "up", 3, "tstop"},         {IDC_DOWN, "down", 3, "tstop"},
      {IDC_LEFT, "left", 12, "pstop"},    {IDC_RIGHT, "right", 12, "pstop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press);
    control->Clear();
    QWidget* b = dlg->Control(c.id);
    QTest::mousePress(b, Qt::LeftButton);
    // Compared before the mouse button is released, which proves that the movement starts with the
    // press and does not wait for a completed click. The release then sends the stop command of
    // the same axis, with speed 0.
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
  QTest::mouseClick(dlg->Control(IDC_ZOOM_OUT), Qt::RightButton);
  // click() emits the button's pressed and released signals without any mouse event. That nothing
  // is sent shows that movement hangs on the left mouse button and not on those signals, so the
  // two must not be swapped.
  Button(IDC_ZOOM_OUT)->click();
  EXPECT_TRUE(control->calls.empty()) << Describe(control->calls);
}

// --- presets -------------------------------------------------------------------------------

TEST_F(DialogTest, PresetsAreListedAndNumbered) {
  using member::kPtzCommand;
  using member::kSetPresetName;
  // Each "#" ends one name, so this text holds three presets: "Home", "Gate" and one with an empty
  // name. The empty one is listed by its number, "3", and the last "#" does not start a fourth.
  control->results[member::kGetPresetNames] = DispResult::Value("Home#Gate##");

  // Before the list is fetched there is no preset to go to or store.
  Click(IDC_GO_PRESET);
  Click(IDC_SET_PRESET);
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{"Please GetPresetName First !!",
                                                      "Please GetPresetName First !!"}));
  EXPECT_EQ(messages.shown[0].caption, "");
  EXPECT_TRUE(control->calls.empty()) << Describe(control->calls);

  Click(IDC_GET_PRESET_NAME);
  EXPECT_EQ(Items(IDC_PRESET_LIST), (std::vector<std::string>{"Home", "Gate", "3"}));
  // Fetching selects nothing, so the name field stays disabled until the user picks a preset.
  EXPECT_EQ(Combo(IDC_PRESET_LIST)->currentIndex(), -1);
  EXPECT_FALSE(dlg->Control(IDC_PRESET_NAME)->isEnabled());

  messages.shown.clear();
  control->Clear();
  // The two commands count differently: going to the first entry sends 0, its index in the list,
  // while storing its name sends 1. For the third entry the numbers are 2 and 3.
  Combo(IDC_PRESET_LIST)->setCurrentIndex(0);
  EXPECT_TRUE(dlg->Control(IDC_PRESET_NAME)->isEnabled());
  Click(IDC_GO_PRESET);
  // The name field is still empty here, so the text from the list, "Home", is stored; a typed name
  // takes its place on the next click.
  Click(IDC_SET_PRESET);
  Edit(IDC_PRESET_NAME)->setText("Front door");
  Click(IDC_SET_PRESET);
  Combo(IDC_PRESET_LIST)->setCurrentIndex(2);
  // Emptied again so that the name comes from the list entry, which for this nameless preset is
  // its number "3".
  Edit(IDC_PRESET_NAME)->clear();
  Click(IDC_GO_PRESET);
  Click(IDC_SET_PRESET);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(control->calls, (std::vector<Call>{Method(kPtzCommand, {"gopreset", int16_t(0)}),
                                               Method(kSetPresetName, {"Home", int16_t(1)}),
                                               Method(kSetPresetName, {"Front door", int16_t(1)}),
                                               Method(kPtzCommand, {"gopreset", int16_t(2)}),
                                               Method(kSetPresetName, {"3", int16_t(3)})}))
      << Describe(control->calls);

  // Fetching again empties the list first.
  control->results[member::kGetPresetNames] = DispResult::Value("A#");
  Click(IDC_GET_PRESET_NAME);
  EXPECT_EQ(Items(IDC_PRESET_LIST), std::vector<std::string>{"A"});
}

// --- reactions to events --------------------------------------------------------------------

TEST_F(DialogTest, EventsUpdateTheFields) {
  using namespace event;
  // The fields the events show in most.
  const int connect = IDC_CONNECT, status = IDC_RECORD_STATUS, size = IDC_FRAME_SIZE;
  // The rows run in order on one dialog, and some depend on the row before. "Status 2 leaves the
  // text" expects the "Recording" set just above it, so inserting or moving rows can change what a
  // later one should expect. A few fire the same event again to check a second field.
  const struct {
    const char* what;
    DispId id;
    std::vector<DispValue> args;
    int field;
    const char* text;  // the field's text afterwards
  } cases[] = {
      {"connecting", kConnectionStateChanged, {int16_t(0)}, connect, "Stop"},
      {"disconnected", kConnectionStateChanged, {int16_t(2)}, connect, "Connect"},
      {"connected", kConnectionStateChanged, {int16_t(1)}, connect, "Stop"},
      {"failed", kConnectionStateChanged, {int16_t(3)}, connect, "Connect"},
      {"state 6", kConnectionStateChanged, {int16_t(6)}, connect, "Stop"},
      {"lost, sent as a 32-bit value", kConnectionStateChanged, {int32_t(4)}, connect, "Connect"},
      {"refused", kConnectionStateChanged, {int16_t(5)}, connect, "Connect"},
      {"a state that is no number", kConnectionStateChanged, {"up"}, connect, "Connect"},
      {"recording", kRecordStatus, {int32_t(1)}, status, "Recording"},
      {"status 2 leaves the text", kRecordStatus, {int32_t(2)}, status, "Recording"},
      {"start", kRecordStatus, {int32_t(3)}, status, "Start"},
      {"status 0 leaves the text", kRecordStatus, {int32_t(0)}, status, "Start"},
      {"stop", kRecordStatus, {int32_t(4)}, status, "Stop"},
      {"path invalid", kRecordStatus, {int32_t(5)}, status, "Path Invalid"},
      {"creation failed", kRecordStatus, {int32_t(6)}, status, "File Creation Failed"},
      {"write failed", kRecordStatus, {int32_t(7)}, status, "File Written Failed"},
      {"status 8 leaves the text", kRecordStatus, {int32_t(8)}, status, "File Written Failed"},
      {"frame rate", kFrameRate, {int32_t(25)}, IDC_FRAME_RATE, "25"},
      {"frame rate without its argument", kFrameRate, {}, IDC_FRAME_RATE, "25"},
      {"digital inputs", kDigitalIO, {int32_t(0xA5), int32_t(1)}, IDC_DI, "10100101"},
      {"DO1 closed", kDigitalIO, {int32_t(0xA5), int32_t(1)}, IDC_DO1, "Close"},
      {"DO2 open", kDigitalIO, {int32_t(0xA5), int32_t(1)}, IDC_DO2, "Open"},
      {"DO2 closed", kDigitalIO, {int32_t(0), int32_t(2)}, IDC_DO2, "Close"},
      {"digital I/O with one argument", kDigitalIO, {int32_t(0xFF)}, IDC_DI, "00000000"},
      {"frame size", kNewFrame, {int32_t(0), int32_t(4321), true, VarRef{}}, size, "4321"},
      {"video loss", kNewFrame, {int32_t(0), int32_t(4321), false, VarRef{}}, size, "Video Loss"},
      {"frame with data",
       kNewFrame,
       {int32_t(0), int32_t(3), true, DispValue::RefTo(Bytes{1, 2, 3})},
       size,
       "3"},
      {"event 4 is ignored", kUnnamed4, {int16_t(1), int16_t(2)}, size, "3"},
      {"event 22 is ignored",
       kUnnamed22,
       {int32_t(1), int32_t(2), DispValue::RefTo("x")},
       size,
       "3"},
      {"event 23 is ignored", kUnnamed23, {int32_t(1), int32_t(2), int32_t(3)}, size, "3"},
      {"an unknown event", 99, {int32_t(1)}, size, "3"},
  };
  for (const auto& c : cases) {
    // In a digital I/O event the first number appears as eight binary digits, 0xA5 as 10100101.
    // The lowest bit of the second number is DO1 and the next one DO2, and a set bit means Close:
    // 1 closes DO1 and leaves DO2 open, 2 closes DO2. With one argument missing the event is
    // ignored, so DI keeps the zeros of the row before.
    control->Fire(c.id, c.args);
    EXPECT_EQ(Text(c.field), c.text) << c.what;
  }
  // Reacting to these events must not call back into the control; the dialog only updates its own
  // fields.
  EXPECT_TRUE(control->calls.empty()) << Describe(control->calls);
}

// --- recording, snapshots, frames ------------------------------------------------------------

TEST_F(DialogTest, RecordButtonStartsAndStops) {
  using namespace member;
  // An empty or non-numeric time or length is sent as 0, but a negative number goes through
  // unchanged, so "-2" arrives as -2. Only the file type differs in kind: it is the argument of
  // StartRecord and StopRecord, not a property.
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
    Edit(IDC_RECORD_FILE_PATH)->setText(QString::fromStdString(dir.path().string()));
    Edit(IDC_RECORD_FILE_TIME)->setText(c.time);
    Edit(IDC_RECORD_FILE_LENGTH)->setText(c.length);
    Combo(IDC_FILE_TYPE)->setCurrentText(c.fileType);
    // Starting and stopping both send these three properties first, so one list serves both halves
    // of the case.
    const std::vector<Call> props = {Put(kRecordFilePath, dir.path().string()),
                                     Put(kRecordFileTime, c.seconds), Put(kRecordFileLength, c.mb)};
    Click(IDC_RECORD);
    EXPECT_EQ(Text(IDC_RECORD), "Stop Record");
    std::vector<Call> expected = props;
    expected.push_back(Method(kStartRecord, {c.type}));
    EXPECT_EQ(control->calls, expected) << Describe(control->calls);
    control->Clear();
    // The same button now stops the recording. The caption changes with the click itself; no
    // RecordStatus event is fired in this test.
    Click(IDC_RECORD);
    EXPECT_EQ(Text(IDC_RECORD), "Start Record");
    expected = props;
    expected.push_back(Method(kStopRecord, {c.type}));
    EXPECT_EQ(control->calls, expected) << Describe(control->calls);
  }
}

TEST_F(DialogTest, FolderBrowserAndSnapshotName) {
  folders.answer = QString("/chosen/folder");
  Click(IDC_BROWSE_FOLDER);
  EXPECT_EQ(Text(IDC_RECORD_FILE_PATH), "/chosen/folder");
  EXPECT_EQ(folders.titles, std::vector<std::string>{"Select Saved File Path"});
  // An empty answer stands for a cancelled folder dialog, which must leave the path chosen earlier
  // as it is.
  folders.answer.reset();
  Click(IDC_BROWSE_FOLDER);
  EXPECT_EQ(Text(IDC_RECORD_FILE_PATH), "/chosen/folder");

  control->Clear();
  Click(IDC_SAVE_SNAPSHOT);
  // The clock is read for each snapshot, so the second name uses the new time. With two-digit
  // parts the name is 20241130_235958; the first one, from 2024-01-02 03:04:05, is 202412_345
  // because no part is padded with zeros.
  now = QDateTime(QDate(2024, 11, 30), QTime(23, 59, 58));
  Click(IDC_SAVE_SNAPSHOT);
  EXPECT_EQ(control->calls,
            (std::vector<Call>{
                Method(member::kSaveSnapshot, {"/chosen/folder", "202412_345", true}),
                Method(member::kSaveSnapshot, {"/chosen/folder", "20241130_235958", true})}))
      << Describe(control->calls);
}

TEST_F(DialogTest, SaveNewFrameWritesTheLastFrame) {
  // Eight bytes, so that the sizes in the table fall on the end (8), inside (3), far past the end
  // (100000) and below zero (-5).
  const Bytes jpeg = {0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xD9};
  // The size given in the event limits what is written but never reaches past the data: 3 writes
  // the first three bytes and 100000 writes the eight there are. A negative size, or data that is
  // not a byte array, leaves no file. The control's frame codec picks the extension, .jpg or
  // .mpg4, and another codec writes nothing.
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
    // The directory is shared by the cases, so files of the previous one must go, or the next name
    // would be taken and get a suffix. The settings file stays, because the open settings object
    // uses it.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename() != "settings.ini") fs::remove(entry.path());
    }
    control->values[member::kFrameCodec] = c.codec;
    // Enables Save New Frame; while that button is disabled, its click() below would do nothing
    // and the case would prove nothing.
    Click(IDC_FRAME_NOTIFY);
    for (const auto& args : c.frames) control->Fire(event::kNewFrame, args);
    Click(IDC_SAVE_NEW_FRAME);
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename() != "settings.ini") written.push_back(entry.path().filename());
    }
    if (!c.file) {
      EXPECT_TRUE(written.empty()) << written.front();
      continue;
    }
    // Ends the test here if the name is wrong or missing, before the content of a file that does
    // not exist is compared.
    ASSERT_EQ(written, std::vector<std::string>{c.file});
    EXPECT_EQ(converter::testgen::ReadFile(dir / c.file), c.content);
  }
  // Twice in the same second: the first file is kept.
  Click(IDC_SAVE_NEW_FRAME);
  // Builds on the last table case, whose dialog is still open and whose 202412_345.jpg is still
  // there. With the clock unchanged the name is taken, so the second file gets "_2" and the first
  // keeps its content.
  EXPECT_TRUE(fs::exists(dir / "202412_345_2.jpg"));
  EXPECT_EQ(converter::testgen::ReadFile(dir / "202412_345.jpg"), jpeg);
  EXPECT_TRUE(messages.shown.empty());
}

// --- CGI commands and audio post -------------------------------------------------------------

TEST_F(DialogTest, HttpCommandsAndWhatTheyShow) {
  using namespace member;
  // The last argument of HttpCommand asks for the reply. It is false only for a Post without Show
  // Return; a Get sends true in either case, but shows the reply only when Show Return is checked.
  // An empty reply is replaced by the success text, and a failure is shown whatever the check box
  // says.
  const struct {
    const char* what;
    int button;
    bool showReturn;
    DispResult result;
    bool flagSent;
    IMessageBoxes::Icon icon;
    const char* message;
  } cases[] = {
      {"Post", IDC_POST, false, DispResult::Value(""), false, IMessageBoxes::Icon::None,
       "Command sent successfully"},
      {"Post, Show Return", IDC_POST, true, DispResult::Value("OK: value=3"), true,
       IMessageBoxes::Icon::None, "OK: value=3"},
      {"Post, Show Return, empty reply", IDC_POST, true, DispResult::Value(""), true,
       IMessageBoxes::Icon::None, "Command sent successfully"},
      {"Get", IDC_GET, false, DispResult::Value("reply"), true, IMessageBoxes::Icon::None,
       "Command sent successfully"},
      {"Get, Show Return", IDC_GET, true, DispResult::Value("reply"), true,
       IMessageBoxes::Icon::None, "reply"},
      {"Get that failed", IDC_GET, true, DispResult::Raise("The server answered HTTP 401."), true,
       IMessageBoxes::Icon::Error, "The server answered HTTP 401."},
      {"Post that failed", IDC_POST, false, DispResult::Raise("No reply from 127.0.0.1:80."), false,
       IMessageBoxes::Icon::Error, "No reply from 127.0.0.1:80."},
      {"a control without the member", IDC_GET, false, DispResult::Fail(DispStatus::MemberNotFound),
       true, IMessageBoxes::Icon::Error,
       "The command was not sent: the control has no such member."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    Edit(IDC_HTTP_CMD)->setText("/cgi-bin/admin/param.cgi?action=list");
    Edit(IDC_USERNAME)->setText("root");
    Edit(IDC_PASSWORD)->setText("pass");
    // The port rule applies here too: "abc" is sent as 80.
    Edit(IDC_HTTP_PORT)->setText("abc");
    if (c.showReturn) Click(IDC_SHOW_RETURN);
    // Has to follow Open, since the answer belongs to the control that Open has just created.
    control->results[kHttpCommand] = c.result;
    Click(c.button);
    const char* verb = c.button == IDC_POST ? "POST" : "GET";
    // The address, login and port are sent again before each command, so it works without a
    // Connect and uses what the fields hold now. The order differs from Connect, where the port
    // comes first.
    EXPECT_EQ(
        control->calls,
        (std::vector<Call>{
            Put(kServerIP, "127.0.0.1"), Put(kUserName, "root"), Put(kPassword, "pass"),
            Put(kHttpPort, int32_t(80)),
            Method(kHttpCommand, {verb, "", "/cgi-bin/admin/param.cgi?action=list", c.flagSent})}))
        << Describe(control->calls);
    // One click must give exactly one box, success or failure; ASSERT also keeps the indexing
    // below within bounds.
    ASSERT_EQ(MessageTexts().size(), 1u) << ::testing::PrintToString(MessageTexts());
    EXPECT_EQ(messages.shown[0].icon, c.icon);
    EXPECT_EQ(messages.shown[0].text, c.message);
    EXPECT_EQ(messages.shown[0].caption, "");
  }
}

// Both clicks send the port and the address before the AudioPost call, turning it off as well as
// on, and the caption switches with each click.
TEST_F(DialogTest, AudioPostTurnsOnAndOff) {
  using namespace member;
  Edit(IDC_HTTP_PORT)->setText("8081");
  Click(IDC_AUDIO_POST);
  EXPECT_EQ(Text(IDC_AUDIO_POST), "Stop AudioPost");
  Click(IDC_AUDIO_POST);
  EXPECT_EQ(Text(IDC_AUDIO_POST), "Start AudioPost");
  const std::vector<Call> expected = {
      Put(kHttpPort, int32_t(8081)), Put(kServerIP, "127.0.0.1"), Method(kAudioPost, {true}),
      Put(kHttpPort, int32_t(8081)), Put(kServerIP, "127.0.0.1"), Method(kAudioPost, {false}),
  };
  EXPECT_EQ(control->calls, expected) << Describe(control->calls);
}

// --- failures the control reports -------------------------------------------------------------

TEST_F(DialogTest, ExceptionsOfTheControlAreShown) {
  // Two kinds of failure: one raised with a text, which is shown with the error icon, and a bare
  // status with no explanation, which opens no box here. The CGI commands differ, as they report
  // even a bare status.
  control->results[member::kSaveSnapshot] = DispResult::Raise("Path Invalid: \"/nowhere\"");
  control->results[member::kRotate] = DispResult::Fail(DispStatus::TypeMismatch);
  Click(IDC_SAVE_SNAPSHOT);
  Click(IDC_ROTATE_90);  // refused without an explanation: only logged
  EXPECT_EQ(MessageTexts(), std::vector<std::string>{"Path Invalid: \"/nowhere\""});
  EXPECT_EQ(messages.shown[0].icon, IMessageBoxes::Icon::Error);
}

// --- window ----------------------------------------------------------------------------------

TEST_F(DialogTest, TheControlFollowsTheDialogsSize) {
  const QRect start = dlg->Control(IDC_OMBRIXSDK)->geometry();
  const QSize client = dlg->size();
  const struct { int dw, dh; } steps[] = {{100, 50}, {-40, 120}, {0, 0}, {-200, -100}};
  // Each step is an offset from the original size and not from the previous one, so {0, 0} also
  // checks that the control returns to its first size after growing and shrinking.
  for (const auto& s : steps) {
    dlg->resize(client + QSize(s.dw, s.dh));
    // Lets pending layout and resize events run before the geometry is read.
    QApplication::processEvents();
    const QRect now = dlg->Control(IDC_OMBRIXSDK)->geometry();
    // The top left corner stays where it is and the control takes up the whole change: a dialog
    // 100 wider and 50 higher makes the control 100 wider and 50 higher.
    EXPECT_EQ(now.topLeft(), start.topLeft());
    EXPECT_EQ(now.size(), start.size() + QSize(s.dw, s.dh)) << s.dw << "," << s.dh;
    // The control's own window fills the hosting window.
    EXPECT_EQ(control->size(), now.size());
  }
}

TEST_F(DialogTest, TabGoesThroughTheControlsInTheTemplatesOrder) {
  // Each stop named by the control it belongs to (an address control has four fields).
  std::vector<std::string> stops;
  // The focus chain is a ring, so the walk starts after the dialog and ends when it comes round to
  // it again.
  for (QWidget* w = dlg->nextInFocusChain(); w != dlg.get(); w = w->nextInFocusChain()) {
    if (!(w->focusPolicy() & Qt::TabFocus)) continue;
    // Climbs from the focus widget to the nearest ancestor that carries a control id. For a part
    // of an address control that is the address control itself.
    QWidget* control = w;
    while (control && !control->property("controlId").isValid()) control = control->parentWidget();
    ASSERT_NE(control, nullptr) << w->objectName().toStdString();
    const std::string name = control->objectName().toStdString();
    // Neighbouring stops of the same control count once, so the four fields of an address become
    // one entry. A control reached again later would still show up as a second entry.
    if (stops.empty() || stops.back() != name) stops.push_back(name);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"m_serverIp",
                                             "m_userName",
                                             "m_password",
                                             "m_httpPort",
                                             "m_channelId",
                                             "m_streamId",
                                             "m_protocolUdp",
                                             "m_protocolTcp",
                                             "m_protocolHttp",
                                             "m_protocolMulticast",
                                             "m_protocolPush",
                                             "m_mediaVideo",
                                             "m_mediaAV",
                                             "m_mediaAudio",
                                             "m_codecMpeg4",
                                             "m_codecMjpeg",
                                             "m_codecH264",
                                             "m_motionEditMode",
                                             "m_deInterlace",
                                             "m_forceGdi",
                                             "m_decodeAv",
                                             "m_userAuthDlg",
                                             "m_talkButton",
                                             "m_videoAddr",
                                             "m_videoPort",
                                             "m_audioAddr",
                                             "m_audioPort",
                                             "m_interfaceAddr",
                                             "m_onvifMediaServiceUri",
                                             "m_onvifProfileToken",
                                             "m_onvifStreamUri",
                                             "m_connect",
                                             "m_audioPost",
                                             "m_up",
                                             "m_left",
                                             "m_right",
                                             "m_down",
                                             "m_zoomIn",
                                             "m_zoomOut",
                                             "m_tiltSpeed",
                                             "m_panSpeed",
                                             "m_zoomSpeed",
                                             "m_presetList",
                                             "m_presetName",
                                             "m_getPresetName",
                                             "m_goPreset",
                                             "m_setPreset",
                                             "m_recordFilePath",
                                             "m_browseFolder",
                                             "m_recordFileTime",
                                             "m_recordFileLength",
                                             "m_fileType",
                                             "m_record",
                                             "m_saveSnapshot",
                                             "m_httpCmd",
                                             "m_post",
                                             "m_get",
                                             "m_showReturn",
                                             "m_frameNotify",
                                             "m_saveNewFrame",
                                             "m_rotateNone",
                                             "m_rotate90",
                                             "m_rotate180",
                                             "m_rotate270"}));
}

TEST_F(DialogTest, AboutBoxFromTheWindowMenu) {
  ASSERT_NE(dlg->aboutAction(), nullptr);
  EXPECT_EQ(dlg->aboutAction()->text().toStdString(), "About ombtestbed(&A)...");
  EXPECT_EQ(dlg->aboutAction()->data().toInt(), 0x10);
  // The box goes through the modal service, so its title, labels and buttons can be read back from
  // the recording modal.
  dlg->aboutAction()->trigger();
  ASSERT_EQ(modal.shown.size(), 1u);
  EXPECT_EQ(modal.shown[0].title, "About TestBed");
  EXPECT_EQ(modal.shown[0].labels, std::vector<std::string>{"ombtestbed Version 1.0"});
  EXPECT_EQ(modal.shown[0].buttons, std::vector<std::string>{"OK"});
}

TEST_F(DialogTest, Screenshot) {
  // The events put the dialog into a connected, recording state, so the picture shows filled
  // fields. The test checks only that the picture was saved, not what it looks like.
  control->Fire(event::kConnectionStateChanged, {int16_t(1)});
  control->Fire(event::kFrameRate, {int32_t(10)});
  control->Fire(event::kDigitalIO, {int32_t(0x21), int32_t(2)});
  control->Fire(event::kRecordStatus, {int32_t(1)});
  EXPECT_TRUE(SaveScreenshot(*dlg, "ombtestbed-dialog-recording-control.png"));
}

// --- the program's start ------------------------------------------------------------------------

TEST(TestBedAppTest, OptionsOfTheCommandLine) {
  // A value of -1 means that no time was given, and -2 is this table's own mark for options that
  // must be refused. The command line wins over the environment: "7" is used although the
  // environment says "250". Negative, empty and non-numeric times are refused from either source
  // where tried, so -1 cannot be asked for.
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
    // A refusal has to come with an explanation, not just an empty result.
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
  // Another class is registered, so the lookup by id fails although the registry is not empty.
  registry.Register("{another-control}", [] { return std::make_unique<RecordingControl>(); });
  std::ostringstream out, err;
  TestBedOptions options;
  // If the dialog did open by mistake, it would close at once and the test would fail instead of
  // hanging.
  options.quitAfterMs = 0;
  EXPECT_EQ(CTestBedApp::Run(registry, {}, options, out, err), 1);
  EXPECT_NE(err.str().find("is not installed"), std::string::npos) << err.str();
  // Nothing may be written to the normal output, because the line about the shown dialog belongs
  // to a run that got that far.
  EXPECT_EQ(out.str(), "");
}

TEST(TestBedAppTest, RunsTheDialogUntilItCloses) {
  ControlRegistry registry;
  // Filled in by the factory and only compared with null after the run, since the control belongs
  // to the dialog and may be gone by then.
  RecordingControl* made = nullptr;
  registry.Register(kOmbrixSdkClassId, [&made] {
    auto c = std::make_unique<RecordingControl>();
    made = c.get();
    return c;
  });
  TempDir dir;
  // A settings file of its own keeps the run away from the user's stored settings.
  QSettings settings(QString::fromStdString((dir / "s.ini").string()), QSettings::IniFormat);
  TestBedServices services;
  services.settings = &settings;
  std::ostringstream out, err;
  TestBedOptions options;
  // Long enough for the dialog to appear and for the event loop to run, short enough for a test.
  // The same number has to come back in the closing line of the output.
  options.quitAfterMs = 200;
  EXPECT_EQ(CTestBedApp::Run(registry, services, options, out, err), 0);
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(out.str(), "ombtestbed: dialog shown\nombtestbed: closing after 200 ms\n");
}

}  // namespace
}  // namespace vsp::testbed
