/*
 * Tests the command line at three depths: the parser alone, RunCommands on a session of the apply
 * fixture, and the built ombmap program started as a child process. The fixture's Run parses the
 * arguments, runs them and leaves the two output streams for the test to compare. Consecutive Run
 * calls share only what was applied to the store, which is how the tests tell working changes from
 * applied ones. Tests that let the program open the root first release the fixture's hive and
 * reopen it at the end.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <map>

#include "manager/apply/tests/ApplyFixture.h"
#include "manager/cli/CommandLine.h"
#include "manager/cli/Runner.h"
#include "manager/model/StringTable.h"
#include "tests/support/TempFolder.h"

// The environment of the test process, which RunOmbmap filters before handing it to the child.
extern char** environ;

namespace vsp::manager::cli {
namespace {

using testing::Port;

// A command takes the arguments up to the next command word, so "remove COM5 com12" is one command
// with two numbers, and the thirteen arguments after the options are not thirteen commands. The
// prefix COM is accepted in either case.
TEST(CommandLineTest, CommandsAndTheirArguments) {
  std::string error;
  const auto line =
      ParseCommandLine({"--root", "/r", "--windows-generation", "NT4", "import", "a.ini", "remove",
                        "COM5", "com12", "apply", "list", "export", "b.ini"},
                       &error);
  ASSERT_TRUE(line.has_value()) << error;
  EXPECT_EQ(line->root, std::filesystem::path("/r"));
  EXPECT_EQ(line->generation, WindowsGeneration::NT4);
  ASSERT_EQ(line->commands.size(), 5u);
  EXPECT_EQ(line->commands[0].kind, Command::Kind::Import);
  EXPECT_EQ(line->commands[0].file, "a.ini");
  EXPECT_EQ(line->commands[1].comNumbers, (std::vector<int>{5, 12}));
  EXPECT_EQ(line->commands[2].kind, Command::Kind::Apply);
  EXPECT_EQ(line->commands[3].kind, Command::Kind::List);
  EXPECT_EQ(line->commands[4].file, "b.ini");
  EXPECT_EQ(ParseCommandLine({"search", "list"}, &error)->commands[0].kind, Command::Kind::Search);
  const auto edits =
      ParseCommandLine({"add", "10.0.0.5", "950", "966", "COM6", "fifo=1", "set", "COM6",
                        "Reconnection=0", "list", "--json", "import", "--keep-going", "b.ini"},
                       &error);
  ASSERT_TRUE(edits.has_value()) << error;
  ASSERT_EQ(edits->commands.size(), 4u);
  using Settings = std::vector<std::pair<std::string, std::string>>;
  // The positional arguments of add turn into the keys of a mapping file: COM6 becomes COMNO with
  // the value 6, and "fifo" comes back in the file's spelling, FIFO.
  EXPECT_EQ(edits->commands[0].settings, (Settings{{"IP", "10.0.0.5"},
                                                   {"DataPort", "950"},
                                                   {"CommandPort", "966"},
                                                   {"COMNO", "6"},
                                                   {"FIFO", "1"}}));
  // For set, COM6 selects the port to change. It lands in comNumbers and not among the settings,
  // unlike the COM6 of add.
  EXPECT_EQ(edits->commands[1].comNumbers, std::vector<int>{6});
  EXPECT_EQ(edits->commands[1].settings, (Settings{{"Reconnection", "0"}}));
  EXPECT_TRUE(edits->commands[2].json);
  EXPECT_TRUE(edits->commands[3].keepGoing);
  // A file may be named like a command.
  ASSERT_TRUE(ParseCommandLine({"import", "list"}, &error).has_value());
  // Neither a lone --help nor an empty argument list is a parse error.
  EXPECT_TRUE(ParseCommandLine({"--help"}, &error)->help);
  EXPECT_TRUE(ParseCommandLine({}, &error)->commands.empty());
}

TEST(CommandLineTest, BadCommandLinesAreRefusedWithAReason) {
  // Several cases sit just past a limit: COM0 and COM257 on either side of 1..256, data port 0,
  // and an address with 256 in it. Others put a valid word in the wrong place, such as --root
  // after a command or --keep-going without a file.
  const std::vector<std::vector<std::string>> cases = {
      {"--root"},
      {"--root", ""},
      {"--windows-generation", "nt7"},
      {"--verbose"},
      {"import"},
      {"export", ""},
      {"remove"},
      {"remove", "COM0"},
      {"remove", "COM257"},
      {"remove", "5"},
      {"remove", "COMx"},
      {"list", "--root", "/r"},
      {"frobnicate"},
      {"list", "extra"},
      {"remove", "COM5", "COM+6"},
      {"search", "--all"},
      {"add", "10.0.0.5", "1"},
      {"add", "10.0.0.256", "1", "2"},
      {"add", "10.0.0.5", "0", "2"},
      {"add", "10.0.0.5", "1", "2", "COM0"},
      {"add", "10.0.0.5", "1", "2", "Speed=9600"},
      {"set", "COM5"},
      {"set", "FIFO=1"},
      {"set", "COM5", "FIFO=2"},
      {"list", "--xml"},
      {"import", "--keep-going"},
  };
  for (const auto& args : cases) {
    // A fresh string for each case, so the text of an earlier refusal cannot satisfy the check
    // that a reason was given.
    std::string error;
    EXPECT_FALSE(ParseCommandLine(args, &error).has_value()) << ::testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

// Runs command lines in the test process and captures what they print, without starting ombmap
// itself.
class CliTest : public testing::ApplyTestBase {
 protected:
  // Clears both streams first, so a test sees the output of its latest run alone. The generation
  // falls back to a fixed NT6, not to detection, which keeps the expected output independent of
  // the machine. A line that does not parse fails the test and returns 2.
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    std::string error;
    const auto line = ParseCommandLine(args, &error);
    EXPECT_TRUE(line.has_value()) << error;
    if (!line) return 2;
    Console console{out_, err_, false};
    MappingSession& session = Session(line->generation.value_or(WindowsGeneration::NT6));
    return RunCommands(line->commands, session, console);
  }
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // path is returned.
  std::filesystem::path Map(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
    return root_ / name;
  }
  // The COM numbers run against the section order: [Port1] asks for COM6 and [Port2] for COM5.
  // That lets a test tell file order from list order. The second record also sets
  // TransmissionMode=1, which the list shows as Classical.
  std::string MapFile() {
    return Map("map.ini",
               "[Parameters]\nTotal_Ports=2\n"
               "[Port1]\nIP=192.168.1.5\nDataPort=982\nCommandPort=966\nCOMNO=6\n"
               "[Port2]\nIP=10.0.0.7\nDataPort=4001\nCommandPort=4002\nCOMNO=5\nTransmissionMode="
               "1\n")
        .string();
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(CliTest, ImportThenListShowsTheRowsWithTheFilesKeys) {
  const std::string map = MapFile();
  EXPECT_EQ(Run({"import", map, "list"}), 0);
  // The import lines follow the file, with [Port1] first, while the list is ordered by COM number,
  // with COM5 first. The pair 982:966 is shown with a port name, Port17, and 4001:4002 without
  // one.
  EXPECT_EQ(out_.str(), map + ": [Port1] 192.168.1.5:982/966 -> COM6: added\n" + map +
                            ": [Port2] 10.0.0.7:4001/4002 -> COM5: added\n" + map +
                            ": 2 imported, 0 already mapped\n"
                            "No  COM Port  IP Address                     Mode" +
                            std::string(54, ' ') +
                            "Parameter\n"
                            "1   COM5 +    10.0.0.7  4001:4002            Classical, FIFO=0 "
                            "(enabled), FastFlush=0 (disabled)       9600, None, 8, 1, None flow\n"
                            "2   COM6 +    192.168.1.5  982:966 (Port17)  Hi-Performance, FIFO=0 "
                            "(enabled), FastFlush=0 (disabled)  9600, None, 8, 1, None flow\n"
                            "Total COM Port - 2\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(SetupLog().empty());  // not applied: discarded
  // A new run starts from the store again, where the import above left nothing.
  EXPECT_EQ(Run({"list"}), 0);
  EXPECT_NE(out_.str().find("Total COM Port - 0"), std::string::npos);
}

TEST_F(CliTest, ImportApplyThenRemoveApply) {
  ASSERT_EQ(Run({"import", MapFile(), "apply"}), 0) << err_.str();
  // Two ports remain in the list after the apply, so RunApply picks the longer text with the
  // reminder about the operation mode.
  EXPECT_NE(out_.str().find("2 imported, 0 already mapped\n"
                            "COM Port Configuration is applied successfully.\n\nRemember to change "
                            "Ombrix operation mode to Driver/Zentra COM Mode.\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("[Apply]"), std::string::npos);
  EXPECT_EQ(Devices().size(), 2u);
  ASSERT_EQ(Run({"list"}), 0);
  // After an apply the row has lost the "+" that marked it as added.
  EXPECT_NE(out_.str().find("1   COM5  "), std::string::npos) << out_.str();

  ASSERT_EQ(Run({"remove", "COM5", "apply", "list"}), 0) << err_.str();
  // COM6 is still mapped, so the text with the reminder appears again. The first 20 characters are
  // enough to recognise it and lie before its line breaks, which ConsoleText may change.
  EXPECT_NE(out_.str().find(LoadStr(kStrAppliedChangeMode).substr(0, 20)), std::string::npos);
  EXPECT_NE(out_.str().find("Total COM Port - 1"), std::string::npos);
  EXPECT_EQ(Devices().size(), 1u);
  ASSERT_EQ(Run({"remove", "com6", "apply"}), 0) << err_.str();
  // Removing the last port empties the list, and the short text is then the entire output.
  EXPECT_EQ(out_.str(), LoadStr(kStrAppliedOk) + "\n");
  EXPECT_TRUE(Devices().empty());
}

// Importing what is mapped already changes nothing and says so; a record that conflicts with
// a mapped port is refused with both named, and the file is not imported.
TEST_F(CliTest, ImportingTheSameFileAgainIsANoOpAndConflictsAreWorded) {
  const std::string map = MapFile();
  ASSERT_EQ(Run({"import", map, "apply"}), 0) << err_.str();
  // The setup log's length before the repeated import. If it is unchanged afterwards, the second
  // apply did not start the setup program again.
  const size_t installs = SetupLog().size();
  // The file is imported twice within one run as well, so a record is matched against the store
  // and against the list as the first import left it.
  EXPECT_EQ(Run({"import", map, "import", map, "apply"}), 0) << err_.str();
  EXPECT_NE(out_.str().find(map + ": [Port1] 192.168.1.5:982/966 -> COM6: already mapped so; "
                                  "nothing to do\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find(map + ": 0 imported, 2 already mapped\n"), std::string::npos);
  EXPECT_EQ(SetupLog().size(), installs);
  EXPECT_EQ(Devices().size(), 2u);

  const std::string other = Map("other.ini",
                                "[Parameters]\nTotal_Ports=2\n"
                                "[Port1]\nIP=10.0.0.5\nDataPort=950\nCommandPort=966\nCOMNO=6\n"
                                "[Port2]\nIP=10.0.0.7\nDataPort=4001\nCommandPort=4002\nCOMNO=9\n")
                                .string();
  // Both directions of a conflict: [Port1] wants COM6, which belongs to another address, and
  // [Port2] brings an address that COM5 already serves but asks for COM9. Both are reported before
  // the import gives up, and the list command after it does not run.
  EXPECT_EQ(Run({"import", other, "list"}), 1);
  EXPECT_EQ(err_.str(), other +
                            ": [Port1] COM6 is already mapped to 192.168.1.5:982/966; remove it "
                            "first or pick another COM number\n" +
                            other +
                            ": [Port2] 10.0.0.7:4001/4002 is already mapped to COM5; remove COM5 "
                            "first to map it to COM9\n" +
                            other + ": nothing imported (--keep-going imports the good records)\n");
  EXPECT_EQ(out_.str(), "");
  // Removing the ports first frees the numbers in the same run.
  EXPECT_EQ(Run({"remove", "COM5", "COM6", "import", other, "list", "apply"}), 0) << err_.str();
  // COM5 and COM6 are gone from the working list when the import checks for conflicts, so its
  // records take COM6 and COM9 and the device count stays at two.
  EXPECT_NE(out_.str().find("COM9 +"), std::string::npos) << out_.str();
  EXPECT_EQ(Devices().size(), 2u);
}

TEST_F(CliTest, AFailingCommandEndsTheRun) {
  // The empty standard output shows that list was not reached: RunCommands returns at the first
  // command that fails.
  EXPECT_EQ(Run({"remove", "COM9", "list"}), 1);
  EXPECT_EQ(err_.str(), "COM9 is not in the list.\n");
  EXPECT_EQ(out_.str(), "");

  EXPECT_EQ(Run({"import", (root_ / "missing.ini").string(), "list"}), 1);
  EXPECT_EQ(out_.str(), "");

  // The window's text, then the cause: the step, the port and what the system said; no advice
  // meant for the window.
  Configure("install_exit=1\n");
  const std::string map = MapFile();
  EXPECT_EQ(Run({"import", map, "apply", "list"}), 1);
  const std::string err = err_.str();
  // rfind with position 0 can match only at the start, so this checks that the error output begins
  // with the text. The opening line is the first sentence of the failure message, as RunApply cuts
  // it.
  EXPECT_EQ(err.rfind("COM Port Configuration is applied failed.\n  adding COM6 "
                      "(192.168.1.5:982/966): the device setup program (",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find(" 1 VSPLINKPort001 "), std::string::npos) << err;
  EXPECT_NE(err.find(") ended with code 1\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("reboot"), std::string::npos) << err;
  EXPECT_EQ(err.find("Please"), std::string::npos) << err;
  // The import succeeded and the apply did not, so the list that follows the apply must be absent.
  EXPECT_EQ(out_.str().find("Total COM Port"), std::string::npos);
}

// add, set and list --json: the file's keys on the command line.
TEST_F(CliTest, AddSetAndListAsJson) {
  // The second add names no COM number and gets COM1, the lowest free one, although COM6 is
  // already taken. The set then edits a row that was added earlier in the same run, before any
  // apply.
  EXPECT_EQ(Run({"add", "10.0.0.5", "950", "966", "COM6", "FIFO=1", "add", "10.0.0.5", "951", "967",
                 "set", "COM6", "NetworkTimeout=8000", "Reconnection=0", "list", "--json"}),
            0)
      << err_.str();
  const std::string out = out_.str();
  EXPECT_NE(out.find("10.0.0.5:950/966 -> COM6: added\n"), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.0.5:951/967 -> COM1: added (no COMNO given: COM1 is the first free "
                     "COM number)\n"),
            std::string::npos)
      << out;
  // The state "added modified" comes from the add and the set on the same port. FastFlush was
  // given by neither command and shows 1.
  EXPECT_NE(out.find("{\"COMNO\": 6, \"IP\": \"10.0.0.5\", \"DataPort\": 950, \"CommandPort\": "
                     "966, \"TransmissionMode\": 0, \"FIFO\": 1, \"FastFlush\": 1, "
                     "\"NetworkTimeout\": 8000, \"ReturnError\": 0, \"Reconnection\": 0, "
                     "\"Parameter\": \"9600, None, 8, 1, None flow\", \"state\": \"added "
                     "modified\", \"HardwareID\": \"\"}"),
            std::string::npos)
      << out;
  // The first add takes COM1 by itself, so the second, which asks for COM1 by name, clashes with a
  // port that exists only in this run's list.
  EXPECT_EQ(Run({"add", "10.0.0.5", "950", "966", "add", "10.0.0.6", "950", "966", "COM1"}), 1);
  EXPECT_EQ(err_.str(),
            "COM1 is already mapped to 10.0.0.5:950/966; remove it first or pick another COM "
            "number\n");
  EXPECT_EQ(Run({"set", "COM3", "FIFO=1"}), 1);
  EXPECT_EQ(err_.str(), "COM3 is not in the list.\n");
  // None of the runs above applied anything, so the stored list is still empty, and JSON output
  // still has its "ports" array.
  EXPECT_EQ(Run({"list", "--json"}), 0);
  EXPECT_EQ(out_.str(), "{\"ports\": []}\n");
}

TEST_F(CliTest, KeepGoingImportsTheGoodRecordsAndStillFails) {
  const std::string map = Map("bad.ini",
                              "[Parameters]\nTotal_Ports=2\n"
                              "[Port1]\nIP=10.0.0.5\nDataPort=950\nCommandPort=966\nCOMNO=6\n"
                              "[Port2]\nIP=10.0.0.6\nDataPort=950\nCommandPort=966\nCOMNO=0\n")
                              .string();
  // The run goes on: list shows the good record.
  EXPECT_EQ(Run({"import", "--keep-going", map, "list"}), 1);
  // The list header follows directly on the "added" line: with a refused record, the import's
  // summary goes to the error stream and not between the two.
  EXPECT_EQ(out_.str().rfind(map + ": [Port1] 10.0.0.5:950/966 -> COM6: added\nNo ", 0), 0u)
      << out_.str();
  EXPECT_NE(out_.str().find("Total COM Port - 1"), std::string::npos);
  // The refused record is named with its section, key and value, and the summary counts it apart
  // from the good one.
  EXPECT_EQ(err_.str(), map + ": [Port2] COMNO=0: outside 1..256\n" + map +
                            ": 1 imported, 0 already mapped, 1 refused\n");
}

TEST_F(CliTest, AnInterruptDuringApplyCancelsTheSetupProgram) {
  // Makes the fake setup program hang, so the apply can end only through the interrupt.
  Configure("hang=1\n");
  const auto pidFile = root_ / "fake-setup.pid";
  // Waits up to 30 seconds (3000 times 10 ms) for the pid file, which shows that the setup program
  // is running, and then sends SIGINT to the test process itself. TerminalProgressWindow's handler
  // turns that signal into a cancel.
  std::thread interrupter([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(Run({"import", MapFile(), "apply"}), 1);
  interrupter.join();
  // A cancelled apply is reported in the same way as a failed one.
  EXPECT_NE(err_.str().find("applied failed"), std::string::npos);
  const pid_t pid = std::stoi(testing::ReadText(pidFile));
  // Signal 0 is not delivered and only asks whether the process exists. A child that had ended but
  // was not yet waited for would still be found, so -1 shows that it was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(Devices().empty());
}

TEST_F(CliTest, ADuplicateComNumberStopsTheApply) {
  // Two devices of the store share COM5; removing a third port must not go ahead.
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 5));
  SeedDevice("0001", 2, Port("10.0.0.2", 1, 2, 5));
  SeedDevice("0002", 3, Port("10.0.0.3", 1, 2, 6));
  // COM6 is no part of the clash, yet its removal is held back too. The apply stops before the
  // setup program starts, so the setup log stays empty and all three devices remain.
  EXPECT_EQ(Run({"remove", "COM6", "apply"}), 1);
  EXPECT_EQ(err_.str(), LoadStr(kStrComAssignedTwice) + " 10.0.0.1 Port1 , 10.0.0.2 Port1\n");
  EXPECT_TRUE(SetupLog().empty());
  EXPECT_EQ(Devices().size(), 3u);
}

TEST_F(CliTest, ExportWritesTheWorkingList) {
  const auto file = root_ / "out.ini";
  // No apply comes before the export, so the file is written from the list in memory, with the
  // imported ports in it.
  ASSERT_EQ(Run({"import", MapFile(), "export", file.string()}), 0);
  EXPECT_NE(out_.str().find("2 imported, 0 already mapped\n" + LoadStr(kStrExportOk) + "\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(testing::ReadText(file).find("COMNO=6"), std::string::npos);
  // Exporting an empty list counts as success but creates no file.
  EXPECT_EQ(Run({"export", (root_ / "empty.ini").string()}), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "empty.ini"));
}

TEST_F(CliTest, TheProgramFindsItsRootAndHandsItToTheSetupProgram) {
  std::string error;
  const auto line =
      ParseCommandLine({"--root", root_.string(), "import", MapFile(), "apply"}, &error);
  ASSERT_TRUE(line.has_value());
  Console console{out_, err_, false};
  hive_.reset();  // the program opens the root itself
  // The environment names another folder here; the run succeeds on the fixture's root because
  // --root takes precedence.
  EXPECT_EQ(RunProgram(*line, ProgramPlaces{"/elsewhere", programDir_}, console), 0) << err_.str();
  const vsp::testing::TempFolder other("vsp-other");
  const auto listLine = ParseCommandLine({"list"}, &error);
  // Without --root the folder comes from the environment value. The two ports applied by the run
  // before are found there.
  EXPECT_EQ(RunProgram(*listLine, ProgramPlaces{root_.c_str(), programDir_}, console), 0);
  EXPECT_NE(out_.str().find("Total COM Port - 2"), std::string::npos) << out_.str();
  // A folder without any stored data opens as an empty list and is not an error. The stream still
  // holds the earlier output, but a total of 0 can only come from this run.
  EXPECT_EQ(RunProgram(*listLine, ProgramPlaces{other.path().c_str(), programDir_}, console), 0);
  EXPECT_NE(out_.str().find("Total COM Port - 0"), std::string::npos);

  err_.str("");
  std::ofstream(root_ / "plain-file") << "x";
  // A folder below a plain file cannot exist, so opening the hive must fail. The temporary path
  // behind c_str() lives until the end of the full expression, which covers the whole call.
  EXPECT_EQ(
      RunProgram(*listLine, ProgramPlaces{(root_ / "plain-file" / "root").c_str(), programDir_},
                 console),
      1);
  EXPECT_NE(err_.str().find("cannot open the registry"), std::string::npos);
  std::string reopenError;
  // Gives the fixture back an open hive in place of the one released above.
  hive_ = registry::Hive::Open(root_, &reopenError);
}

// Runs the ombmap program with no display; returns its exit code, stdout in `out`.
int RunOmbmap(const std::vector<std::string>& args, const std::filesystem::path& outFile,
              std::string* out) {
  std::vector<std::string> argvStrings = {OMBMAP_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvStrings is complete, since adding a string could move the
  // others. posix_spawn needs the list to end with a null pointer.
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Without these three variables the child is told of no X11 or Wayland display, nor of a Qt
    // platform plugin that could stand in for one. The "=" in each prefix keeps longer variable
    // names from matching.
    if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
        entry.rfind("QT_QPA_PLATFORM=", 0) != 0) {
      envStrings.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to outFile and standard error to the same name with ".err" added. Both
  // are truncated, so a run never shows text left by the one before.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, (outFile.string() + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, OMBMAP_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed start gives -1, as does a child ended by a signal further down. Neither can be
  // mistaken for the exit codes 0, 1 and 2 that the tests expect.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  *out = testing::ReadText(outFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file under the root, with its bytes.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  // Keyed by path, so comparing two snapshots reveals added and missing files as well as changed
  // bytes. Directories themselves are not recorded.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = testing::ReadText(entry.path());
  }
  return files;
}

// Bad mapping files through the program: exit code 1, a message that names the file, the
// section, the key and the value, and the hive and the profile unchanged byte for byte. The
// apply after the import never runs.
TEST_F(CliTest, BadMappingFilesAreRefusedAndChangeNothing) {
  // This port is what the two conflict cases in the table run into: one asks for its COM number,
  // the other brings its address with a different number.
  SeedDevice("0000", 1, Port("10.0.0.5", 950, 966, 6));
  hive_.reset();  // the program opens the root itself
  // The mapping files and the captured output go beside the root, not into it; inside they would
  // show up in the snapshots as changes.
  const std::filesystem::path maps = root_.parent_path() / (root_.filename().string() + "-maps");
  std::filesystem::create_directories(maps);
  const auto outFile = maps / "stdout";
  std::string out;
  ASSERT_EQ(RunOmbmap({"--root", root_.string(), "list"}, outFile, &out),
            0);  // settles the profile
  const auto before = Snapshot(root_);
  // The pieces of a valid one-port file. A case joins them with one defect, so its message can
  // have only one cause; COMNO=7 is used where the number itself must be acceptable.
  const std::string head = "[Parameters]\nTotal_Ports=1\n[Port1]\n";
  const std::string server = "IP=10.0.0.7\nDataPort=4001\nCommandPort=4002\n";
  // The last cases concern the structure of the file: Total_Ports=2 with a single section, a
  // section beyond the announced total, no [Parameters] section, and a total that is not a number.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {head + server + "COMNO=0\n", "[Port1] COMNO=0: outside 1..256"},
      {head + server + "COMNO=257\n", "[Port1] COMNO=257: outside 1..256"},
      {head + server + "COMNO=9999\n", "[Port1] COMNO=9999: outside 1..256"},
      {head + server + "COMNO=-3\n", "[Port1] COMNO=-3: outside 1..256"},
      {head + server + "COMNO=COM8\n", "[Port1] COMNO=COM8: not a decimal number (1..256)"},
      {head + "IP=localhost\nDataPort=4001\nCommandPort=4002\nCOMNO=7\n",
       "[Port1] IP=localhost: not a dotted IPv4 address"},
      {head + "IP=999.1.2.3\nDataPort=4001\nCommandPort=4002\nCOMNO=7\n",
       "[Port1] IP=999.1.2.3: not a dotted IPv4 address"},
      {head + "IP=10.0.0.255\nDataPort=4001\nCommandPort=4002\nCOMNO=7\n",
       "[Port1] IP=10.0.0.255: not a dotted IPv4 address"},
      {head + "DataPort=4001\nCommandPort=4002\nCOMNO=7\n", "[Port1] IP: missing"},
      {head + "IP=10.0.0.7\nDataPort=0\nCommandPort=4002\nCOMNO=7\n",
       "[Port1] DataPort=0: outside 1..65535"},
      {head + "IP=10.0.0.7\nDataPort=4001\nCommandPort=70000\nCOMNO=7\n",
       "[Port1] CommandPort=70000: outside 1..65535"},
      {head + server + "COMNO=7\nBaud=9600\n", "[Port1] Baud=9600: not a key of a port section"},
      {head + server + "COMNO=7\nFIFO=2\n", "[Port1] FIFO=2: outside 0..1"},
      {head + server + "COMNO=6\n",
       "[Port1] COM6 is already mapped to 10.0.0.5:950/966; remove it first or pick another COM "
       "number"},
      {head + "IP=10.0.0.5\nDataPort=950\nCommandPort=966\nCOMNO=8\n",
       "[Port1] 10.0.0.5:950/966 is already mapped to COM6; remove COM6 first to map it to COM8"},
      {"[Parameters]\nTotal_Ports=2\n[Port1]\n" + server + "COMNO=7\n", "[Port2]: missing"},
      {head + server + "COMNO=7\n[Port2]\n" + server, "[Port2]: not a section of this file"},
      {"[Port1]\n" + server, "no [Parameters] section"},
      {"[Parameters]\nTotal_Ports=many\n", "[Parameters] Total_Ports=many: not a decimal number"},
  };
  for (const auto& c : cases) {
    const auto file = maps / "bad.ini";
    // Binary mode writes the text byte for byte, and truncation removes what the previous case
    // left in the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(
        RunOmbmap({"--root", root_.string(), "import", file.string(), "apply"}, outFile, &out), 1)
        << c.text;
    const std::string err = testing::ReadText(outFile.string() + ".err");
    // The message must start with the path of the file. The closing "nothing imported" line is
    // checked separately, since it follows whatever the record's fault was.
    EXPECT_NE(err.find(file.string() + ": " + c.message), std::string::npos) << c.text << err;
    EXPECT_NE(err.find(file.string() + ": nothing imported"), std::string::npos) << err;
    EXPECT_EQ(out, "") << c.text;
    // Compared through EXPECT_TRUE, so a mismatch prints the mapping text of the case and not the
    // contents of every file under the root.
    EXPECT_TRUE(Snapshot(root_) == before) << c.text;
  }

  // A good file, with a record that has no COM number and one that is mapped so already.
  const auto good = maps / "good.ini";
  // [Port1] has no COMNO and is given COM1. [Port2] repeats the seeded port, settings included, so
  // it counts as already mapped and the import as a whole succeeds.
  std::ofstream(good) << "[Parameters]\nTotal_Ports=2\n[Port1]\n" + server +
                             "[Port2]\nIP=10.0.0.5\nDataPort=950\nCommandPort=966\nCOMNO=6\n"
                             "FastFlush=1\n";
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "import", good.string(), "list"}, outFile, &out),
            0)
      << testing::ReadText(outFile.string() + ".err");
  EXPECT_NE(out.find("[Port1] 10.0.0.7:4001/4002 -> COM1: added (no COMNO given: COM1 is the "
                     "first free COM number)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Port2] 10.0.0.5:950/966 -> COM6: already mapped so; nothing to do"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("1 imported, 1 already mapped"), std::string::npos) << out;
  // The folder lies outside the root, so the test removes it itself.
  std::filesystem::remove_all(maps);
  std::string reopenError;
  hive_ = registry::Hive::Open(root_, &reopenError);
}

TEST_F(CliTest, TheProgramRunsWithoutADisplay) {
  const auto outFile = root_ / "stdout";
  std::string out;
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "import", MapFile(), "list"}, outFile, &out), 0);
  EXPECT_NE(out.find("COM6 +"), std::string::npos) << out;
  // --help answers with exit code 0 and needs neither a root nor a display.
  EXPECT_EQ(RunOmbmap({"--help"}, outFile, &out), 0);
  EXPECT_NE(out.find("usage: ombmap"), std::string::npos);
  // A line that cannot be parsed ends with 2, which sets it apart from the 1 of a valid command
  // that fails, like the removal of an unmapped port below.
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "frobnicate"}, outFile, &out), 2);
  EXPECT_EQ(RunOmbmap({"--root", root_.string()}, outFile, &out),
            1);  // the window, without a display
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "remove", "COM3"}, outFile, &out), 1);
}

}  // namespace
}  // namespace vsp::manager::cli
