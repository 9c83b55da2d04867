// The converter window driven as a person would, offscreen: folders, modes, runs with their
// progress window, cancel, failures, the double click, closing during a run, the about box.
// Message boxes, the folder chooser and the desktop are fakes; recordings are real files and
// every AVI file written is read back.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"
#include "converter/ui/AboutDlg.h"
#include "converter/ui/ConvertProgress.h"
#include "converter/ui/ConverterApp.h"
#include "converter/ui/ConverterDlg.h"
#include "converter/ui/SingleInstance.h"
#include "converter/ui/TabControl.h"

// Readable texts in failure messages.
void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using testgen::Bytes;
using testgen::RecordingBuilder;

enum class Content { Video, Audio, Both };

// A small recording (fake payloads: the window is not about decoding).
Bytes Recording(Content content, int frames = 20) {
  RecordingBuilder b;
  for (int i = 0; i < frames; ++i) {
    testgen::VideoPacket how;
    how.timestamp = 1000 + uint32_t(i / 10);
    if (content != Content::Audio) b.Video(Bytes(300 + size_t(i), uint8_t(0x40 + i)), how);
    if (content != Content::Video && i % 2 == 0) b.Audio(Bytes(200, 0x7F));
  }
  return b.bytes();
}

// The stream types of an AVI file ("vids", "auds"), or nullopt when it is missing or invalid.
std::optional<std::vector<std::string>> StreamsOf(const fs::path& avi) {
  std::error_code ec;
  if (!fs::exists(avi, ec)) return std::nullopt;
  std::string error;
  const auto info = testgen::InspectAvi(testgen::ReadFile(avi), &error);
  if (!info) return std::nullopt;
  std::vector<std::string> types;
  for (const auto& s : info->streams) types.push_back(s.type);
  return types;
}
using Streams = std::vector<std::string>;

// Waits, handling the window's events, until `done` holds; false after two minutes.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 120000) return false;
    QTest::qWait(5);
  }
  return true;
}

// Runs `f` on the window's thread and waits for it (from the worker's hook).
void OnWindowThread(QObject* context, const std::function<void()>& f) {
  QMetaObject::invokeMethod(context, f, Qt::BlockingQueuedConnection);
}

class FakeBoxes : public MessageBoxes {
 public:
  void Show(QWidget*, const Message& message, std::function<void()> confirmed) override {
    shown.push_back(message);
    if (hold) {
      waiting.push_back(std::move(confirmed));
    } else {
      // The user confirms a moment later.
      QTimer::singleShot(0, [confirmed = std::move(confirmed)] { confirmed(); });
    }
  }
  void ShowAndWait(const Message& message) override { shown.push_back(message); }
  void CloseAll() override {
    ++closedAll;
    waiting.clear();
  }
  std::string Texts() const {
    std::string all;
    for (const Message& m : shown) all += m.caption + ": " + m.text + "\n";
    return all;
  }

  bool hold = false;  // messages stay unconfirmed
  std::vector<Message> shown;
  std::vector<std::function<void()>> waiting;
  std::atomic<int> closedAll{0};  // counted on the window's thread, read on the worker's too
};

