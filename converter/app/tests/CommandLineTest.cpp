// ombconv's command line, run as the real program (and in-process where a limit must be
// lowered): arguments, folders, result lines, exit statuses, and the progress bar on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "converter/app/CommandLine.h"
#include "converter/job/ConvertFile.h"
#include "converter/testgen/AviInspect.h"
#include "converter/testgen/Recording.h"
#include "converter/testgen/Tools.h"

// Checks ombconv from the outside: tests build small recordings in temporary folders, convert
// them, then compare the exit status, both output streams and the files left on disk. Recording
// makes the input, Ombconv starts the program, and ValidAvi and Contains judge the outcome. Window
// choice, progress bar text and truncation are tested by calling the functions in this process
// instead. The terminal test spawns the program itself, because standard error must be a
// pseudo-terminal there, and hands it `environ`. Tests share no state, so they can run in any
// order; OMBCONV_PATH must be defined by the build.
extern char** environ;

namespace vsp::converter {
namespace {

namespace fs = std::filesystem;
using testgen::Bytes;
using testgen::RecordingBuilder;

// A small recording: `frames` video packets (fake payloads: the command line is not about
// decoding) and an audio packet after every second frame.
Bytes Recording(bool video, bool audio, int frames = 20) {
  RecordingBuilder b;
  for (int i = 0; i < frames; ++i) {
    testgen::VideoPacket how;
    // Ten frames share one timestamp: 20 frames carry 1000 and 1001.
    how.timestamp = 1000 + uint32_t(i / 10);
    // Size and fill byte both change with the frame, so frames can be told apart. The fill byte
    // wraps to 0 at frame 192, which only the 200-frame recording reaches.
    if (video) b.Video(Bytes(300 + size_t(i), uint8_t(0x40 + i)), how);
    // Even frames bring audio, so the default 20 frames give 10 audio packets, the numbers
    // expected in the result lines. Audio follows the frame count even when `video` is false.
    if (audio && i % 2 == 0) b.Audio(Bytes(200, 0x7F));
  }
  return b.bytes();
}

// Takes the arguments by value because the program's path has to go in front of them.
testgen::RunResult Ombconv(std::vector<std::string> args) {
  args.insert(args.begin(), OMBCONV_PATH);
  return testgen::Run(args);
}

// A file counts as valid when InspectAvi returns a result for its bytes; this says nothing about
// which chunks it holds.
bool ValidAvi(const fs::path& p) {
  return testgen::InspectAvi(testgen::ReadFile(p), nullptr).has_value();
}

// An empty `part` is found in any text, so it demands nothing.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the real program once per row. No row creates x.pes or y.pes, so the usage errors must come
// from the arguments alone.
TEST(CommandLineTest, ArgumentsAndUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  } cases[] = {
      {{"--help"},
       0,
       "Usage: ombconv --convert [--mode av|video|audio] [-o FILE|DIR] [-y|-n] PATH...",
       ""},
      {{"--convert", "--help"}, 0, "Usage:", ""},
      {{}, 2, "", "nothing to do"},
      {{"--convert"}, 2, "", "needs at least one recording"},
      {{"--convert", "--mode"}, 2, "", "--mode needs a value"},
      {{"--convert", "--mode", "both", "x.pes"}, 2, "", "unknown mode \"both\""},
      {{"--convert", "--mode=", "x.pes"}, 2, "", "unknown mode \"\""},
      {{"--convert", "--frobnicate", "x.pes"}, 2, "", "unknown option \"--frobnicate\""},
      {{"--convert=yes", "x.pes"}, 2, "", "unknown option"},
      {{"--convert", "--root"}, 2, "", "--root needs a directory"},
      {{"x.pes"}, 2, "", "nothing to do"},
      {{"--convert", "x.pes", "-o"}, 2, "", "-o needs a file or a folder"},
      {{"--convert", "-o", "a.avi", "-o", "b.avi", "x.pes"}, 2, "", "-o is given twice"},
      {{"--convert", "-y", "-n", "x.pes"}, 2, "", "-y and -n exclude each other"},
      {{"--convert", "-o", "a.avi", "x.pes", "y.pes"}, 2, "", "-o FILE takes one recording"},
      {{"--convert", "-o", "/nonexistent/", "x.pes"}, 2, "", "-o /nonexistent/: no such folder"},
      {{"--convert", "-yn", "x.pes"}, 2, "", "unknown option \"-yn\""},
  };
  for (const auto& c : cases) {
#ifdef OMBCONV_WINDOW
    // Without arguments the program shows its window (tested with the window program).
    if (c.args.empty()) continue;
#endif
    const auto r = Ombconv(c.args);
    // Joins the arguments so that a failure names its row.
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(Contains(r.out, c.out)) << what << "\n" << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << what << "\n" << r.err;
    // Each usage error must also point to --help on standard error, whatever its own message is.
    if (c.status == 2) {
      EXPECT_TRUE(Contains(r.err, "Try 'ombconv --help'")) << what;
    }
  }
}

// --help lists exactly the options the parser takes, and each of them is taken.
TEST(CommandLineTest, HelpListsTheOptionsTaken) {
  const auto help = Ombconv({"--help"});
  std::set<std::string> listed;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with two spaces and a dash describe options; the usage line and
    // running text are passed over.
    if (line.rfind("  -", 0) != 0) continue;
    std::istringstream words(line);
    // Collects the leading words that begin with a dash and stops at the first other word, such as
    // a value name or the description. A line starting "  -h, --help" gives both names, the first
    // without its comma.
    for (std::string w; words >> w && w[0] == '-';)
      listed.insert(w.back() == ',' ? w.substr(0, w.size() - 1) : w);
  }
  // The sets must be equal, so an option added to or dropped from the help text fails here until
  // this list is changed too.
  EXPECT_EQ(listed, (std::set<std::string>{"--convert", "--mode", "-o", "-y", "-n", "--root", "-h",
                                           "--help", "--version", "--"}));
  testgen::TempDir dir;
  testgen::WriteFile(dir / "rec.pes", Recording(true, true));
  // Uses most of the options in a single run; the path after "--" must still be taken as a
  // recording.
  const auto r = Ombconv({"--root", "/r", "--convert", "--mode", "audio", "-o", dir / "a.avi", "-y",
                          "--", dir / "rec.pes"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The run before wrote a.avi, so rec.avi doesn't exist yet and -n has nothing to keep.
  EXPECT_EQ(Ombconv({"--convert", "-n", dir / "rec.pes"}).status, 0);
  EXPECT_EQ(Ombconv({"-h"}).out, help.out);
  EXPECT_EQ(Ombconv({"--version"}).out.rfind("ombconv ", 0), 0u);
}

// Rows with both answers false are bad command lines: main opens the window only when WantsWindow
// is true, so they reach RunCommandLine, which reports the error. "--" followed by "--convert" is
// one of them, since the word no longer counts as an option there.
TEST(CommandLineTest, WindowOrCommandLine) {
  const struct {
    std::vector<std::string> args;
    bool commandLine, window;
  } cases[] = {
      {{}, false, true},
      {{"--root", "/r"}, false, true},
      {{"--root=/r"}, false, true},
      {{"--root"}, false, false},  // the command line says what is missing
      {{"--convert", "x.pes"}, true, false},
      {{"--root", "/r", "--convert", "x.pes"}, true, false},
      {{"--help"}, true, false},
      {{"x.pes"}, false, false},
      {{"--frobnicate"}, false, false},
      {{"--", "--convert"}, false, false},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(WantsCommandLine(c.args), c.commandLine) << what;
    EXPECT_EQ(WantsWindow(c.args), c.window) << what;
  }
}

TEST(CommandLineTest, FolderConvertsTheRecordingsDirectlyInIt) {
  testgen::TempDir dir;
  fs::create_directories(dir / "sub");
  // The names cover three rules: b is written before a but must be reported after it, the
  // extension matches in either case, and a recording in a subfolder is left alone.
  for (const char* name : {"b.pes", "a.PES", "sub/c.pes"}) {
    testgen::WriteFile(dir / name, Recording(true, true));
  }
  testgen::WriteFile(dir / "notes.txt", {'x'});
  // --root names a folder that doesn't exist, and the conversion must succeed regardless.
  const auto r = Ombconv({"--convert", "--mode", "av", "--root", "/nonexistent", dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string a = (dir / "a.PES").string(), b = (dir / "b.pes").string();
  // Compares the whole output, which also pins the layout: the status word is padded to 11 columns
  // so that the paths line up.
  EXPECT_EQ(r.out, "OK         " + a + " -> " + (dir / "a.avi").string() +
                       " (20 video, 10 audio chunks)\n" + "OK         " + b + " -> " +
                       (dir / "b.avi").string() + " (20 video, 10 audio chunks)\n");
  EXPECT_TRUE(ValidAvi(dir / "a.avi"));
  EXPECT_TRUE(ValidAvi(dir / "b.avi"));
  EXPECT_FALSE(fs::exists(dir / "sub/c.avi"));
  EXPECT_FALSE(fs::exists(dir / "notes.avi"));
}

TEST(CommandLineTest, FailuresAreReportedAndTheRunGoesOn) {
  testgen::TempDir dir;
  fs::create_directories(dir / "empty");
  testgen::WriteFile(dir / "good.pes", Recording(true, true));
  testgen::WriteFile(dir / "blocked.pes", Recording(true, true));
  // A folder under the AVI's name makes creating the file fail, even with -y.
  fs::create_directory(dir / "blocked.avi");
  // Sound alone in video mode leaves nothing to convert, which is reported as REFUSED rather than
  // FAILED.
  testgen::WriteFile(dir / "sound.pes", Recording(false, true));
  testgen::WriteFile(dir / "last.pes", Recording(true, false));
  const auto r =
      Ombconv({"--convert", "--mode", "video", "-y", dir / "good.pes", dir / "missing.pes",
               dir / "blocked.pes", dir / "sound.pes", dir / "empty", dir / "last.pes"});
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::vector<std::string> results;
  for (std::string line; std::getline(lines, line);) results.push_back(line);
  // One line per argument, in the order given. The empty folder gets a line of its own and so
  // counts in the "2 of 6 converted" below.
  ASSERT_EQ(results.size(), 6u) << r.out;
  EXPECT_EQ(results[0].rfind("OK         " + (dir / "good.pes").string(), 0), 0u);
  EXPECT_EQ(results[1], "FAILED     " + (dir / "missing.pes").string() +
                            ": Couldn't open the file! (No such file or directory)");
  EXPECT_EQ(results[2].rfind("FAILED     " + (dir / "blocked.pes").string(), 0), 0u);
  EXPECT_TRUE(Contains(results[2], "error: file create error"));
  EXPECT_EQ(results[3], "REFUSED    " + (dir / "sound.pes").string() +
                            ": No video data. Couldn't convert the file!");
  EXPECT_EQ(results[4],
            "FAILED     " + (dir / "empty").string() + ": no .pes recordings in the folder");
  // The last recording comes after four that failed, so its OK shows that the run went on.
  EXPECT_EQ(results[5].rfind("OK         " + (dir / "last.pes").string(), 0), 0u);
  EXPECT_TRUE(Contains(r.err, (dir / "missing.pes").string() + ": Couldn't open the file!"));
  EXPECT_TRUE(Contains(r.err, "No video data. Couldn't convert the file!"));
  EXPECT_TRUE(Contains(r.err, "2 of 6 converted"));
  EXPECT_TRUE(ValidAvi(dir / "good.avi"));
  EXPECT_TRUE(ValidAvi(dir / "last.avi"));
  EXPECT_FALSE(fs::exists(dir / "sound.avi"));
}

// Where the AVI file goes and what happens to one that exists, checked byte for byte against
// a conversion into an empty folder.
TEST(CommandLineTest, OutputChoiceAndExistingAviFiles) {
  const Bytes old{'o', 'l', 'd'};
  const struct {
    const char* name;
    std::vector<std::string> args;  // before the recording; "OUT" is the folder "out"
    bool aviExists;                 // rec.avi (or out/rec.avi with -o OUT) exists before
    int status;
    const char* result;   // start of the result line
    const char* written;  // the file that must hold the conversion, or nullptr
    const char* keptOld;  // a file that must still hold the old bytes, or nullptr
  } cases[] = {
      {"new file", {}, false, 0, "OK ", "rec.avi", nullptr},
      {"existing kept", {}, true, 1, "SKIPPED ", nullptr, "rec.avi"},
      {"-n keeps it without failing", {"-n"}, true, 0, "SKIPPED ", nullptr, "rec.avi"},
      {"-y replaces it", {"-y"}, true, 0, "OK ", "rec.avi", nullptr},
      {"-o FILE", {"-o", "other.avi"}, true, 0, "OK ", "other.avi", "rec.avi"},
      {"-o FILE that exists", {"-o", "rec.avi"}, true, 1, "SKIPPED ", nullptr, "rec.avi"},
      {"-o FILE that exists, -y", {"-y", "-o", "rec.avi"}, true, 0, "OK ", "rec.avi", nullptr},
      {"-o DIR", {"-o", "OUT"}, false, 0, "OK ", "out/rec.avi", nullptr},
      {"-o DIR/", {"-o", "OUT/"}, false, 0, "OK ", "out/rec.avi", nullptr},
      {"-o DIR, AVI exists", {"-o", "OUT"}, true, 1, "SKIPPED ", nullptr, "out/rec.avi"},
      {"-o DIR, -y", {"-o", "OUT", "-y"}, true, 0, "OK ", "out/rec.avi", nullptr},
      {"-o DIR, -n", {"-n", "-o", "OUT"}, true, 0, "SKIPPED ", nullptr, "out/rec.avi"},
  };
  // The reference conversion goes to an empty folder; the cases compare their output with its
  // bytes, which works because the same input must give the same file.
  testgen::TempDir ref;
  testgen::WriteFile(ref / "rec.pes", Recording(true, true));
  ASSERT_EQ(Ombconv({"--convert", ref / "rec.pes"}).status, 0);
  const Bytes converted = testgen::ReadFile(ref / "rec.avi");
  ASSERT_TRUE(ValidAvi(ref / "rec.avi"));

  for (const auto& c : cases) {
    testgen::TempDir dir;
    fs::create_directory(dir / "out");
    testgen::WriteFile(dir / "rec.pes", Recording(true, true));
    std::vector<std::string> args{"--convert"};
    bool toFolder = false;
    for (const std::string& a : c.args) {
      toFolder |= a.rfind("OUT", 0) == 0;
      // Turns table words into real arguments: "OUT/" becomes the temporary folder's "out" with
      // the slash kept, words with a dash pass unchanged, and other names such as "other.avi" are
      // placed in the temporary folder.
      args.push_back(a.rfind("OUT", 0) == 0 ? (dir / "out").string() + a.substr(3)
                     : a[0] == '-'          ? a
                                            : (dir / a).string());
    }
    args.push_back(dir / "rec.pes");
    // Puts the old file at the default target. With "-o other.avi" that isn't the file being
    // written, so rec.avi must survive.
    if (c.aviExists) testgen::WriteFile(dir / (toFolder ? "out/rec.avi" : "rec.avi"), old);
    const auto r = Ombconv(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.result, 0), 0u) << c.name << "\n" << r.out;
    if (c.written) {
      EXPECT_TRUE(testgen::ReadFile(dir / c.written) == converted) << c.name;
    }
    if (c.keptOld) {
      EXPECT_TRUE(testgen::ReadFile(dir / c.keptOld) == old) << c.name;
    }
    // Counts ".part" files along with AVI files, so a leftover partial file fails the case. "-o
    // FILE" expects 2, the new other.avi and the old rec.avi; "existing kept" expects 1.
    size_t avis = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      avis += e.path().extension() == ".avi" || e.path().extension() == ".part";
    }
    EXPECT_EQ(avis, size_t(c.written != nullptr) + size_t(c.keptOld != nullptr)) << c.name;
  }
}

// Both names lead to cam.avi, so the second must fail instead of overwriting the first one's
// result. The test needs a file system that tells upper from lower case.
TEST(CommandLineTest, TwoRecordingsWithOneAviNameConvertOnce) {
  testgen::TempDir dir;
  testgen::WriteFile(dir / "cam.PES", Recording(true, false, 5));
  testgen::WriteFile(dir / "cam.pes", Recording(true, false, 7));
  const auto r = Ombconv({"--convert", dir.path(), dir / "cam.pes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "OK         " + (dir / "cam.PES").string()));
  EXPECT_TRUE(Contains(r.out, "FAILED     " + (dir / "cam.pes").string() + ": its AVI file"));
  const auto info = testgen::InspectAvi(testgen::ReadFile(dir / "cam.avi"), nullptr);
  ASSERT_TRUE(info);
  // The frame counts differ to show whose data is in the file: 5 chunks come from cam.PES, 7 would
  // mean cam.pes.
  EXPECT_EQ(info->chunks.size(), 5u);
}

TEST(CommandLineTest, TruncatedRecordingFailsTheRun) {
  testgen::TempDir dir;
  testgen::WriteFile(dir / "long.pes", Recording(true, true, 200));
  std::ostringstream out, err;
  CommandLineOptions options;
  // The recording holds 100 audio packets of 200 bytes, 20000 bytes against a limit of 1000, so
  // truncation is certain.
  options.limits.streamLength = 1000;  // five audio chunks
  // Runs in-process because the lowered limit is passed through CommandLineOptions. The `false`
  // means no terminal, so no progress bar mixes with the messages in `err`.
  const int status = RunCommandLine({"--convert", dir / "long.pes"}, out, err, false, options);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str().rfind("TRUNCATED  " + (dir / "long.pes").string(), 0), 0u) << out.str();
  EXPECT_TRUE(Contains(out.str(), kTextTruncatedLength)) << out.str();
  EXPECT_TRUE(Contains(err.str(), kTextTruncatedLength)) << err.str();
  // Truncation fails the run but must still leave a readable AVI file.
  EXPECT_TRUE(ValidAvi(dir / "long.avi"));
}

// The bar follows bytes: 1.5 of 3.0 MB fills 5 of 10 places, with a MB being 1000000 bytes.
// Without any bytes it follows files, so 1 of 2 also fills 5, and with no files either it is full.
// Bytes beyond the total are shown as the total: 9000000 of 3000000 prints 3.0/3.0.
TEST(CommandLineTest, ProgressBarText) {
  const struct {
    size_t files, totalFiles;
    uint64_t bytes, totalBytes;
    const char* text;
  } cases[] = {
      {0, 3, 0, 3000000, "[..........]  0/3 files  0.0/3.0 MB"},
      {1, 3, 1500000, 3000000, "[#####.....]  1/3 files  1.5/3.0 MB"},
      {3, 3, 3000000, 3000000, "[##########]  3/3 files  3.0/3.0 MB"},
      {1, 2, 0, 0, "[#####.....]  1/2 files  0.0/0.0 MB"},
      {0, 0, 0, 0, "[##########]  0/0 files  0.0/0.0 MB"},
      {2, 2, 9000000, 3000000, "[##########]  2/2 files  3.0/3.0 MB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgressBar(c.files, c.totalFiles, c.bytes, c.totalBytes, 10), c.text);
  }
}

TEST(CommandLineTest, TerminalGetsAProgressBarAndResultsStayPlain) {
  testgen::TempDir dir;
  testgen::WriteFile(dir / "a.pes", Recording(true, true));
  testgen::WriteFile(dir / "b.pes", Recording(true, true));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int outPipe[2];
  ASSERT_EQ(pipe(outPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to a pipe and standard error to the pseudo-terminal, so main's isatty
  // check on standard error turns the bar on while the results can be read apart from it.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  // posix_spawn wants writable char pointers, so the strings are named variables that outlive the
  // call.
  std::string program = OMBCONV_PATH, convert = "--convert", folder = dir.path();
  char* argv[] = {program.data(), convert.data(), folder.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The test's own copies of the writing ends must be closed, or the reads below would never see
  // the end after the program exits.
  close(slave);
  close(outPipe[1]);

  std::string terminal, out;
  pollfd fds[2] = {{master, POLLIN, 0}, {outPipe[0], POLLIN, 0}};
  int open = 2;
  char chunk[4096];
  // Both streams are drained together, because a program blocked on a full pipe or terminal would
  // never finish. Thirty seconds without any data end the loop.
  while (open > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, since a closed writer may be reported as POLLHUP
      // alone. poll skips negative descriptors, which is how a finished stream drops out.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? terminal : out).append(chunk, size_t(n));
      } else {
        fds[i].fd = -1;  // end of file, or EIO once the terminal's last writer has gone
        --open;
      }
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  close(outPipe[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Contains(terminal, "0/2 files")) << terminal;
  // Thirty marks are the full bar at FormatProgressBar's default width.
  EXPECT_TRUE(Contains(terminal, "[##############################]  2/2 files")) << terminal;
  // Carriage return plus "erase to end of line" lets the bar be cleared in place instead of
  // scrolling.
  EXPECT_TRUE(Contains(terminal, "\r\033[K")) << terminal;
  EXPECT_FALSE(Contains(out, "\033")) << out;
  // Exactly one line per recording, so nothing of the bar or the messages has slipped into
  // standard output.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace
}  // namespace vsp::converter
