// The dialog with the stand-in control, used for real: connecting to the loopback address, the
// live picture and what the events show, presets, saved frames, a CGI command to a server of the
// test's own on 127.0.0.1, recordings converted by ombconv and read by ffprobe frame by frame,
// and ombtestbed itself starting on an X server (Xvfb). Screenshots go to the working folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <set>

#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Tools.h"
#include "testbed/core/ControlMembers.h"
#include "testbed/dialog/IpAddressCtrl.h"
#include "testbed/dialog/TestBedDlg.h"
#include "testbed/standin/StandInControl.h"
#include "testbed/tests/LoopbackHttpServer.h"
#include "testbed/tests/PesReadBack.h"
#include "testbed/tests/QtTestSupport.h"

namespace vsp::testbed {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using converter::PacketKind;
namespace testgen = converter::testgen;
using converter::testgen::TempDir;

class ProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    settings = std::make_unique<QSettings>(QString::fromStdString((dir / "settings.ini").string()),
                                           QSettings::IniFormat);
    StandInOptions options;
    options.connectDelayMs = 100;
    options.httpTimeoutMs = 5000;
    auto c = std::make_unique<CStandInControl>(options);
    // The dialog takes ownership two steps later, so the plain pointer is kept here for the tests
    // to query; it is valid only while the dialog lives.
    control = c.get();
    TestBedServices s;
    s.messages = &messages;
    s.modal = &modal;
    s.settings = settings.get();
    s.frameFolder = frames;
    // Both folders must exist before a test lists them, since the directory iterator in FilesIn
    // throws on a missing folder.
    fs::create_directories(frames);
    fs::create_directories(recordings);
    dlg = std::make_unique<CTestBedDlg>(std::move(c), s);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    // The stand-in opens no connection for its picture; the tests point it at loopback anyway.
    dlg->ControlAs<CIpAddressCtrl>(IDC_SERVER_IP)->setAddress({127, 0, 0, 1});
  }
  // The dialog was handed plain pointers to the settings, messages and modal members, so it is
  // destroyed while they still exist. The control goes with it, and its pointer must not be used
  // afterwards.
  void TearDown() override { dlg.reset(); }

  QLineEdit* Edit(int id) { return dlg->ControlAs<QLineEdit>(id); }
  void Click(int id) { dlg->ControlAs<QAbstractButton>(id)->click(); }
  // Gives "?" for a widget of another kind, such as a combo box. That fails a comparison with a
  // caption but would satisfy a wait for non-empty text.
  std::string Text(int id) {
    QWidget* w = dlg->Control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    return "?";
  }
  // Waits for the button caption first, then for the rate and DI fields to fill, so a test starts
  // with reports already arriving. A failed ASSERT here leaves only this helper; the calling test
  // carries on.
  void ConnectWithPicture() {
    Click(IDC_CONNECT);
    ASSERT_TRUE(WaitFor([&] { return Text(IDC_CONNECT) == "Stop"; }));
    ASSERT_TRUE(WaitFor([&] { return !Text(IDC_FRAME_RATE).empty() && !Text(IDC_DI).empty(); }));
  }
  // Looks in the folder itself, not below it, and the extension includes its dot. Directory order
  // is unspecified, hence the sort.
  std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() == ext) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // Records for `ms` with the File Type given, through the dialog.
  fs::path Record(const char* fileType, int ms) {
    Edit(IDC_RECORD_FILE_PATH)->setText(QString::fromStdString(recordings.string()));
    dlg->ControlAs<QComboBox>(IDC_FILE_TYPE)->setCurrentText(fileType);
    Click(IDC_RECORD);
    EXPECT_EQ(Text(IDC_RECORD), "Stop Record");
    EXPECT_TRUE(WaitFor([&] { return Text(IDC_RECORD_STATUS) == "Recording"; }));
    // qWait keeps the event loop turning while the recording runs; a plain sleep would block this
    // thread's events.
    QTest::qWait(ms);
    // The same button stops the recording. The captions are checked without a wait, so stopping
    // has to finish inside the click.
    Click(IDC_RECORD);
    EXPECT_EQ(Text(IDC_RECORD_STATUS), "Stop");
    EXPECT_EQ(Text(IDC_RECORD), "Start Record");
    const auto files = FilesIn(recordings, ".pes");
    // The folder is new for each test, so exactly one file is expected; a second Record in the
    // same test would break this. An empty path tells the caller that nothing was written.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files[0];
  }

  // ffprobe's count of the video frames it decoded, and that ffmpeg decodes them all cleanly.
  void ExpectEveryFrameReadable(const fs::path& avi, size_t frames) {
    std::string error;
    ASSERT_TRUE(converter::testgen::InspectAvi(converter::testgen::ReadFile(avi), &error)) << error;
    const auto probe = testgen::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                     "stream=codec_type,codec_name,width,height,nb_read_frames",
                                     "-of", "csv=p=0", avi.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    // For 30 frames the expected start is "mjpeg,video,640,480,30" and a line end. The line end
    // keeps 30 from matching 300, and comparing from position 0 requires video to be the first
    // stream.
    const std::string video = "mjpeg,video,640,480," + std::to_string(frames) + "\n";
    EXPECT_EQ(probe.out.substr(0, video.size()), video) << probe.out;
    EXPECT_NE(probe.out.find("pcm_mulaw,audio"), std::string::npos) << probe.out;
    // The null output decodes everything and writes no file; with only errors logged, an empty
    // error stream means that no frame gave trouble.
    const auto decode =
        testgen::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", avi.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
  }

  // Declaration order matters: the two folder paths are built from dir, which must come first.
  TempDir dir;
  fs::path frames = dir / "frames";
  fs::path recordings = dir / "recordings";
  std::unique_ptr<QSettings> settings;
  RecordingMessages messages;
  RecordingModal modal;
  CStandInControl* control = nullptr;
  std::unique_ptr<CTestBedDlg> dlg;
};

