// The converter window's logic without widgets: title version, progress figures, the folder
// search, the single-instance lock, the hand-off between the worker and the window's thread,
// and which AVI file a double click opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converter/testgen/Tools.h"
#include "converter/ui/ConversionRun.h"
#include "converter/ui/ProgressMeter.h"
#include "converter/ui/RecordingFolder.h"
#include "converter/ui/SingleInstance.h"
#include "converter/ui/VersionText.h"
#include "converter/ui/WindowCalls.h"
#include "tests/support/ThreadWaits.h"

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VersionTextTest, TitleFromTheFileVersion) {
  const struct {
    const char* fileVersion;
    const char* number;
  } cases[] = {
      {"1, 0, 0, 2", "1.002"},
      {"1,0,0,2", "1.002"},
      {" 2 , 10 ,\t3 , 4 ", "2.1034"},
      {"3, 1", "3.1"},
      {"1,", "1."},
      {"1, , 5", "1.5"},
      {"1.0.0.2", ""},
      {"", ""},
      {"7", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionNumberOf(c.fileVersion), c.number) << '"' << c.fileVersion << '"';
    // The "V " and the two trailing spaces stay even when the number is empty.
    EXPECT_EQ(VersionTextOf(c.fileVersion), std::string("V ") + c.number + "  ");
  }
  EXPECT_EQ(TitleWithVersion("ombconv", VersionTextOf("1, 0, 0, 2")), "ombconv  V 1.002  ");
  // Pins the program's own version constant: when kFileVersion changes, this expectation has to
  // change with it.
  EXPECT_EQ(VersionTextOf(kFileVersion), "V 1.002  ");
}

// The full INT32_MIN..INT32_MAX range spans more than an int32_t can hold, so the difference and
// the multiplication by 100 need a wider type. A position is clamped into its range first, and an
// empty or reversed range counts as 0 percent.
TEST(ProgressMeterTest, PercentRoundsHalvesUp) {
  const struct {
    int32_t lower, upper, pos;
    int percent;
  } cases[] = {
      {0, 5, 1, 20},
      {0, 5, 5, 100},
      {0, 8, 1, 13},  // 12.5 rounds up
      {0, 3, 1, 33},
      {0, 3, 2, 67},
      {0, 6, 1, 17},
      {0, 200, 1, 1},  // 0.5 rounds up
      {0, 400, 1, 0},
      {10, 20, 15, 50},
      {-10, 10, 0, 50},
      {0, 0, 0, 0},
      {5, 5, 5, 0},
      {5, 2, 3, 0},  // no range
      {0, 4, -3, 0},
      {0, 4, 9, 100},  // outside the range
      {INT32_MIN, INT32_MAX, INT32_MAX, 100},
      {0, INT32_MAX, INT32_MAX / 2, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressPercent(c.lower, c.upper, c.pos), c.percent)
        << c.lower << ".." << c.upper << " at " << c.pos;
  }
  EXPECT_EQ(ProgressCaption("Progress", 50), "Progress [50%]");
}

