// The stand-in control through its dispatch interface: connection states, pictures and their
// events, video loss, digital I/O, snapshots, pan/tilt/zoom and presets, refused calls, HTTP
// commands against a server of the test's own on 127.0.0.1, and recordings with their statuses,
// file types and conversion.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Tools.h"
#include "testbed/core/ControlMembers.h"
#include "testbed/standin/StandInControl.h"
#include "testbed/tests/LoopbackHttpServer.h"
#include "testbed/tests/PesReadBack.h"
#include "testbed/tests/PrintDispatch.h"
#include "testbed/tests/QtTestSupport.h"

namespace vsp::testbed {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using converter::PacketKind;
using converter::testgen::TempDir;

struct Event {
  DispId id;
  std::vector<DispValue> args;
};

// Keeps what the control sends in order of arrival, so that tests can check both the values and
// their sequence. Nothing is locked: events have to arrive on the thread that reads the log.
class EventLog : public IDispatchEventSink {
 public:
  void OnEvent(DispId id, const std::vector<DispValue>& args) override {
    // The arguments are copied, since the reference is good for the duration of the call alone.
    events.push_back({id, args});
  }
  std::vector<Event> Of(DispId id) const {
    std::vector<Event> found;
    for (const Event& e : events) {
      if (e.id == id) found.push_back(e);
    }
    return found;
  }
  // The first argument of each matching event, converted to a 32-bit number so that events with
  // narrower types can be compared with plain lists. One that does not convert becomes -999 and
  // makes the comparison fail visibly. An event without arguments makes at() throw.
  std::vector<int32_t> Numbers(DispId id) const {
    std::vector<int32_t> n;
    for (const Event& e : Of(id)) {
      const auto v = ChangeType(e.args.at(0), VarType::I4);
      n.push_back(v ? v->AsI4() : -999);
    }
    return n;
  }
  std::vector<Event> events;
};

// The members are public because the case tables hold functions that take a StandInTest& and call
// Put and Call on it from outside the class.
class StandInTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Short intervals keep the tests quick. They take effect when Make builds the control, so a
    // test that changes an option has to call Make again.
    options.connectDelayMs = 50;
    options.ioIntervalMs = 100;
    options.httpTimeoutMs = 5000;
    Make();
  }

  // A new control with the current options.
  void Make() {
    // The previous control is destroyed when the new one is assigned, but the log is kept. Tests
    // that loop over cases and compare events therefore clear it after calling Make.
    control = std::make_unique<CStandInControl>(options);
    control->resize(320, 240);
    control->Advise(&log);
  }

  // Returns the raw result, so a test can check either the dispatch status or the value. A method
  // may succeed as a call and still answer with an error number.
  DispResult Call(DispId id, std::vector<DispValue> args = {}) {
    return control->Invoke(id, DispKind::Method, args);
  }
  DispResult Put(DispId id, DispValue v) {
    return control->Invoke(id, DispKind::PropertyPut, {std::move(v)});
  }
  DispValue Get(DispId id) {
    const DispResult r = control->Invoke(id, DispKind::PropertyGet, {});
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
    // failure the test goes on with whatever value the result holds.
    EXPECT_TRUE(r.ok()) << "get " << id;
    return r.value;
  }
  // Connects to the loopback address and waits for the picture.
  void Connect() {
    ASSERT_TRUE(Put(member::kServerIP, "127.0.0.1").ok());
    // The 0 means just that connecting has begun. The connected state follows after the delay,
    // hence the wait.
    ASSERT_EQ(Call(member::kConnect).value, DispValue(int32_t(0)));
    ASSERT_TRUE(WaitFor([&] { return control->connectionState() == kStateConnected; }));
  }
  size_t Count(DispId id) const { return log.Of(id).size(); }

  StandInOptions options;
  EventLog log;
  // Declared after the log, so it is destroyed before the log to which it holds a pointer.
  std::unique_ptr<CStandInControl> control;
  TempDir dir;
};

// --- connecting ----------------------------------------------------------------------------