class FakeFolders : public FolderBrowser {
 public:
  std::optional<QString> ChooseFolder(QWidget*, const QString& title) override {
    titles.push_back(title);
    if (answers.empty()) return std::nullopt;
    const std::optional<QString> answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<std::optional<QString>> answers;
  std::vector<QString> titles;
};

class FakeDesktop : public Desktop {
 public:
  bool Open(const fs::path& file) override {
    Opened o;
    o.file = file;
    o.streams = StreamsOf(file);
    if (list) {
      for (int i = 0; i < list->topLevelItemCount(); ++i)
        o.results.push_back(list->topLevelItem(i)->text(1));
    }
    opened.push_back(o);
    return true;
  }
  struct Opened {
    fs::path file;
    std::optional<Streams> streams;  // the file as it was when opened
    QStringList results;             // the result column then
  };
  QTreeWidget* list = nullptr;
  std::vector<Opened> opened;
};

class ConverterDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    boxes = std::make_shared<FakeBoxes>();
    folders = std::make_shared<FakeFolders>();
    desktop = std::make_shared<FakeDesktop>();
  }
  void TearDown() override { dlg.reset(); }

  // `streamLength` lowers the longest stream the AVI files may hold (frames, samples).
  void Open(std::function<void(const fs::path&)> beforeFile = {}, uint64_t streamLength = 0) {
    ConverterServices s;
    s.messageBoxes = boxes;
    s.folderBrowser = folders;
    s.desktop = desktop;
    s.beforeFile = std::move(beforeFile);
    if (streamLength > 0) s.limits.streamLength = streamLength;
    dlg = std::make_unique<CConverterDlg>(s);
    dlg->show();
    list = dlg->FileList();
    desktop->list = list;
  }

  fs::path Make(const std::string& name, Content content, int frames = 20) {
    const fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(testgen::WriteFile(p, Recording(content, frames)));
    return p;
  }

  template <typename T = QAbstractButton>
  T* Control(const char* name) {
    T* w = dlg->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) { QTest::mouseClick(Control(name), Qt::LeftButton); }
  void ChooseFolder(const fs::path& folder) {
    folders->answers.push_back(QString::fromStdString(folder.string()));
    Click("m_folder");
  }
  void Select(const std::vector<int>& rows) {
    list->clearSelection();
    for (int r : rows) list->topLevelItem(r)->setSelected(true);
  }
  void SelectAll() {
    list->clearSelection();
    for (int r = 0; r < list->topLevelItemCount(); ++r) list->topLevelItem(r)->setSelected(true);
  }
  void Convert() {
    Click("m_convert");
    ASSERT_TRUE(WaitFor([&] { return !dlg->IsRunning(); })) << "the run did not end";
  }
  QStringList Paths() const {
    QStringList paths;
    for (int i = 0; i < list->topLevelItemCount(); ++i) paths << list->topLevelItem(i)->text(0);
    return paths;
  }
  QStringList Results() const {
    QStringList results;
    for (int i = 0; i < list->topLevelItemCount(); ++i) results << list->topLevelItem(i)->text(1);
    return results;
  }
  void SetResults(const QString& text) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setText(1, text);
  }

  testgen::TempDir dir;
  std::shared_ptr<FakeBoxes> boxes;
  std::shared_ptr<FakeFolders> folders;
  std::shared_ptr<FakeDesktop> desktop;
  std::unique_ptr<CConverterDlg> dlg;
  QTreeWidget* list = nullptr;
};

TEST_F(ConverterDlgTest, ModesGiveTheirStreams) {
  const char* const kNoVideo = "No video data. Couldn't convert the file!";
  const char* const kNoAudio = "No audio data. Couldn't convert the file!";
  struct File {
    Content content;
    const char* result;              // "before" when the row keeps its text
    std::optional<Streams> streams;  // nullopt: no AVI file
  };
  const struct {
    const char* button;
    std::vector<File> files;
    std::vector<const char*> warnings;
  } cases[] = {
      {"m_videoAudio",
       {{Content::Video, "  OK  ", Streams{"vids"}},
        {Content::Both, "  OK  ", Streams{"vids", "auds"}}},
       {}},
      {"m_videoOnly",
       {{Content::Audio, "before", std::nullopt}, {Content::Both, "  OK  ", Streams{"vids"}}},
       {kNoVideo}},
      {"m_audioOnly",
       {{Content::Video, "before", std::nullopt}, {Content::Both, "  OK  ", Streams{"auds"}}},
       {kNoAudio}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    SetUp();
    Open();
    const fs::path folder = dir / c.button;
    for (size_t i = 0; i < c.files.size(); ++i) {
      Make(std::string(c.button) + "/" + std::to_string(i + 1) + ".pes", c.files[i].content);
    }
    ChooseFolder(folder);
    ASSERT_EQ(list->topLevelItemCount(), int(c.files.size()));
    SetResults("before");
    Click(c.button);
    SelectAll();
    Convert();
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(list->topLevelItem(int(i))->text(1).toStdString(), c.files[i].result) << i;
      EXPECT_EQ(StreamsOf(folder / (std::to_string(i + 1) + ".avi")), c.files[i].streams) << i;
    }
    ASSERT_EQ(boxes->shown.size(), c.warnings.size()) << boxes->Texts();
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(boxes->shown[i].text, c.warnings[i]);
      EXPECT_EQ(boxes->shown[i].caption, "Warning");
    }
  }
}