// SetRange and StepIt return whether the caption changed, so a caller can redraw only when they
// say so.
TEST(ProgressMeterTest, CaptionChangesOnlyWithThePercentage) {
  ProgressMeter m("Progress");
  EXPECT_EQ(m.Caption(), "Progress");
  EXPECT_FALSE(m.SetRange(0, 5));  // a range alone shows no percentage
  m.SetStep(1);
  EXPECT_EQ(m.Caption(), "Progress");
  const char* expected[] = {"Progress [20%]", "Progress [40%]", "Progress [60%]", "Progress [80%]",
                            "Progress [100%]"};
  for (const char* caption : expected) {
    EXPECT_TRUE(m.StepIt());
    EXPECT_EQ(m.Caption(), caption);
  }
  EXPECT_FALSE(m.StepIt());  // stays at the upper bound
  EXPECT_EQ(m.Pos(), 5);

  // Two hundred steps over 0..400: the caption changes only when the percentage does.
  m.Clear();
  // Clear removes the percentage and starts again from the lower bound. SetStep is not called
  // again, so the loop below relies on the step still being 1.
  EXPECT_EQ(m.Caption(), "Progress");
  m.SetRange(0, 400);
  int changes = 0;
  for (int i = 0; i < 400; ++i) changes += m.StepIt() ? 1 : 0;
  // Step 1 is 0.25%, which shows "[0%]" and differs from the bare caption; step 2 is 0.5% and
  // rounds to 1%. After that the figure moves every fourth step, giving the 101 values 0 to 100.
  EXPECT_EQ(changes, 101);  // 0% (first shown) through 100%

  // A new range during a run keeps a shown caption true to it.
  ProgressMeter r("Progress");
  r.SetRange(0, 4);
  r.SetStep(1);
  r.StepIt();
  r.StepIt();
  EXPECT_EQ(r.Caption(), "Progress [50%]");
  // The position stays at 2 while the range shrinks from 0..4 to 0..2, so 50% becomes 100%. Unlike
  // the first SetRange of this test, this one reports a change because a percentage is already on
  // display.
  EXPECT_TRUE(r.SetRange(0, 2));
  EXPECT_EQ(r.Caption(), "Progress [100%]");
}

class FolderTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { testgen::WriteFile(dir / name, {0, 0, 1, 0xC0}); }
  // Keeps the paths only; tests that care about the error call ListRecordings themselves.
  std::vector<std::string> Listed(const std::string& folder) {
    std::vector<std::string> paths;
    for (const fs::path& p : ListRecordings(folder).recordings) paths.push_back(p.string());
    return paths;
  }
  testgen::TempDir dir;
};

TEST_F(FolderTest, OnlyTheFolderOwnRecordings) {
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "folder.pes");
  for (const char* name : {"c.pes", "a.pes", "B.PES", "sub/d.pes", "sub/e.pes", "notes.txt",
                           "x.pesx", "y.pes.bak", ".pes"}) {
    Touch(name);
  }
  fs::create_symlink(dir / "a.pes", dir / "link.pes");
  fs::create_symlink(dir / "missing", dir / "dangling.pes");
  // Opening a named pipe can block until a writer appears, so the entry has to be ruled out by its
  // type.
  mkfifo((dir / "pipe.pes").c_str(), 0600);
  const std::string d = dir.path().string();
  // The order is by byte value, which puts "B.PES" before "a.pes".
  const std::vector<std::string> expected = {d + "/B.PES", d + "/a.pes", d + "/c.pes",
                                             d + "/link.pes"};
  // Trailing slashes must not show up in the results: all three spellings give paths with a single
  // slash before the name.
  for (const std::string& folder : {d, d + "/", d + "///"}) {
    EXPECT_EQ(Listed(folder), expected) << folder;
    EXPECT_TRUE(ListRecordings(folder).error.empty());
  }
  EXPECT_TRUE(Listed(d + "/sub/nothing").empty());
  // A missing folder and a file in place of a folder both set an error, which tells them apart
  // from a folder that merely has no recordings.
  EXPECT_FALSE(ListRecordings(d + "/nothing").error.empty());
  EXPECT_FALSE(ListRecordings(d + "/a.pes").error.empty());
}

TEST_F(FolderTest, RootAndTrimming) {
  EXPECT_EQ(TrimFolderPath("/"), "");
  EXPECT_EQ(TrimFolderPath("/data//"), "/data");
  EXPECT_EQ(TrimFolderPath("/data"), "/data");
  // The root folder's recordings are named "/" and the file name (there are none normally).
  for (const fs::path& p : ListRecordings("/").recordings) {
    // The last slash is also the first character; a doubled "//x.pes" would give 1 here.
    EXPECT_EQ(p.string().rfind('/'), 0u) << p;
  }
}