TEST_F(StandInTest, ConnectsAndDisconnects) {
  EXPECT_EQ(Get(member::kConnectionState), DispValue(int16_t(kStateDisconnected)));
  EXPECT_EQ(Get(member::kTitleText), DispValue(std::string(CStandInControl::kTitle)));
  ASSERT_TRUE(Put(member::kServerIP, "127.0.0.1").ok());
  EXPECT_EQ(Call(member::kConnect).value, DispValue(int32_t(0)));
  // The connecting state is reported from within the call: no events have been processed between
  // Connect and this check.
  EXPECT_EQ(log.Numbers(event::kConnectionStateChanged), std::vector<int32_t>{0});
  EXPECT_EQ(Call(member::kConnect).value, DispValue(int32_t(1)));  // already connecting
  // Waiting for exactly two events also shows that the refused second Connect sent none.
  ASSERT_TRUE(WaitFor([&] { return Count(event::kConnectionStateChanged) == 2; }));
  EXPECT_EQ(log.Numbers(event::kConnectionStateChanged), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(Get(member::kConnectionState), DispValue(int16_t(kStateConnected)));
  EXPECT_EQ(Call(member::kDisconnect).value, DispValue(int32_t(0)));
  // A second Disconnect answers 1 and reports nothing, so state 2 appears once in the list below.
  EXPECT_EQ(Call(member::kDisconnect).value, DispValue(int32_t(1)));
  EXPECT_EQ(log.Numbers(event::kConnectionStateChanged), (std::vector<int32_t>{0, 1, 2}));

  // Disconnecting while connecting: the connection never comes.
  log.events.clear();
  Call(member::kConnect);
  Call(member::kDisconnect);
  // Four times the delay, 200 ms, is long enough for a connection attempt that had not been
  // cancelled to show up as a state 1.
  QTest::qWait(4 * options.connectDelayMs);
  EXPECT_EQ(log.Numbers(event::kConnectionStateChanged), (std::vector<int32_t>{0, 2}));
}

TEST_F(StandInTest, SettingsThatCannotConnect) {
  using namespace member;
  // Each setup runs on a new control and leaves everything it does not mention at its default. The
  // results of Put are not looked at; Connect alone decides the case.
  const struct {
    const char* what;
    std::function<void(StandInTest&)> setup;
    bool connects;
  } cases[] = {
      {"no server address", [](StandInTest&) {}, false},
      {"a name", [](StandInTest& t) { t.Put(kServerIP, "camera.local"); }, false},
      {"0.0.0.0", [](StandInTest& t) { t.Put(kServerIP, "0.0.0.0"); }, false},
      {"five numbers", [](StandInTest& t) { t.Put(kServerIP, "127.0.0.1.1"); }, false},
      {"300.1.1.1", [](StandInTest& t) { t.Put(kServerIP, "300.1.1.1"); }, false},
      {"IPv6", [](StandInTest& t) { t.Put(kServerIP, "::1"); }, false},
      {"loopback", [](StandInTest& t) { t.Put(kServerIP, "127.0.0.1"); }, true},
      {"multicast push without multicast settings",
       [](StandInTest& t) {
         // Choosing the multicast protocol is not enough: the interface and the group addresses
         // are still at their defaults.
         t.Put(kServerIP, "127.0.0.1");
         t.Put(kProtocol, int16_t(kProtocolContinuousMulticastPush));
       },
       false},
      {"multicast push to a unicast address",
       [](StandInTest& t) {
         t.Put(kServerIP, "127.0.0.1");
         t.Put(kProtocol, int16_t(kProtocolContinuousMulticastPush));
         t.Put(kMulticastInterface, "127.0.0.1");
         t.Call(kSetMulticast, {"239.1.1.1", int32_t(5556), "127.0.0.2", int32_t(5558)});
       },
       false},
      {"multicast push to port 0",
       [](StandInTest& t) {
         t.Put(kServerIP, "127.0.0.1");
         t.Put(kProtocol, int16_t(kProtocolContinuousMulticastPush));
         t.Put(kMulticastInterface, "127.0.0.1");
         // Differs from the working case below in the first port alone, so the port has to be the
         // cause of the refusal.
         t.Call(kSetMulticast, {"239.1.1.1", int32_t(0), "239.1.1.2", int32_t(5558)});
       },
       false},
      {"multicast push",
       [](StandInTest& t) {
         t.Put(kServerIP, "127.0.0.1");
         t.Put(kProtocol, int16_t(kProtocolContinuousMulticastPush));
         t.Put(kMulticastInterface, "127.0.0.1");
         t.Call(kSetMulticast, {"239.1.1.1", int32_t(5556), "239.1.1.2", int32_t(5558)});
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new control for each case, so that no address or multicast setting is carried over from
    // the one before.
    Make();
    log.events.clear();
    c.setup(*this);
    const DispResult r = Call(kConnect);
    if (c.connects) {
      EXPECT_EQ(r.value, DispValue(int32_t(0)));
      EXPECT_TRUE(WaitFor([&] { return control->connectionState() == kStateConnected; }));
    } else {
      EXPECT_EQ(r.value, DispValue(int32_t(-1)));
      // Settings that cannot work are refused within the call: the one event is state 3, with no
      // connecting state 0 before it.
      EXPECT_EQ(log.Numbers(event::kConnectionStateChanged), std::vector<int32_t>{3});
      EXPECT_EQ(Get(kConnectionState), DispValue(int16_t(kStateConnectFailed)));
    }
  }
}

// --- pictures ----------------------------------------------------------------------------------

TEST_F(StandInTest, PicturesAreJpegFramesWithTheirEvents) {
  const struct {
    int32_t stream;
    QSize size;
  } cases[] = {{1, {640, 480}}, {2, {352, 240}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    Make();
    log.events.clear();
    // Stream and notification are set before connecting, so the very first picture already has the
    // expected size and is reported.
    Put(member::kStreamID, c.stream);
    Put(member::kFrameNotify, true);
    Connect();
    // Waits for both kinds of event, because the rate is reported less often than the pictures and
    // is read further down.
    ASSERT_TRUE(
        WaitFor([&] { return Count(event::kNewFrame) >= 5 && Count(event::kFrameRate) >= 1; }));
    for (const Event& e : log.Of(event::kNewFrame)) {
      ASSERT_EQ(e.args.size(), 4u);
      EXPECT_EQ(e.args[2], DispValue(true));
      // The picture comes as a reference to a byte array. Type and target are checked with ASSERT
      // because the lines after them follow the pointer.
      ASSERT_EQ(e.args[3].type(), VarType::Ref);
      const auto& target = e.args[3].AsRef().target;
      ASSERT_TRUE(target && target->type() == VarType::Bytes);
      const Bytes& jpeg = target->AsBytes();
      // The second argument has to agree with the real number of bytes. Decoding those bytes then
      // shows that they form a whole JPEG of the stream's size.
      EXPECT_EQ(e.args[1], DispValue(int32_t(jpeg.size())));
      const QImage picture = QImage::fromData(jpeg.data(), int(jpeg.size()), "JPG");
      EXPECT_EQ(picture.size(), c.size);
    }
    EXPECT_EQ(Get(member::kFrameCodec), DispValue(int16_t(kFrameJpeg)));
    // Ten pictures a second; the first report may cover part of a second only.
    const int32_t rate = log.Numbers(event::kFrameRate).back();
    EXPECT_GE(rate, 1);
    EXPECT_LE(rate, 12);
  }

  // Without FrameNotify the pictures go on but no NewFrame is sent.
  Put(member::kFrameNotify, false);
  // Counted after notification is switched off, so pictures reported before that do not matter.
  // The control is the one from the last case and is still connected.
  const size_t before = Count(event::kNewFrame);
  // Half a second is time for about five pictures at ten a second.
  QTest::qWait(500);
  EXPECT_EQ(Count(event::kNewFrame), before);
  EXPECT_TRUE(SaveScreenshot(*control, "ombtestbed-standin-picture.png"));
}

TEST_F(StandInTest, ChannelsWithoutSignalReportVideoLoss) {
  // One above the number of channels with video, so this is the first channel without a signal.
  Put(member::kChannelID, int32_t(options.videoChannels + 1));
  Put(member::kFrameNotify, true);
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Count(event::kNewFrame) >= 3; }));
  for (const Event& e : log.Of(event::kNewFrame)) {
    // Frames are still reported during video loss, but the third argument is false and the
    // reference in the fourth has no target. Code that handles the event must look at one of these
    // before using the picture.
    EXPECT_EQ(e.args[2], DispValue(false));
    EXPECT_EQ(e.args[3], DispValue(VarRef{}));
  }
  // Being connected is not enough for a snapshot: without a signal the call fails with a message
  // and does not save the loss display.
  const DispResult r = Call(member::kSaveSnapshot, {dir.path().string(), "loss", true});
  EXPECT_EQ(r.status, DispStatus::Exception);
  EXPECT_EQ(r.description, "There is no picture to save.");
  EXPECT_TRUE(SaveScreenshot(*control, "ombtestbed-standin-video-loss.png"));
}

TEST_F(StandInTest, DigitalInputsAndOutputsAreReported) {
  Connect();
  // The inputs are reported every 100 ms without being asked for, so four reports take less than
  // half a second.
  ASSERT_TRUE(WaitFor([&] { return Count(event::kDigitalIO) >= 4; }));
  const auto io = log.Of(event::kDigitalIO);
  EXPECT_NE(io[1].args, io[2].args);  // they change
  control->SetDigitalIO(0x5A, 3);
  // Read without waiting: SetDigitalIO sends its event before it returns.
  const auto last = log.Of(event::kDigitalIO).back();
  EXPECT_EQ(last.args, (std::vector<DispValue>{int32_t(0x5A), int32_t(3)}));
}

// --- snapshots
// -------------------------------------------------------------------------------------

TEST_F(StandInTest, SnapshotsAreJpegFilesOfThePictureAsShown) {
  EXPECT_EQ(Call(member::kSaveSnapshot, {dir.path().string(), "early", true}).status,
            DispStatus::Exception);  // no picture before connecting
  Connect();
  const std::string folder = dir.path().string();
  ASSERT_TRUE(Call(member::kSaveSnapshot, {folder, "snap", true}).ok());
  // The same name again does not replace the first file. The second picture goes to snap_2.jpg,
  // which is opened below.
  ASSERT_TRUE(Call(member::kSaveSnapshot, {folder, "snap", true}).ok());
  EXPECT_EQ(Call(member::kRotate, {int32_t(90)}).value, DispValue(int32_t(0)));
  // An angle that is not accepted answers -1 and leaves the earlier 90 degrees in place.
  EXPECT_EQ(Call(member::kRotate, {int32_t(45)}).value, DispValue(int32_t(-1)));
  EXPECT_EQ(control->rotation(), 90);
  ASSERT_TRUE(Call(member::kSaveSnapshot, {folder, "turned", true}).ok());
  EXPECT_EQ(QImage(QString::fromStdString((dir / "snap.jpg").string())).size(), QSize(640, 480));
  EXPECT_EQ(QImage(QString::fromStdString((dir / "snap_2.jpg").string())).size(), QSize(640, 480));
  // A snapshot follows the rotation on display, so width and height change places: 640 x 480
  // becomes 480 x 640. The two files saved before the turn keep their size.
  EXPECT_EQ(QImage(QString::fromStdString((dir / "turned.jpg").string())).size(), QSize(480, 640));

  // A missing folder is not created, and a name that contains a path is refused, since "../x"
  // would put the file outside the chosen folder. Each message quotes the offending text.
  const struct {
    std::string folder, name, message;
  } refused[] = {
      {folder + "/missing", "x", "Path Invalid: \"" + folder + "/missing\""},
      {folder, "../x", "\"../x\" is not a file name."},
      {folder, "", "\"\" is not a file name."},
  };
  for (const auto& r : refused) {
    const DispResult result = Call(member::kSaveSnapshot, {r.folder, r.name, true});
    EXPECT_EQ(result.status, DispStatus::Exception) << r.name;
    EXPECT_EQ(result.description, r.message);
  }

  // No folder: the working folder.
  const QString saved = QDir::currentPath();
  // The working folder belongs to the whole process. The result is kept in ok and the folder put
  // back before the check, so that a failure does not affect later tests.
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder)));
  const bool ok = Call(member::kSaveSnapshot, {"", "here", true}).ok();
  QDir::setCurrent(saved);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(fs::exists(dir / "here.jpg"));
}