TEST_F(ConverterDlgTest, CancelFinishesTheFileAndSkipsTheRest) {
  // Cancel (button or Esc) while the second of three files converts, and choose another mode
  // meanwhile: the second file is finished, the third is not converted, the progress window
  // goes and stays away, and the next run uses the mode chosen during the first.
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Esc" : "Cancel");
    SetUp();
    const fs::path folder = dir / (escape ? "esc" : "button");
    int showsAfterCancel = 0;
    bool visibleBeforeCancel = false;
    Open([&](const fs::path& file) {
      if (file.filename() != "2.pes") return;
      OnWindowThread(dlg.get(), [&] {
        CConvertProgress* progress = dlg->Progress();
        visibleBeforeCancel = progress->isVisible();
        if (escape) {
          QTest::keyClick(progress, Qt::Key_Escape);
        } else {
          QTest::mouseClick(progress->findChild<QPushButton*>("m_cancel"), Qt::LeftButton);
        }
        Control<QRadioButton>("m_audioOnly")->setChecked(true);
        // From here on the window must not come back for this run.
        QObject::connect(progress, &QWidget::windowTitleChanged, dlg.get(), [&, progress] {
          if (progress->isVisible()) ++showsAfterCancel;
        });
      });
    });
    for (const char* name : {"1.pes", "2.pes", "3.pes"}) {
      Make(folder.filename().string() + "/" + name, Content::Both);
    }
    ChooseFolder(folder);
    SelectAll();
    Convert();
    EXPECT_TRUE(visibleBeforeCancel);
    EXPECT_EQ(Results(), QStringList({"  OK  ", "  OK  ", ""}));
    EXPECT_EQ(StreamsOf(folder / "1.avi"), Streams({"vids", "auds"}));
    EXPECT_EQ(StreamsOf(folder / "2.avi"), Streams({"vids", "auds"}));
    EXPECT_FALSE(fs::exists(folder / "3.avi"));
    EXPECT_FALSE(dlg->Progress()->isVisible());
    EXPECT_EQ(showsAfterCancel, 0);
    EXPECT_FALSE(dlg->Progress()->IsCancelled());

    Select({2});
    Convert();
    EXPECT_EQ(dlg->Mode(), ConvertMode::AudioOnly);
    EXPECT_EQ(Results(), QStringList({"  OK  ", "  OK  ", "  OK  "}));
    EXPECT_EQ(StreamsOf(folder / "3.avi"), Streams({"auds"}));
    EXPECT_TRUE(boxes->shown.empty()) << boxes->Texts();
  }
}

TEST_F(ConverterDlgTest, FiveRowsStepTheProgressWindow) {
  // Before each file the window shows the files done so far; each step is handled before the
  // worker asks for its next row.
  std::vector<std::string> captions;
  std::vector<std::pair<int, int>> ranges;
  std::vector<int> values;
  std::vector<bool> visible;
  Open([&](const fs::path& file) {
    OnWindowThread(dlg.get(), [&] {
      CConvertProgress* progress = dlg->Progress();
      const auto* bar = progress->findChild<QProgressBar*>("m_bar");
      captions.push_back(progress->windowTitle().toStdString());
      ranges.emplace_back(bar->minimum(), bar->maximum());
      values.push_back(bar->value());
      visible.push_back(progress->isVisible());
      if (file.filename() == "3.pes") progress->grab().save("progress-window.png");
    });
  });
  for (int i = 1; i <= 5; ++i) Make("five/" + std::to_string(i) + ".pes", Content::Both);
  Make("five/6.pes", Content::Both);
  ChooseFolder(dir / "five");
  Select({0, 1, 2, 4, 5});
  Convert();
  EXPECT_EQ(captions, std::vector<std::string>({"Progress", "Progress [20%]", "Progress [40%]",
                                                "Progress [60%]", "Progress [80%]"}));
  const std::vector<std::pair<int, int>> fiveRows(5, {0, 5});
  EXPECT_EQ(ranges, fiveRows);
  EXPECT_EQ(values, std::vector<int>({0, 1, 2, 3, 4}));
  EXPECT_EQ(visible, std::vector<bool>(5, true));
  EXPECT_EQ(Results(), QStringList({"  OK  ", "  OK  ", "  OK  ", "", "  OK  ", "  OK  "}));
  // The run has ended: the window is cleared and hidden.
  CConvertProgress* progress = dlg->Progress();
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(progress->findChild<QProgressBar*>("m_bar")->value(), 0);
  EXPECT_EQ(progress->findChild<QLabel*>("m_text")->text(), "");
  EXPECT_EQ(progress->windowTitle(), "Progress");

  // No row selected: the run starts and ends at once, and no window appears.
  list->clearSelection();
  Convert();
  EXPECT_FALSE(progress->isVisible());
  EXPECT_TRUE(boxes->shown.empty()) << boxes->Texts();
}

