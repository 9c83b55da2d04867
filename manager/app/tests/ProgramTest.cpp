// ombmap as a person starts it: without a command it shows its window, on an X display (Xvfb)
// and offscreen, and closes it through its usual close; without any display it says how to run
// it instead. The help page is installed beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit code, or -1 when the program did not end normally
  std::string out;  // standard output and error together
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ / "root"); }

  // Runs `argv` (looked up in PATH) to its end with output in a file.
  Result Run(const std::vector<std::string>& argv) {
    const fs::path output = dir_ / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    Result result;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadText(output);
    return result;
  }
  std::string Root() const { return (dir_ / "root").string(); }

  vsp::testing::TempFolder folder_{"vsp-ombmap"};
  const fs::path dir_ = folder_.path();
};

TEST_F(ProgramTest, ShowsItsWindowOnAnXDisplay) {
  const fs::path shot = fs::current_path() / "ombmap-xvfb.png";
  fs::remove(shot);
  // The program says when its window is up; the screen is taken a second later.
  const std::string script =
      "\"$0\" --root \"$1\" >\"$2\" 2>&1 & pid=$!\n"
      "i=0\n"
      "while ! grep -q 'window shown' \"$2\"; do\n"
      "  i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.1\n"
      "done\n"
      "sleep 1\n"
      "import -window root \"$3\"\n"
      "wait $pid; echo \"status=$?\" >>\"$2\"\n";
  const fs::path out = dir_ / "window.txt";
  const Result r =
      Run({"env", "-u", "QT_QPA_PLATFORM", "HOME=" + dir_.string(), "OMBMAP_QUIT_AFTER_MS=6000",
           "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "sh", "-c", script, OMBMAP_PATH, Root(),
           out.string(), shot.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string printed = ReadText(out);
  EXPECT_NE(printed.find("ombmap: window shown"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ombmap: closing after 6000 ms"), std::string::npos) << printed;
  EXPECT_NE(printed.find("status=0"), std::string::npos) << printed;
  // The screen shows the window: far from one colour.
  const QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull()) << r.out;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 20u);
}

TEST_F(ProgramTest, RunsOffscreenAndRefusesToRunWithoutADisplay) {
  Result r = Run({"env", "QT_QPA_PLATFORM=offscreen", "OMBMAP_QUIT_AFTER_MS=300",
                  "HOME=" + dir_.string(), OMBMAP_PATH, "--root", Root()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ombmap: closing after 300 ms"), std::string::npos) << r.out;

  // One line that says why, and exit code 1 (not Qt's abort).
  r = Run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", OMBMAP_PATH,
           "--root", Root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("ombmap: no display for the window", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;

  r = Run({"env", "QT_QPA_PLATFORM=offscreen", "OMBMAP_QUIT_AFTER_MS=soon", OMBMAP_PATH, "--root",
           Root()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("OMBMAP_QUIT_AFTER_MS must be a number"), std::string::npos) << r.out;
}

TEST(HelpPageTest, IsInstalledBesideTheProgram) {
  const fs::path help = fs::path(OMBMAP_PATH).parent_path() / "help" / "content.htm";
  const std::string text = ReadText(help);
  EXPECT_NE(text.find("<title>Ombrix Zentra COM Driver Management"), std::string::npos);
  EXPECT_NE(text.find("</html>"), std::string::npos);
}

}  // namespace