// --- pan, tilt, zoom, presets
// ---------------------------------------------------------------------

TEST_F(StandInTest, PanTiltZoomAndPresets) {
  using member::kPtzCommand;
  Connect();
  // The answer 0 means that the movement has begun. The pan angle then grows with time until a
  // stop command arrives.
  EXPECT_EQ(Call(kPtzCommand, {"right", int16_t(16)}).value, DispValue(int32_t(0)));
  ASSERT_TRUE(WaitFor([&] { return control->ptz().position().pan > 10; }));
  EXPECT_EQ(Call(kPtzCommand, {"pstop", int16_t(0)}).value, DispValue(int32_t(0)));
  // The position is read after the stop and again 300 ms later; the two have to be equal, not
  // merely close.
  const double pan = control->ptz().position().pan;
  QTest::qWait(300);
  EXPECT_DOUBLE_EQ(control->ptz().position().pan, pan);

  // Naming a preset also stores the present position in it: the recall below returns to this pan
  // and to tilt 0.
  EXPECT_TRUE(Call(member::kSetPresetName, {"Gate", int16_t(2)}).ok());
  // Each of the eight presets contributes its name followed by #. An unnamed first gives "#", the
  // second "Gate#" and the other six "######".
  EXPECT_EQ(Call(member::kGetPresetNames).value, DispValue("#Gate#######"));
  const DispResult out = Call(member::kSetPresetName, {"x", int16_t(0)});
  EXPECT_EQ(out.status, DispStatus::Exception);
  EXPECT_EQ(out.description, "Preset number 0 is out of range 1 to 8.");

  // Moves away from the stored position first, since otherwise the recall would have nothing to
  // change.
  Call(kPtzCommand, {"up", int16_t(16)});
  ASSERT_TRUE(WaitFor([&] { return control->ptz().position().tilt > 5; }));
  Call(kPtzCommand, {"tstop", int16_t(0)});
  // The list position 1 is preset 2.
  EXPECT_EQ(Call(kPtzCommand, {"gopreset", int16_t(1)}).value, DispValue(int32_t(0)));
  EXPECT_DOUBLE_EQ(control->ptz().position().pan, pan);
  EXPECT_DOUBLE_EQ(control->ptz().position().tilt, 0);
  EXPECT_EQ(control->ptz().currentPreset(), 2);
  // A list position that cannot be recalled and an unknown command both answer -1 as an ordinary
  // result. A bad number in SetPresetName, by contrast, fails the call.
  EXPECT_EQ(Call(kPtzCommand, {"gopreset", int16_t(0)}).value, DispValue(int32_t(-1)));
  EXPECT_EQ(Call(kPtzCommand, {"spin", int16_t(1)}).value, DispValue(int32_t(-1)));
}