TEST_F(ConverterDlgTest, FailedAndTruncatedFilesAreMarkedAndTheRunGoesOn) {
  Open({}, 3000);  // the big file's audio passes 3000 samples, the small one's not
  Make("mixed/1-big.pes", Content::Both, 400);
  const fs::path gone = Make("mixed/2-gone.pes", Content::Both);
  Make("mixed/3-blocked.pes", Content::Both);
  fs::create_directories(dir / "mixed/3-blocked.avi");
  Make("mixed/4-small.pes", Content::Both);
  ChooseFolder(dir / "mixed");
  fs::remove(gone);
  SelectAll();
  Convert();
  EXPECT_EQ(Results(), QStringList({"  Truncated  ", "  Failed  ", "  Failed  ", "  OK  "}));
  EXPECT_TRUE(StreamsOf(dir / "mixed/1-big.avi").has_value());
  EXPECT_TRUE(StreamsOf(dir / "mixed/4-small.avi").has_value());
  const std::string texts = boxes->Texts();
  EXPECT_NE(texts.find("info: Couldn't open the file!"), std::string::npos) << texts;
  EXPECT_NE(texts.find("error: file create error"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Warning: The AVI file reached the longest stream"), std::string::npos)
      << texts;
  EXPECT_TRUE(dlg->isVisible());
  // Every box names the recording it is about under the text, before the system's reason.
  const std::vector<std::string> about = {"1-big.pes", "2-gone.pes", "3-blocked.pes"};
  ASSERT_EQ(boxes->shown.size(), about.size()) << texts;
  for (size_t i = 0; i < about.size(); ++i) {
    const Message& m = boxes->shown[i];
    EXPECT_EQ(m.file, dir / "mixed" / about[i]) << m.text;
    const QString expected =
        "File: " + QString::fromStdString((dir / "mixed" / about[i]).string()) +
        (m.detail.empty() ? "" : "\n" + QString::fromStdString(m.detail));
    EXPECT_EQ(MessageDetailText(m), expected);
  }
  EXPECT_EQ(MessageDetailText({Severity::Error, "ombconv", "text", "reason", {}}), "reason");
}

TEST_F(ConverterDlgTest, FolderListsOnlyItsOwnRecordings) {
  Open();
  fs::create_directories(dir / "rec/sub");
  fs::create_directories(dir / "rec/dir.pes");
  for (const char* name : {"b.pes", "a.pes", "C.PES"})
    Make(std::string("rec/") + name, Content::Both);
  for (const char* name : {"sub/d.pes", "sub/e.pes"})
    Make(std::string("rec/") + name, Content::Both);
  testgen::WriteFile(dir / "rec/notes.txt", {'x'});
  const QString base = QString::fromStdString((dir / "rec").string());
  folders->answers.push_back(base + "//");
  Click("m_folder");
  EXPECT_EQ(folders->titles, std::vector<QString>({"Open Folder "}));
  EXPECT_EQ(Paths(), QStringList({base + "/C.PES", base + "/a.pes", base + "/b.pes"}));
  EXPECT_EQ(Results(), QStringList({"", "", ""}));

  // A cancelled choice leaves the list as it was.
  Click("m_folder");
  EXPECT_EQ(Paths(), QStringList({base + "/C.PES", base + "/a.pes", base + "/b.pes"}));

  // A folder that cannot be read empties the list and says why.
  ChooseFolder(dir / "missing");
  EXPECT_EQ(list->topLevelItemCount(), 0);
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].text, "Couldn't read the folder!");
  EXPECT_FALSE(boxes->shown[0].detail.empty());
}