// The buttons are tested in the order va, vo, ao, so vo wins when vo and ao are both set. With
// none set the previous mode stays. In the other cases the previous mode differs from the expected
// one, so returning it unchanged would fail.
TEST(ModeTest, FirstCheckedButtonDecides) {
  const struct {
    bool va, vo, ao;
    ConvertMode previous, mode;
  } cases[] = {
      {true, false, false, ConvertMode::AudioOnly, ConvertMode::VideoAudio},
      {false, true, false, ConvertMode::VideoAudio, ConvertMode::VideoOnly},
      {false, false, true, ConvertMode::VideoAudio, ConvertMode::AudioOnly},
      {false, true, true, ConvertMode::VideoAudio, ConvertMode::VideoOnly},
      {false, false, false, ConvertMode::AudioOnly, ConvertMode::AudioOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeOfButtons(c.va, c.vo, c.ao, c.previous), c.mode) << c.va << c.vo << c.ao;
  }
}

// Both locks live in one process, so the lock has to exclude a second holder there too; a plain
// POSIX fcntl record lock, which belongs to the process, would be granted twice.
TEST(SingleInstanceTest, OneHolderAtATime) {
  testgen::TempDir dir;
  const fs::path file = dir / kInstanceLockName;
  using R = SingleInstanceLock::Result;
  {
    SingleInstanceLock first;
    ASSERT_EQ(first.Acquire(file), R::Acquired) << first.Error();
    SingleInstanceLock second;
    EXPECT_EQ(second.Acquire(file), R::AlreadyRunning);
    // Finding another holder is an ordinary outcome and leaves no error text, unlike Failed.
    EXPECT_TRUE(second.Error().empty());
    first.Release();
    // An object that was refused can try again once the holder lets go.
    EXPECT_EQ(second.Acquire(file), R::Acquired);
  }
  // The second lock was never released by hand; its destructor did that at the end of the block.
  SingleInstanceLock again;  // the holder is gone: the lock is free
  EXPECT_EQ(again.Acquire(file), R::Acquired);

  const struct {
    fs::path file;
    const char* why;
  } failures[] = {
      {dir / "no-such-folder" / kInstanceLockName, "missing folder"},
      {file / "x", "a file used as a folder"},
  };
  for (const auto& f : failures) {
    SingleInstanceLock lock;
    EXPECT_EQ(lock.Acquire(f.file), R::Failed) << f.why;
    EXPECT_NE(lock.Error().find(f.file.string()), std::string::npos) << lock.Error();
  }
  // A symbolic link planted in place of the lock file is not followed.
  fs::create_symlink(dir / "elsewhere", dir / "planted.lock");
  SingleInstanceLock planted;
  EXPECT_EQ(planted.Acquire(dir / "planted.lock"), R::Failed);
  // Failing is not enough: the target of the link must not have been created on the way.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied because setenv may invalidate the
  // pointer from getenv, while the name is kept as a bare pointer and must outlive the object, as
  // a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which is different from set to an empty string;
  // the destructor unsets it in the first case.
  std::optional<std::string> old_;
};