// --- refused calls
// ----------------------------------------------------------------------------------

TEST_F(StandInTest, CallsTheControlRefuses) {
  using namespace member;
  // The statuses separate three stages. MemberNotFound means that the number and the kind of
  // access do not go together, BadParamCount and TypeMismatch concern the arguments, and Exception
  // is for a value of the right type but out of range, such as port 0 or 65536.
  const struct {
    const char* what;
    DispId id;
    DispKind kind;
    std::vector<DispValue> args;
    DispStatus status;
  } cases[] = {
      {"unknown method", 999, DispKind::Method, {}, DispStatus::MemberNotFound},
      {"unknown property", 999, DispKind::PropertyGet, {}, DispStatus::MemberNotFound},
      {"a property called as a method",
       kServerIP,
       DispKind::Method,
       {},
       DispStatus::MemberNotFound},
      {"a method got as a property",
       kConnect,
       DispKind::PropertyGet,
       {},
       DispStatus::MemberNotFound},
      {"put ConnectionState",
       kConnectionState,
       DispKind::PropertyPut,
       {int16_t(1)},
       DispStatus::MemberNotFound},
      {"put TitleText", kTitleText, DispKind::PropertyPut, {"x"}, DispStatus::MemberNotFound},
      {"Connect with an argument",
       kConnect,
       DispKind::Method,
       {int32_t(1)},
       DispStatus::BadParamCount},
      {"PtzCommand without speed",
       kPtzCommand,
       DispKind::Method,
       {"up"},
       DispStatus::BadParamCount},
      {"PtzCommand with a word for speed",
       kPtzCommand,
       DispKind::Method,
       {"up", "fast"},
       DispStatus::TypeMismatch},
      {"get with an argument",
       kServerIP,
       DispKind::PropertyGet,
       {int32_t(1)},
       DispStatus::BadParamCount},
      {"put without a value", kServerIP, DispKind::PropertyPut, {}, DispStatus::BadParamCount},
      {"HttpPort as text", kHttpPort, DispKind::PropertyPut, {"eighty"}, DispStatus::TypeMismatch},
      {"HttpPort 0", kHttpPort, DispKind::PropertyPut, {int32_t(0)}, DispStatus::Exception},
      {"HttpPort 65536", kHttpPort, DispKind::PropertyPut, {int32_t(65536)}, DispStatus::Exception},
      {"Protocol 6", kProtocol, DispKind::PropertyPut, {int16_t(6)}, DispStatus::Exception},
      {"MediaType 3", kMediaType, DispKind::PropertyPut, {int16_t(3)}, DispStatus::Exception},
      {"CodecType 3", kCodecType, DispKind::PropertyPut, {int32_t(3)}, DispStatus::Exception},
      {"a frame as ServerIP",
       kServerIP,
       DispKind::PropertyPut,
       {Bytes{1}},
       DispStatus::TypeMismatch},
  };
  // One control serves all the cases, which is possible because a refused call changes nothing
  // that a later case depends on.
  for (const auto& c : cases) {
    EXPECT_EQ(control->Invoke(c.id, c.kind, c.args).status, c.status) << c.what;
  }
  // Values that convert are taken.
  EXPECT_TRUE(Put(kHttpPort, "8080").ok());
  // The text "8080" was converted when it was put, so it is read back as a number. Protocol
  // likewise comes back as 16 bits although it was put as 32.
  EXPECT_EQ(Get(kHttpPort), DispValue(int32_t(8080)));
  EXPECT_TRUE(Put(kProtocol, int32_t(2)).ok());
  EXPECT_EQ(Get(kProtocol), DispValue(int16_t(2)));
  // The argument has the right type, so the call itself succeeds and the refusal is in the
  // returned number.
  EXPECT_EQ(Call(kStartRecord, {int16_t(2)}).value, DispValue(int32_t(-1)));
}

