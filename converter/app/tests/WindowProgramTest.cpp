// The window program as a person starts it: one window per user (a second start ends at once,
// the command line is not bound by it, a killed window frees its place), and a real window
// on an X display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"
#include "converter/ui/SingleInstance.h"

extern char** environ;

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program started in the background with its output in a file; killed if still running at
// the end of the test.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(60s);
    }
  }
  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    return r == 0;
  }
  // The wait status once the program has ended within `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// True when process `pid` holds a flock on `file` (read from /proc/locks, without touching the
// lock itself).
bool HoldsLock(pid_t pid, const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, device;
    long owner = 0;
    in >> id >> kind;
    if (kind == "->") in >> kind;  // a waiter
    in >> mode >> access >> owner >> device;
    const size_t colon = device.rfind(':');
    if (kind != "FLOCK" || colon == std::string::npos) continue;
    if (owner == pid && std::stoull(device.substr(colon + 1)) == st.st_ino) return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadText(const fs::path& p) {
  const testgen::Bytes b = testgen::ReadFile(p);
  return std::string(b.begin(), b.end());
}

class WindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  testgen::TempDir dir;
  const fs::path runtime = dir / "run";
  const fs::path lockFile = runtime / kInstanceLockName;
};

TEST_F(WindowProgramTest, SecondWindowEndsAtOnce) {
  Child first({OMBCONV_PATH}, dir / "first.log");
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(WaitUntil([&] { return HoldsLock(first.pid(), lockFile) || !first.Running(); }));
  ASSERT_TRUE(first.Running()) << ReadText(dir / "first.log");

  testgen::RecordingBuilder b;
  testgen::VideoPacket how;
  for (int i = 0; i < 5; ++i) b.Video(testgen::Bytes(100, uint8_t(i)), how);
  ASSERT_TRUE(b.WriteTo(dir / "rec.pes"));

  const struct {
    std::vector<std::string> args;
    int status;
    bool quiet;  // prints nothing
  } cases[] = {
      {{}, 0, true},                                          // a second window
      {{"--root", dir.path().string()}, 0, true},             // the same
      {{"--convert", (dir / "rec.pes").string()}, 0, false},  // the command line runs
      {{"--help"}, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBCONV_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fs::path log = dir / "second.log";
    Child second(argv, log);
    const std::optional<int> status = second.Wait(60s);
    ASSERT_TRUE(status.has_value()) << argv.back() << ": still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << argv.back();
    if (c.quiet) {
      EXPECT_EQ(ReadText(log), "") << argv.back();
    }
    EXPECT_TRUE(first.Running());
  }
  EXPECT_TRUE(testgen::InspectAvi(testgen::ReadFile(dir / "rec.avi"), nullptr).has_value());

  // However the first window ends, the next one may start.
  kill(first.pid(), SIGKILL);
  ASSERT_TRUE(first.Wait(60s).has_value());
  Child third({OMBCONV_PATH}, dir / "third.log");
  EXPECT_TRUE(WaitUntil([&] { return HoldsLock(third.pid(), lockFile) || !third.Running(); }));
  EXPECT_TRUE(third.Running()) << ReadText(dir / "third.log");
}

TEST_F(WindowProgramTest, WithoutDisplayItSaysSo) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  const auto r = testgen::Run({OMBCONV_PATH});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("ombconv: no display", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("--convert"), std::string::npos) << r.err;
}

TEST_F(WindowProgramTest, StartsUnderXvfb) {
  // A real X display without a window manager: wait until the window has painted the screen,
  // take a screenshot, then end the program, which must still be running.
  unsetenv("QT_QPA_PLATFORM");
  const fs::path shot = fs::current_path() / "ombconv-under-xvfb.png";
  fs::remove(shot);
  setenv("OMBCONV", OMBCONV_PATH, 1);
  setenv("SHOT", shot.c_str(), 1);
  const char* script = R"sh(
    "$OMBCONV" & p=$!
    i=0
    while [ $i -lt 240 ]; do
      if ! kill -0 $p 2>/dev/null; then wait $p; echo "ended early: $?"; exit 3; fi
      if import -window root "$SHOT" 2>/dev/null &&
         [ "$(convert "$SHOT" -format '%[fx:mean>0.1?1:0]' info:)" = 1 ]; then break; fi
      sleep 0.25; i=$((i+1))
    done
    sleep 1
    import -window root "$SHOT"
    kill $p; wait $p; echo "status=$?"
  )sh";
  const auto r =
      testgen::Run({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status=143"), std::string::npos) << r.out << r.err;  // ended by SIGTERM
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(shot.string()))) << r.out << r.err;
  EXPECT_EQ(image.size(), QSize(1024, 768));
  // The window covers a good part of the black screen.
  int painted = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      if (QColor(image.pixel(x, y)).lightness() > 100) ++painted;
    }
  }
  EXPECT_GT(painted, 500 * 350 / 16) << "too little of the screen is painted";
}

}  // namespace
}  // namespace vsp::converter