TEST_F(ProgramTest, LivePictureAndReports) {
  EXPECT_EQ(dlg->windowTitle().toStdString(), CStandInControl::kTitle);
  EXPECT_TRUE(SaveScreenshot(*dlg, "ombtestbed-dialog.png"));
  ConnectWithPicture();
  EXPECT_EQ(control->connectionState(), kStateConnected);

  // The wait below relies on this click, which turns on the report that fills the frame size.
  Click(IDC_FRAME_NOTIFY);  // Frame Size
  ASSERT_TRUE(WaitFor([&] { return !Text(IDC_FRAME_SIZE).empty(); }));
  EXPECT_GT(std::stoi(Text(IDC_FRAME_SIZE)), 1000);
  const int rate = std::stoi(Text(IDC_FRAME_RATE));
  EXPECT_GE(rate, 1);
  EXPECT_LE(rate, 12);
  EXPECT_EQ(Text(IDC_DI).size(), 8u);
  EXPECT_TRUE(Text(IDC_DO1) == "Open" || Text(IDC_DO1) == "Close");

  // Save New Frame writes the picture the control delivered last.
  Click(IDC_SAVE_NEW_FRAME);
  const auto saved = FilesIn(frames, ".jpg");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(QImage(QString::fromStdString(saved[0].string())).size(), QSize(640, 480));

  // Presets: none named yet, then one stored and listed.
  Click(IDC_GET_PRESET_NAME);
  auto* list = dlg->ControlAs<QComboBox>(IDC_PRESET_LIST);
  ASSERT_EQ(list->count(), PtzState::kPresetCount);
  // List indexes start at 0 and presets at 1, so index 1 is preset 2, and an unnamed preset is
  // listed by its number.
  EXPECT_EQ(list->itemText(1).toStdString(), "2");
  list->setCurrentIndex(1);
  Edit(IDC_PRESET_NAME)->setText("Gate");
  Click(IDC_SET_PRESET);
  Click(IDC_GET_PRESET_NAME);
  EXPECT_EQ(list->itemText(1).toStdString(), "Gate");
  // The list was fetched again, so the entry is selected anew before Go; index 1 must reach the
  // control as preset 2.
  list->setCurrentIndex(1);
  Click(IDC_GO_PRESET);
  EXPECT_EQ(control->ptz().currentPreset(), 2);

  // Pan with the mouse held on Right.
  QTest::mousePress(dlg->Control(IDC_RIGHT), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return control->ptz().position().pan > 5; }));
  QTest::mouseRelease(dlg->Control(IDC_RIGHT), Qt::LeftButton);
  // Checked straight after the release, so letting go of the button must stop the movement at
  // once.
  EXPECT_FALSE(control->ptz().moving());

  Click(IDC_MOTION_EDIT_MODE);  // Motion Edit Mode
  Click(IDC_TALK_BUTTON);       // Talk Button
  Click(IDC_ROTATE_90);         // Rotate 90
  EXPECT_EQ(control->rotation(), 90);
  QTest::qWait(300);
  EXPECT_TRUE(SaveScreenshot(*dlg, "ombtestbed-dialog-connected.png"));
  EXPECT_TRUE(messages.shown.empty());

  Click(IDC_CONNECT);
  EXPECT_EQ(Text(IDC_CONNECT), "Connect");
  EXPECT_EQ(control->connectionState(), kStateDisconnected);
}