// --- HTTP commands
// ------------------------------------------------------------------------------------

TEST_F(StandInTest, HttpCommandsReachTheServer) {
  const std::string auth = LoopbackHttpServer::BasicAuthorization("root", "pass");
  // Must be created before the server, whose handler asks for its port. It answers normally, so a
  // redirect that was followed would show up in its list of requests.
  LoopbackHttpServer redirectTarget([](const HttpRequest&) { return HttpResponse{}; });
  LoopbackHttpServer server([&](const HttpRequest& r) {
    HttpResponse answer;
    // rfind with position 0 tests whether the target starts with "/secure".
    if (r.target.rfind("/secure", 0) == 0) {
      // Header names are looked up in lower case. Without the exact credentials the answer is a
      // challenge, which is what prompts a client to send them.
      const auto it = r.headers.find("authorization");
      if (it == r.headers.end() || it->second != auth) {
        return HttpResponse{
            401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"cam\""}}, "no", 0, false};
      }
      answer.body = "secret ok";
    } else if (r.target == "/missing") {
      return HttpResponse{404, "Not Found", {}, "gone", 0, false};
    } else if (r.target == "/moved") {
      return HttpResponse{
          302,
          "Found",
          {{"Location", "http://127.0.0.1:" + std::to_string(redirectTarget.port()) + "/x"}},
          "moved",
          0,
          false};
    } else if (r.target == "/slow") {
      // Four seconds is well past the one-second timeout set below, so the control has to give up
      // first.
      answer.delayMs = 4000;
    } else if (r.target == "/huge") {
      // 1.5 MiB, more than the control accepts as a reply.
      answer.body = std::string(1536 * 1024, 'h');
    } else if (r.target == "/drop") {
      answer.dropConnection = true;
    } else {
      // Echoing method, target and body lets one string show both what was sent and that the reply
      // came back whole.
      answer.body = "echo " + r.method + " " + r.target + " [" + r.body + "]";
    }
    return answer;
  });

  using member::kHttpCommand;
  // Failure texts are given by their beginning because the rest varies, for example with the port
  // the server was given.
  const struct {
    const char* what;
    std::string verb, command;
    bool show;
    std::string user, password;
    int port;  // 0: the server's
    DispStatus status;
    std::string result;        // the text returned, or the start of the failure's description
    std::string target, body;  // what the server received ("" target: no request)
  } cases[] = {
      {"GET", "GET", "/cgi-bin/status.cgi?x=1&y=two", true, "", "", 0, DispStatus::Ok,
       "echo GET /cgi-bin/status.cgi?x=1&y=two []", "/cgi-bin/status.cgi?x=1&y=two", ""},
      {"GET without a leading slash", "get", "cgi-bin/a.cgi", true, "", "", 0, DispStatus::Ok,
       "echo GET /cgi-bin/a.cgi []", "/cgi-bin/a.cgi", ""},
      {"POST sends the query as its body", "POST", "/cgi-bin/set.cgi?a=1&b=2", true, "", "", 0,
       DispStatus::Ok, "echo POST /cgi-bin/set.cgi [a=1&b=2]", "/cgi-bin/set.cgi", "a=1&b=2"},
      {"POST without Show Return", "POST", "/cgi-bin/set.cgi?a=1", false, "", "", 0, DispStatus::Ok,
       "", "/cgi-bin/set.cgi", "a=1"},
      {"credentials on the server's challenge", "GET", "/secure/x", true, "root", "pass", 0,
       DispStatus::Ok, "secret ok", "/secure/x", ""},
      {"wrong password", "GET", "/secure/x", true, "root", "wrong", 0, DispStatus::Exception,
       "The server answered HTTP 401", "/secure/x", ""},
      {"no user", "GET", "/secure/x", true, "", "", 0, DispStatus::Exception,
       "The server answered HTTP 401", "/secure/x", ""},
      {"not found", "GET", "/missing", true, "", "", 0, DispStatus::Exception,
       "The server answered HTTP 404 Not Found.", "/missing", ""},
      {"a redirect is not followed", "GET", "/moved", true, "", "", 0, DispStatus::Ok, "moved",
       "/moved", ""},
      {"no reply in time", "GET", "/slow", true, "", "", 0, DispStatus::Exception,
       "No reply from 127.0.0.1:", "/slow", ""},
      {"a reply too large", "GET", "/huge", true, "", "", 0, DispStatus::Exception,
       "The reply from 127.0.0.1:", "/huge", ""},
      {"connection closed without a reply", "GET", "/drop", true, "", "", 0, DispStatus::Exception,
       "The command could not be sent to 127.0.0.1:", "/drop", ""},
      {"nothing listens", "GET", "/x", true, "", "", LoopbackHttpServer::UnusedPort(),
       DispStatus::Exception, "The command could not be sent to 127.0.0.1:", "", ""},
      {"another verb", "DELETE", "/x", true, "", "", 0, DispStatus::Exception,
       "Unsupported HTTP verb \"DELETE\"", "", ""},
  };
  // Changed before the loop, since Make passes the options to each new control.
  options.httpTimeoutMs = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    // The server is shared by all cases, so each one compares with the number of requests seen
    // before it.
    const size_t before = server.requests().size();
    Put(member::kServerIP, "127.0.0.1");
    Put(member::kHttpPort, int32_t(c.port ? c.port : server.port()));
    Put(member::kUserName, c.user);
    Put(member::kPassword, c.password);
    QElapsedTimer timer;
    timer.start();
    const DispResult r = Call(kHttpCommand, {c.verb, "", c.command, c.show});
    EXPECT_LT(timer.elapsed(), 3500);  // the slow server answers after 4 s
    ASSERT_EQ(r.status, c.status) << r.description;
    if (r.ok()) {
      // With Show Return off the command still goes out and succeeds, but the text returned is
      // empty.
      EXPECT_EQ(r.value, DispValue(c.result));
    } else {
      EXPECT_EQ(r.description.rfind(c.result, 0), 0u) << r.description;
    }
    const auto requests = server.requests();
    // An unsupported verb is refused before anything is sent, and with no listener the request
    // goes nowhere. In both cases the server's list must not grow.
    if (c.target.empty()) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    // More than before, not exactly one more: credentials are sent on a challenge, so one command
    // can take two requests. The last of them is the one examined.
    ASSERT_GT(requests.size(), before);
    const HttpRequest& got = requests.back();
    EXPECT_EQ(got.target, c.target);
    // The verb is accepted in any case and sent in capitals: "get" arrives as GET.
    EXPECT_EQ(got.method, c.verb == "get" ? "GET" : c.verb);
    EXPECT_EQ(got.body, c.body);
    if (c.verb == "POST") {
      // A POST moves the text after the question mark into the body, so it has to be labelled as
      // form data for the server to read it.
      EXPECT_EQ(got.headers.at("content-type"), "application/x-www-form-urlencoded");
    }
  }
  // The redirect case returned the text of the 302 answer itself, and the address in its Location
  // header was never contacted.
  EXPECT_TRUE(redirectTarget.requests().empty());

  // A server address that is no address is refused before anything is sent.
  Put(member::kServerIP, "camera.example");
  const DispResult named = Call(kHttpCommand, {"GET", "", "/x", true});
  EXPECT_EQ(named.description, "Invalid server address \"camera.example\".");
}