TEST_F(ConverterDlgTest, NewFolderClearsOldResults) {
  Open();
  Make("one/a.pes", Content::Both);
  Make("one/b.pes", Content::Both);
  Make("two/c.pes", Content::Both);
  ChooseFolder(dir / "one");
  SelectAll();
  Convert();
  EXPECT_EQ(Results(), QStringList({"  OK  ", "  OK  "}));
  for (const char* folder : {"one", "two"}) {
    ChooseFolder(dir / folder);
    const QStringList empty(list->topLevelItemCount(), QString());
    EXPECT_EQ(Results(), empty) << folder;
  }
  EXPECT_EQ(Paths(), QStringList({QString::fromStdString((dir / "two/c.pes").string())}));
}

TEST_F(ConverterDlgTest, FolderChosenDuringARunGetsNoOldResults) {
  // The list is refilled while the second file converts: its result must not land on the row
  // that now stands where it stood, and the walk goes on over the new list's selection (none).
  Open([&](const fs::path& file) {
    if (file.filename() != "2.pes") return;
    OnWindowThread(dlg.get(), [&] { ChooseFolder(dir / "new"); });
  });
  for (const char* name :
       {"old/1.pes", "old/2.pes", "old/3.pes", "new/1.pes", "new/2.pes", "new/3.pes"}) {
    Make(name, Content::Both);
  }
  ChooseFolder(dir / "old");
  SelectAll();
  Convert();
  EXPECT_EQ(Results(), QStringList({"", "", ""}));
  EXPECT_TRUE(fs::exists(dir / "old/2.avi"));
  EXPECT_FALSE(fs::exists(dir / "old/3.avi"));
  EXPECT_FALSE(fs::exists(dir / "new/2.avi"));
}

TEST_F(ConverterDlgTest, PressDuringARunOnlySetsTheRangeAgain) {
  // A second press while a run is under way starts no second worker: the one worker converts
  // each file once, taking in the row selected meanwhile, and the bar's range follows.
  std::vector<std::string> files;
  int maximumAfterPress = -1;
  Open([&](const fs::path& file) {
    files.push_back(file.filename().string());
    if (file.filename() != "1.pes") return;
    OnWindowThread(dlg.get(), [&] {
      SelectAll();
      Click("m_convert");
      maximumAfterPress = dlg->Progress()->findChild<QProgressBar*>("m_bar")->maximum();
    });
  });
  for (const char* name : {"1.pes", "2.pes", "3.pes"})
    Make(std::string("press/") + name, Content::Both);
  ChooseFolder(dir / "press");
  Select({0, 1});
  Convert();
  EXPECT_EQ(files, std::vector<std::string>({"1.pes", "2.pes", "3.pes"}));
  EXPECT_EQ(maximumAfterPress, 3);
  EXPECT_EQ(Results(), QStringList({"  OK  ", "  OK  ", "  OK  "}));
}