TEST_F(ProgramTest, ARecordingConvertsWithOmbconvAndEveryFrameIsRead) {
  ConnectWithPicture();
  const fs::path pes = Record("PES", 3000);
  ASSERT_FALSE(pes.empty());
  const auto packets = ReadBack(pes);
  // This count, read from the recording itself, is what the converted file must match, so a frame
  // lost or added in conversion fails the test.
  const size_t video = CountKind(packets, PacketKind::MotionJpeg);
  EXPECT_GE(video, 10u);
  EXPECT_GE(CountKind(packets, PacketKind::Audio), 10u);

  const auto r = testgen::Run({OMBCONV_PATH, "--convert", pes.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const fs::path avi = fs::path(pes).replace_extension(".avi");
  ASSERT_TRUE(fs::exists(avi)) << r.out << r.err;
  ExpectEveryFrameReadable(avi, video);
  EXPECT_TRUE(SaveScreenshot(*dlg, "ombtestbed-dialog-recorded.png"));
}

TEST_F(ProgramTest, FileTypeAviConvertsWhenTheRecordingStops) {
  ConnectWithPicture();
  const fs::path pes = Record("AVI", 2000);
  ASSERT_FALSE(pes.empty());
  const fs::path avi = fs::path(pes).replace_extension(".avi");
  // The file may exist while it is still being written, so the wait also needs the count of
  // running conversions to drop to zero.
  ASSERT_TRUE(
      WaitFor([&] { return fs::exists(avi) && control->conversionsRunning() == 0; }, 60000));
  ExpectEveryFrameReadable(avi, CountKind(ReadBack(pes), PacketKind::MotionJpeg));
}

TEST_F(ProgramTest, CgiCommandToALoopbackServer) {
  // The answer echoes the method and target, so the message box text shows what was actually sent.
  LoopbackHttpServer server([](const HttpRequest& r) {
    HttpResponse answer;
    answer.body = "model=stand-in\r\nrequest=" + r.method + " " + r.target;
    return answer;
  });
  Edit(IDC_HTTP_PORT)->setText(QString::number(server.port()));
  Edit(IDC_USERNAME)->setText("viewer");
  Edit(IDC_HTTP_CMD)->setText("/cgi-bin/admin/getparam.cgi?model");
  Click(IDC_SHOW_RETURN);  // Show Return
  Click(IDC_GET);          // Get
  // There is no wait after the click, so the command and its answer must be complete when the
  // click returns.
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].text,
            "model=stand-in\r\nrequest=GET /cgi-bin/admin/getparam.cgi?model");
  Click(IDC_SHOW_RETURN);
  Click(IDC_POST);  // Post, without Show Return
  ASSERT_EQ(messages.shown.size(), 2u);
  EXPECT_EQ(messages.shown[1].text, "Command sent successfully");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  // Post splits the command at the question mark: the path becomes the target and "model" becomes
  // the body, whereas Get sent both in the target.
  EXPECT_EQ(requests[1].target, "/cgi-bin/admin/getparam.cgi");
  EXPECT_EQ(requests[1].body, "model");

  // Nothing listens on the port: the failure is shown, not "Command sent successfully".
  Edit(IDC_HTTP_PORT)->setText(QString::number(LoopbackHttpServer::UnusedPort()));
  Click(IDC_GET);
  ASSERT_EQ(messages.shown.size(), 3u);
  EXPECT_EQ(messages.shown[2].icon, IMessageBoxes::Icon::Error);
  // rfind from position 0 is a test of the beginning only, because the port and what follows vary.
  EXPECT_EQ(messages.shown[2].text.rfind("The command could not be sent to 127.0.0.1:", 0), 0u)
      << messages.shown[2].text;
}

TEST(ProgramStartTest, StartsUnderXvfb) {
  TempDir dir;
  const fs::path shot = fs::current_path() / "ombtestbed-xvfb.png";
  // A picture left by an earlier run would otherwise pass the checks below.
  fs::remove(shot);
  const fs::path out = dir / "out.txt";
  // The program prints a line once its dialog is up; the screen is taken a second later.
  const std::string script =
      "\"$0\" --quit-after 8000 >\"$1\" 2>&1 & pid=$!\n"
      "i=0\n"
      "while ! grep -q 'dialog shown' \"$1\"; do\n"
      "  i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.1\n"
      "done\n"
      "sleep 1\n"
      "import -window root \"$2\"\n"
      "wait $pid\n";
  // The arguments after the script become $0, $1 and $2: program, output file and screenshot.
  // Unsetting the platform variable stops an inherited choice from bypassing the X server. The
  // script waits at most about 120 seconds (1200 times 0.1) for the line, and its closing wait
  // makes the program's exit status the script's own.
  const auto r = testgen::Run({"env", "-u", "QT_QPA_PLATFORM", "HOME=" + dir.path().string(),
                               "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "sh", "-c", script,
                               OMBTESTBED_PATH, out.string(), shot.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const Bytes bytes = converter::testgen::ReadFile(out);
  const std::string printed(bytes.begin(), bytes.end());
  EXPECT_NE(printed.find("ombtestbed: dialog shown"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ombtestbed: closing after 8000 ms"), std::string::npos) << printed;
  // The screen shows the dialog: far from one colour.
  const QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  std::set<QRgb> colours;
  // Every seventh pixel each way is enough: 183 by 147 samples on a 1280 by 1024 screen.
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 20u);
}

// A value that is not a number must end the program with status 2, with both the reason and the
// usage on the error stream.
TEST(ProgramStartTest, BadCommandLine) {
  const auto r = testgen::Run({OMBTESTBED_PATH, "--quit-after", "soon"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--quit-after needs a number of milliseconds"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: ombtestbed"), std::string::npos);
}

}  // namespace
}  // namespace vsp::testbed