TEST_F(StandInTest, PicturesGoOnWhileAnHttpCommandWaits) {
  LoopbackHttpServer server([](const HttpRequest&) {
    HttpResponse r;
    // Long enough for about ten pictures and well within the five-second timeout, so the command
    // still succeeds.
    r.delayMs = 1000;
    r.body = "late";
    return r;
  });
  Put(member::kFrameNotify, true);
  Connect();
  Put(member::kHttpPort, int32_t(server.port()));
  const size_t before = Count(event::kNewFrame);
  const DispResult r = Call(member::kHttpCommand, {"GET", "", "/wait", true});
  EXPECT_EQ(r.value, DispValue("late"));
  // The call does not return before the reply is there, yet pictures must go on being reported
  // meanwhile. Three of about ten leaves room for a slow machine.
  EXPECT_GE(Count(event::kNewFrame), before + 3);
}

// --- recordings
// ---------------------------------------------------------------------------------------

TEST_F(StandInTest, RecordingRefusedWithoutAFolder) {
  // Connected first, so that the folder is the sole reason for the refusal.
  Connect();
  const struct { std::string path; } cases[] = {{""}, {(dir / "missing").string()}};
  for (const auto& c : cases) {
    log.events.clear();
    Put(member::kRecordFilePath, c.path);
    EXPECT_EQ(Call(member::kStartRecord, {int16_t(0)}).value, DispValue(int32_t(5)));
    // The refusal is both returned and reported, once, and no recording begins. The StopRecord
    // after the loop therefore answers 1.
    EXPECT_EQ(log.Numbers(event::kRecordStatus), std::vector<int32_t>{5});
    EXPECT_FALSE(control->recording());
  }
  EXPECT_EQ(Call(member::kStopRecord, {int16_t(0)}).value, DispValue(int32_t(1)));
}