TEST_F(ConverterDlgTest, DoubleClickOpensTheFinishedAvi) {
  // In a folder whose name holds ".pes": the AVI file opened is the one written next to the
  // recording, opened once it is complete and marked.
  const struct {
    const char* button;
    Content content;
    bool opened;
  } cases[] = {
      {"m_videoAudio", Content::Both, true},
      {"m_videoOnly", Content::Audio, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    SetUp();
    Open();
    const fs::path folder = dir / (std::string(c.button) + ".pes.d");
    Make(folder.filename().string() + "/first.pes", Content::Both);
    Make(folder.filename().string() + "/rec.pes", c.content);
    ChooseFolder(folder);
    Click(c.button);
    Select({0});
    QTreeWidgetItem* item = list->topLevelItem(1);
    const QPoint at = list->visualItemRect(item).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(WaitFor([&] { return !dlg->IsRunning(); }));
    EXPECT_EQ(Results()[0], "");  // the click selected the double-clicked row alone
    if (c.opened) {
      ASSERT_EQ(desktop->opened.size(), 1u);
      const auto& o = desktop->opened[0];
      EXPECT_EQ(o.file, folder / "rec.avi");
      EXPECT_EQ(o.streams, Streams({"vids", "auds"}));
      EXPECT_EQ(o.results, QStringList({"", "  OK  "}));
    } else {
      EXPECT_TRUE(desktop->opened.empty());
      EXPECT_EQ(boxes->shown.size(), 1u) << boxes->Texts();
    }
  }
}

TEST_F(ConverterDlgTest, ClosingDuringARunStopsTheWorkerFirst) {
  // The window closes while the worker converts a file, and while it waits for a message to
  // be confirmed. Either way the worker stops before its next file and the window goes without
  // waiting forever.
  for (const bool whileMessage : {false, true}) {
    SCOPED_TRACE(whileMessage ? "while a message waits" : "while converting");
    SetUp();
    const fs::path folder = dir / (whileMessage ? "message" : "converting");
    boxes->hold = whileMessage;
    Open([&](const fs::path& file) {
      if (whileMessage || file.filename() != "2.pes") return;
      // Close from the window's thread while this file converts.
      QMetaObject::invokeMethod(
          dlg.get(), [&] { dlg->reject(); }, Qt::QueuedConnection);
      // The file converts once the window has taken the close and told the worker to stop.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (boxes->closedAll == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const std::string sub = folder.filename().string();
    Make(sub + "/1.pes", whileMessage ? Content::Audio : Content::Both);
    Make(sub + "/2.pes", Content::Both);
    Make(sub + "/3.pes", Content::Both);
    ChooseFolder(folder);
    if (whileMessage) Click("m_videoOnly");
    SelectAll();
    Click("m_convert");
    if (whileMessage) {
      ASSERT_TRUE(WaitFor([&] { return boxes->shown.size() == 1; }));
      dlg->reject();
    }
    ASSERT_TRUE(WaitFor([&] { return !dlg->isVisible(); }));
    EXPECT_FALSE(dlg->IsRunning());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_GE(boxes->closedAll.load(), 1);
    EXPECT_FALSE(fs::exists(folder / "3.avi"));
    EXPECT_EQ(fs::exists(folder / "2.avi"), !whileMessage);
    EXPECT_FALSE(dlg->Progress()->isVisible());
    QTest::qWait(50);  // late steps of the stopped run change nothing
    EXPECT_FALSE(dlg->Progress()->isVisible());
    dlg.reset();
  }
}

TEST_F(ConverterDlgTest, WindowTabsAndTitle) {
  Open();
  EXPECT_EQ(dlg->windowTitle(), "ombconv  V 1.002  ");
  CTabControl* tab = dlg->TabControl();
  ASSERT_EQ(tab->count(), 1);
  EXPECT_EQ(tab->tabText(0), "Convert AVI");
  const struct {
    const char* name;
    int id;
    const char* text;
  } controls[] = {
      {"m_folder", 1008, "Folder..."},       {"m_convert", 1012, "Convert AVI"},
      {"m_videoAudio", 1013, "Video/Audio"}, {"m_videoOnly", 1014, "Video Only"},
      {"m_audioOnly", 1015, "Audio Only"},
  };
  for (const auto& c : controls) {
    auto* button = Control(c.name);
    EXPECT_EQ(button->property("controlId").toInt(), c.id) << c.name;
    EXPECT_EQ(button->text(), c.text);
    EXPECT_TRUE(button->isVisible()) << c.name;
    EXPECT_TRUE(tab->Controls(0).contains(button)) << c.name;
  }
  EXPECT_TRUE(Control<QRadioButton>("m_videoAudio")->isChecked());
  EXPECT_EQ(list->property("controlId").toInt(), 1033);
  EXPECT_TRUE(tab->Controls(0).contains(list));
  EXPECT_EQ(list->headerItem()->text(0), "File Path");
  EXPECT_EQ(list->headerItem()->text(1), "Convert Results");
  EXPECT_EQ(list->columnWidth(0), 340);
  EXPECT_EQ(list->columnWidth(1), 99);
  EXPECT_FALSE(list->header()->sectionsClickable());
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  auto* unused = dlg->findChild<QProgressBar*>("m_progress");
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(unused->property("controlId").toInt(), 1035);
  EXPECT_FALSE(unused->isVisible());

  // A second tab: selecting it hides the first tab's controls and shows its own.
  auto* other = new QPushButton("other", dlg.get());
  const int second = tab->InsertTab(1, "Other");
  tab->AddControl(second, other);
  EXPECT_FALSE(other->isVisible());
  tab->SelectTab(second);
  EXPECT_TRUE(other->isVisible());
  for (QWidget* w : tab->Controls(0)) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  QTest::mouseClick(tab, Qt::LeftButton, {}, tab->tabRect(0).center());
  EXPECT_FALSE(other->isVisible());
  for (QWidget* w : tab->Controls(0)) EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
  tab->EnableTab(0, false);
  for (QWidget* w : tab->Controls(0)) EXPECT_FALSE(w->isEnabled());
  tab->EnableTab(0, true);
  delete other;
  tab->removeTab(second);

  // The window with a run behind it, for the record.
  Make("shot/garden.pes", Content::Both);
  Make("shot/gate.pes", Content::Audio);
  Make("shot/yard.pes", Content::Both);
  ChooseFolder(dir / "shot");
  Select({0, 2});
  Convert();
  Select({1});
  EXPECT_TRUE(dlg->grab().save("converter-window.png"));
}

TEST_F(ConverterDlgTest, SystemMenuAndAboutBox) {
  Open();
  // Each command is followed by a look at the modal window it opened, if any.
  const struct {
    unsigned id;
    bool about;
  } commands[] = {{0x10, true}, {0x1F, true}, {0x1A, true}, {0x20, false}, {0x0F, false}};
  for (const auto& c : commands) {
    bool sawAbout = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
      if (!about) return;
      sawAbout = true;
      EXPECT_EQ(about->windowTitle(), QString::fromUtf8("關於 Utility"));
      EXPECT_EQ(about->findChild<QLabel*>("m_version")->text(), "Utility Version 1.0");
      auto* ok = about->findChild<QPushButton*>("m_ok");
      EXPECT_EQ(ok->text(), QString::fromUtf8("確定"));
      about->grab().save("about-box.png");
      QTest::mouseClick(ok, Qt::LeftButton);
    });
    poll.start(20);
    const bool handled = dlg->OnSysCommand(c.id);
    poll.stop();
    EXPECT_EQ(handled, c.about) << std::hex << c.id;
    EXPECT_EQ(sawAbout, c.about) << std::hex << c.id;
  }

  // The system menu: minimize, close, a separator and the about entry, which opens the box.
  QStringList entries;
  bool sawAbout = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget())) {
      sawAbout = true;
      about->accept();
      return;
    }
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !entries.isEmpty()) return;
    for (const QAction* a : menu->actions()) entries << (a->isSeparator() ? "-" : a->text());
    menu->setActiveAction(menu->actions().last());
    QTest::keyClick(menu, Qt::Key_Return);
  });
  poll.start(20);
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(dlg.get(), &event);
  ASSERT_TRUE(WaitFor([&] { return sawAbout; }));
  poll.stop();
  EXPECT_EQ(entries,
            QStringList({"Mi&nimize", "&Close", "-", QString::fromUtf8("關於 Utility(&A)...")}));
}