TEST(SingleInstanceTest, RuntimeFolder) {
  testgen::TempDir dir;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(RuntimeFolder(nullptr), dir.path());
  }
  // Without a usable runtime folder, a private one in the temporary folder.
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  const fs::path privateFolder = dir / ("ombconv-" + std::to_string(getuid()));
  // Unset, empty, relative and missing folders all lead to the fallback. The first pass creates
  // the private folder and the later ones must accept it as it stands. The cast gives the list one
  // element type, since a bare nullptr would not match the strings.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative/run", "/no/such"}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    std::string error;
    EXPECT_EQ(RuntimeFolder(&error), privateFolder) << (runtime ? runtime : "(unset)") << error;
    struct stat st {};
    // lstat examines the entry itself, so a link would not pass for the folder it points to.
    ASSERT_EQ(lstat(privateFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A folder others may write to is refused, and so is a link in its place.
  ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
  // An existing folder with mode 0777 is refused, not quietly tightened to 0700.
  fs::permissions(privateFolder, fs::perms::all);
  std::string error;
  EXPECT_TRUE(RuntimeFolder(&error).empty());
  EXPECT_NE(error.find("not a private folder"), std::string::npos) << error;
  fs::remove(privateFolder);
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", privateFolder);
  EXPECT_TRUE(RuntimeFolder(&error).empty());
}

// The window's thread of these tests: a queue of posted functions run by Pump().
class FakeWindowThread {
 public:
  // The returned function may be called from any thread. It holds a bare pointer to this object,
  // so the tests declare the window before the WindowCalls that uses it.
  WindowCalls::Post Poster() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(f));
    };
  }
  // Runs what was posted until `until` holds or ten seconds have passed.
  bool Pump(const std::function<bool()>& until) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before each call is taken out, so waiting for Queued() == 1 returns
    // with that call still in the queue.
    while (!until()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::function<void()> f;
      {
        // The mutex covers only the removal. The function and the condition run without it,
        // because either may post or call Queued(), which would deadlock on a mutex already held.
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          f = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (f) {
        f();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }
  size_t Queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

TEST(WindowCallsTest, AnswersComeFromTheWindowThread) {
  FakeWindowThread window;
  WindowCalls calls(window.Poster());
  const std::thread::id windowId = std::this_thread::get_id();
  std::atomic<int> answered{0};
  std::atomic<bool> allOnWindow{true};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      int value = -1;
      // Run returns only after the window's thread has run the function, which is why it may
      // capture locals by reference. A return that came too early would find value still at -1.
      const bool ok = calls.Run([&] {
        if (std::this_thread::get_id() != windowId) allOnWindow = false;
        value = i;
      });
      if (ok && value == i) ++answered;
    }
  });
  // Pumping has to come before the join: the worker waits in Run for this thread, and joining
  // first would leave both waiting.
  EXPECT_TRUE(window.Pump([&] { return answered.load() == 50; }));
  worker.join();
  EXPECT_TRUE(allOnWindow.load());
}

TEST(WindowCallsTest, ClosingWakesTheWorkerAndDropsQueuedCalls) {
  // The window closes while the worker waits: for a call not yet run, and for a message that
  // was shown but not confirmed. The worker must wake, and no call may run afterwards.
  for (const bool runFirst : {false, true}) {
    FakeWindowThread window;
    WindowCalls calls(window.Poster());
    WindowCalls::Done keptDone;
    // The result starts as true, so the false expected later can only come from Ask.
    std::atomic<bool> returned{false}, result{true};
    // The posted call holds its own share of the counter and so does not depend on the worker's
    // stack when it is dropped late.
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::atomic<pid_t> workerId{0};
    std::thread worker([&] {
      workerId = vsp::testing::ThisThread();
      result = calls.Ask([&, ran](WindowCalls::Done done) {
        ++*ran;
        // Ask keeps waiting until Done is called, so holding on to it stands for an unanswered
        // message.
        keptDone = std::move(done);  // a message box waiting for the user
      });
      returned = true;
    });
    // With runFirst the call has run and its Done is kept; otherwise Pump stops as soon as the
    // call is queued, before running it. In both states the worker has already stored its id,
    // because it does so before Ask.
    if (runFirst) {
      EXPECT_TRUE(window.Pump([&] { return ran->load() == 1; }));
    } else {
      EXPECT_TRUE(window.Pump([&] { return window.Queued() == 1; }));
    }
    // Closing before the worker really sleeps would not exercise the wake-up.
    EXPECT_TRUE(vsp::testing::WaitUntilBlocked(workerId)) << "the worker waits for its answer";
    EXPECT_FALSE(returned.load());
    calls.Close();
    worker.join();
    EXPECT_FALSE(result.load());
    EXPECT_TRUE(calls.Closed());
    // What is still queued is dropped; a late confirmation is harmless.
    window.Pump([&] { return window.Queued() == 0; });
    // Without runFirst the posted function was still in the queue and Pump has just run it, yet
    // the count stays 0 because the call inside is skipped after Close.
    EXPECT_EQ(ran->load(), runFirst ? 1 : 0);
    if (keptDone) keptDone();
    // Later calls fail at once without being posted.
    EXPECT_FALSE(calls.Run([] {}));
    EXPECT_EQ(window.Queued(), 0u);
  }
}