TEST_F(StandInTest, RecordingsHoldWhatTheMediaTypeOffers) {
  const struct {
    int16_t media;
    bool video, audio;
  } cases[] = {{kMediaAV, true, true}, {kMediaVideo, true, false}, {kMediaAudio, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    Make();
    log.events.clear();
    // A folder for each media type keeps the file names of the three recordings apart.
    const fs::path folder = dir / ("media" + std::to_string(c.media));
    fs::create_directories(folder);
    Put(member::kMediaType, c.media);
    Put(member::kChannelID, int32_t(2));
    Put(member::kRecordFilePath, folder.string());
    Connect();
    ASSERT_EQ(Call(member::kStartRecord, {int16_t(0)}).value, DispValue(int32_t(0)));
    EXPECT_TRUE(control->recording());
    QTest::qWait(1500);
    ASSERT_EQ(Call(member::kStopRecord, {int16_t(0)}).value, DispValue(int32_t(0)));
    EXPECT_EQ(log.Numbers(event::kRecordStatus), (std::vector<int32_t>{3, 1, 4}));
    ASSERT_EQ(control->recordedFiles().size(), 1u);
    const fs::path file = control->recordedFiles()[0];
    // The file name starts with the channel chosen above, here channel 2.
    EXPECT_EQ(file.filename().string().rfind("CH2_", 0), 0u) << file;
    uint32_t damaged = 0;
    const auto packets = ReadBack(file, &damaged);
    EXPECT_EQ(damaged, 0u);
    const size_t video = CountKind(packets, PacketKind::MotionJpeg);
    const size_t audio = CountKind(packets, PacketKind::Audio);
    // Nothing but pictures and audio may be in the file.
    EXPECT_EQ(video + audio, packets.size());
    // Compares presence with what the media type offers, so it fails both when a kind is missing
    // and when an unwanted one was recorded.
    EXPECT_EQ(video > 0, c.video) << video;
    EXPECT_EQ(audio > 0, c.audio) << audio;
    uint32_t lastTime = 0;
    for (const auto& p : packets) {
      if (p.kind == PacketKind::MotionJpeg) {
        EXPECT_EQ(p.pictureCode, 0x12);
        // Picture times may repeat, as several fall in one second, but must not go back.
        EXPECT_GE(p.timestamp, lastTime);
        lastTime = p.timestamp;
        EXPECT_EQ(QImage::fromData(p.payload.data(), int(p.payload.size()), "JPG").size(),
                  QSize(640, 480));
      } else {
        EXPECT_EQ(p.audioChunk, 800);
      }
    }
    if (c.audio) {
      // 1.5 seconds would hold fifteen chunks of 800 bytes; ten allows for a late start and slow
      // timers.
      EXPECT_GE(audio, 10u);  // 100 ms each
    }
  }
}

TEST_F(StandInTest, FilesAreBegunAnewAtTheirTimeLimit) {
  Connect();
  Put(member::kRecordFilePath, dir.path().string());
  // The shortest limit in whole seconds, so a second file appears soon.
  Put(member::kRecordFileTime, int32_t(1));
  ASSERT_EQ(Call(member::kStartRecord, {int16_t(0)}).value, DispValue(int32_t(0)));
  ASSERT_TRUE(WaitFor([&] { return control->recordedFiles().size() >= 2; }));
  Call(member::kStopRecord, {int16_t(0)});
  const auto statuses = log.Numbers(event::kRecordStatus);
  // The first file is announced by the start statuses and each later one by a new-file status,
  // hence one fewer than the number of files.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kRecordNewFile),
            std::ptrdiff_t(control->recordedFiles().size() - 1));
  for (const auto& f : control->recordedFiles()) {
    const auto packets = ReadBack(f);
    // A file has to be begun for a packet that goes into it, so even the last one, cut short by
    // the stop, holds a picture.
    EXPECT_GT(CountKind(packets, PacketKind::MotionJpeg), 0u) << f;
  }
}