TEST_F(ConverterDlgTest, ProgressWindowKeepsItsPosition) {
  Open();
  const QRect owner = dlg->frameGeometry();
  const QPoint centred = owner.center() - QPoint(390 / 2, 130 / 2);
  const struct {
    std::optional<QString> x, y;
    QPoint expected;
  } cases[] = {
      {QString("123"), QString("77"), {123, 77}},    {std::nullopt, std::nullopt, centred},
      {QString("-5000"), QString("-5000"), centred},  // off every screen
      {QString("abc"), QString("77"), centred},       // not a number
      {QString("123"), std::nullopt, centred},
  };
  for (const auto& c : cases) {
    QSettings settings;
    settings.clear();
    if (c.x) settings.setValue("Settings/X", *c.x);
    if (c.y) settings.setValue("Settings/Y", *c.y);
    settings.sync();
    auto progress = std::make_unique<CConvertProgress>(dlg.get(), "Progress");
    EXPECT_EQ(progress->pos(), c.expected) << (c.x ? c.x->toStdString() : "-");
    EXPECT_EQ(progress->size(), QSize(390, 130));
  }

  // Cancel stores where the window is; so does its end.
  QSettings().clear();
  auto progress = std::make_unique<CConvertProgress>(dlg.get(), "Progress");
  progress->show();
  progress->move(140, 90);
  progress->Cancel();
  EXPECT_TRUE(progress->IsCancelled());
  EXPECT_FALSE(progress->isVisible());
  EXPECT_EQ(QSettings().value("Settings/X").toInt(), 140);
  EXPECT_EQ(QSettings().value("Settings/Y").toInt(), 90);
  progress->move(150, 95);
  progress.reset();
  EXPECT_EQ(CConvertProgress(dlg.get(), "Progress").pos(), QPoint(150, 95));
}