TEST(PendingOpenTest, WhichAviOpens) {
  testgen::TempDir dir;
  // The folder name has dots and the recording extension itself, so only the extension of the last
  // path component may be replaced to get rec.avi.
  const fs::path rec = dir / "a.d.pes" / "rec.pes";
  const fs::path avi = dir / "a.d.pes" / "rec.avi";
  const fs::path other = dir / "a.d.pes" / "other.pes";
  fs::create_directories(rec.parent_path());
  ConvertReport written;
  written.status = ConvertStatus::Converted;
  written.output = avi;
  ConvertReport truncated = written;
  truncated.status = ConvertStatus::Truncated;
  ConvertReport refused;
  refused.status = ConvertStatus::NoVideo;
  ConvertReport failed;
  failed.status = ConvertStatus::CreateFailed;

  enum Event { kDone, kRefused, kFailed, kTruncated, kOtherDone, kEnd, kCancelledEnd };
  const struct {
    const char* what;
    bool aviExists;
    std::vector<Event> events;
    std::vector<int> opensAt;  // indices of the events after which the AVI opens
  } cases[] = {
      {"converted", true, {kOtherDone, kDone, kEnd}, {1}},
      {"truncated files are valid", true, {kTruncated, kEnd}, {0}},
      {"refused", true, {kRefused, kEnd}, {}},
      {"failed", false, {kFailed, kEnd}, {}},
      {"not reached: the AVI there", true, {kOtherDone, kEnd}, {1}},
      {"not reached, no AVI", false, {kOtherDone, kEnd}, {}},
      {"cancelled", true, {kOtherDone, kCancelledEnd}, {}},
      {"opened once", true, {kDone, kDone, kEnd}, {0}},
  };
  // A result for the armed recording settles the matter at once: a refused file does not open an
  // older AVI when the run ends. If no result came, the end of the run opens the AVI found on
  // disk, unless the run was cancelled.
  for (const auto& c : cases) {
    // Clears what the previous case left; removing a file that is not there is no error.
    fs::remove(avi);
    if (c.aviExists) testgen::WriteFile(avi, {'R', 'I', 'F', 'F'});
    PendingOpen pending;
    pending.Arm(rec);
    std::vector<int> opened;
    for (size_t i = 0; i < c.events.size(); ++i) {
      std::optional<fs::path> open;
      switch (c.events[i]) {
        case kDone:
          open = pending.FileDone(rec, written);
          break;
        case kRefused:
          open = pending.FileDone(rec, refused);
          break;
        case kFailed:
          open = pending.FileDone(rec, failed);
          break;
        case kTruncated:
          open = pending.FileDone(rec, truncated);
          break;
        case kOtherDone:
          // The report carries the output path of rec.avi although the recording is another one,
          // so a match on the output instead of the recording would open too early and fail.
          open = pending.FileDone(other, written);
          break;
        case kEnd:
          open = pending.RunEnded(false);
          break;
        case kCancelledEnd:
          open = pending.RunEnded(true);
          break;
      }
      if (open) {
        EXPECT_EQ(*open, avi) << c.what;
        opened.push_back(int(i));
      }
    }
    EXPECT_EQ(opened, c.opensAt) << c.what;
    // Every case finishes with an end event, after which nothing may stay armed for the next run.
    EXPECT_FALSE(pending.Armed()) << c.what;
  }
}

}  // namespace
}  // namespace vsp::converter