TEST_F(StandInTest, FileTypeAviConvertsEachFinishedRecording) {
  // The spy watches this particular control, so Make must not be called after it.
  QSignalSpy converted(control.get(), &CStandInControl::conversionFinished);
  Connect();
  Put(member::kRecordFilePath, dir.path().string());
  ASSERT_EQ(Call(member::kStartRecord, {int16_t(kFileTypeAvi)}).value, DispValue(int32_t(0)));
  QTest::qWait(2500);
  ASSERT_EQ(Call(member::kStopRecord, {int16_t(kFileTypeAvi)}).value, DispValue(int32_t(0)));
  // Conversion goes on after StopRecord has returned, so its end is awaited through the signal,
  // for up to a minute.
  ASSERT_TRUE(WaitFor([&] { return converted.count() == 1; }, 60000));
  // By the time the signal is seen, the finished conversion must no longer be counted as running.
  EXPECT_EQ(control->conversionsRunning(), 0);
  // The arguments are the recording, the AVI file and whether the conversion succeeded.
  const QList<QVariant> args = converted.takeFirst();
  EXPECT_TRUE(args.at(2).toBool());
  const fs::path pes = args.at(0).toString().toStdString();
  const fs::path avi = args.at(1).toString().toStdString();
  EXPECT_EQ(avi, fs::path(pes).replace_extension(".avi"));
  EXPECT_TRUE(fs::exists(pes));  // the recording stays

  std::string error;
  const auto info = converter::testgen::InspectAvi(converter::testgen::ReadFile(avi), &error);
  ASSERT_TRUE(info) << error;
  // The frames in the recording set the number expected in the AVI, since the exact count depends
  // on timing.
  const size_t frames = CountKind(ReadBack(pes), PacketKind::MotionJpeg);
  // Needs ffprobe on the search path. With -count_frames it decodes the whole stream, so damaged
  // pictures would lead to messages on its error output, which has to stay empty.
  const auto probe = converter::testgen::Run(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", avi.string()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  EXPECT_EQ(probe.out, "mjpeg,640,480," + std::to_string(frames) + "\n");
  EXPECT_EQ(log.Numbers(event::kRecordStatus), (std::vector<int32_t>{3, 1, 4}));
}

TEST_F(StandInTest, AConversionThatFailsIsReported) {
  // The AVI name is taken by a folder: the conversion cannot write it.
  QSignalSpy converted(control.get(), &CStandInControl::conversionFinished);
  Connect();
  Put(member::kRecordFilePath, dir.path().string());
  ASSERT_EQ(Call(member::kStartRecord, {int16_t(kFileTypeAvi)}).value, DispValue(int32_t(0)));
  // Two statuses, start and recording, mean that the file exists even if it is not yet listed as
  // recorded.
  ASSERT_TRUE(WaitFor([&] {
    return !control->recordedFiles().empty() || log.Numbers(event::kRecordStatus).size() >= 2;
  }));
  // The file being written is the newest .pes in the folder.
  fs::path pes;
  // The folder holds a single file at this point, so the loop ends with its path.
  for (const auto& e : fs::directory_iterator(dir.path())) pes = e.path();
  ASSERT_EQ(pes.extension(), ".pes");
  // Made while recording is still going on, so that it is in place before the conversion starts.
  fs::create_directories(fs::path(pes).replace_extension(".avi"));
  QTest::qWait(500);
  Call(member::kStopRecord, {int16_t(kFileTypeAvi)});
  ASSERT_TRUE(WaitFor([&] { return converted.count() == 1; }, 60000));
  EXPECT_FALSE(converted.takeFirst().at(2).toBool());
  // The failure arrives as status 7 after the normal stop status: the recording itself ended
  // properly.
  EXPECT_EQ(log.Numbers(event::kRecordStatus), (std::vector<int32_t>{3, 1, 4, 7}));
  // The conversion has neither removed nor replaced what was in its way.
  EXPECT_TRUE(fs::is_directory(fs::path(pes).replace_extension(".avi")));
}

TEST_F(StandInTest, GoingAwayEndsTheRecordingAndItsConversion) {
  // The control is destroyed once with a conversion just started and once in the middle of a
  // recording. Both have to end in the same way.
  const struct {
    const char* what;
    bool stopFirst;
  } cases[] = {{"stopped, conversion running", true}, {"still recording", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    const fs::path folder = dir / (c.stopFirst ? "stopped" : "recording");
    fs::create_directories(folder);
    Connect();
    Put(member::kRecordFilePath, folder.string());
    Call(member::kStartRecord, {int16_t(kFileTypeAvi)});
    QTest::qWait(1000);
    if (c.stopFirst) Call(member::kStopRecord, {int16_t(kFileTypeAvi)});
    control.reset();  // waits for the conversion; nothing arrives afterwards
    // Gives events that were still queued a chance to run, so that one meant for the destroyed
    // control would show up here.
    QTest::qWait(200);
    std::vector<std::string> names;
    // These are the extensions alone, since the file names contain the time of recording.
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().extension());
    // A folder is listed in no particular order, so the list is sorted before comparing.
    std::sort(names.begin(), names.end());
    // Exactly one recording and one AVI, with no partial files left over. The second case shows
    // that destruction also stops a running recording and has it converted.
    EXPECT_EQ(names, (std::vector<std::string>{".avi", ".pes"}));
  }
}

}  // namespace
}  // namespace vsp::testbed