TEST(ConverterAppTest, OneWindowPerUser) {
  // The application object as the program runs it, with the lock in a runtime folder of this
  // test: a free lock shows the window (closed here), a held one ends at once and silently, one
  // that cannot be taken is reported.
  enum class Lock { Free, Held, Broken };
  const struct {
    Lock lock;
    int status;
    bool window;
    std::vector<std::string> messages;
  } cases[] = {
      {Lock::Free, 0, true, {}},
      {Lock::Held, 0, false, {}},
      {Lock::Broken, 1, false, {"ombconv: Can't create mutex!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.lock));
    testgen::TempDir runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const fs::path lockFile = runtime / kInstanceLockName;
    SingleInstanceLock other;
    if (c.lock == Lock::Held) {
      ASSERT_EQ(other.Acquire(lockFile), SingleInstanceLock::Result::Acquired);
    }
    if (c.lock == Lock::Broken) fs::create_directory(lockFile);

    auto boxes = std::make_shared<FakeBoxes>();
    ConverterServices services;
    services.messageBoxes = boxes;
    bool sawWindow = false;
    std::optional<SingleInstanceLock::Result> duringRun;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dlg = qobject_cast<CConverterDlg*>(QApplication::activeModalWidget());
      if (!dlg || sawWindow) return;
      sawWindow = true;
      EXPECT_EQ(dlg->windowTitle(), "ombconv  V 1.002  ");
      SingleInstanceLock second;
      duringRun = second.Acquire(lockFile);
      dlg->reject();
    });
    poll.start(20);
    int argc = 1;
    char name[] = "ombconv";
    char* argv[] = {name, nullptr};
    const int status = CConverterApp(argc, argv, services).Run();
    poll.stop();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sawWindow, c.window);
    std::vector<std::string> messages;
    for (const Message& m : boxes->shown) messages.push_back(m.caption + ": " + m.text);
    EXPECT_EQ(messages, c.messages);
    if (c.window) {
      EXPECT_EQ(duringRun, SingleInstanceLock::Result::AlreadyRunning);
      SingleInstanceLock after;  // released when the window has closed
      EXPECT_EQ(after.Acquire(lockFile), SingleInstanceLock::Result::Acquired);
    }
    if (saved.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
  }
}

}  // namespace
}  // namespace vsp::converter

int main(int argc, char** argv) {
  // Windows offscreen and settings in a folder of this run (the first settings use reads it).
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  vsp::converter::testgen::TempDir config;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(vsp::converter::kSettingsOrganization);
  QCoreApplication::setApplicationName(vsp::converter::kSettingsApplication);
  return RUN_ALL_TESTS();
}
