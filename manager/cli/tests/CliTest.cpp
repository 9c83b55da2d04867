#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "manager/apply/tests/ApplyFixture.h"
#include "manager/cli/CommandLine.h"
#include "manager/cli/Runner.h"
#include "manager/model/StringTable.h"

extern char** environ;

namespace vsp::manager::cli {
namespace {

using testing::Port;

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
  // A file may be named like a command.
  ASSERT_TRUE(ParseCommandLine({"import", "list"}, &error).has_value());
  EXPECT_TRUE(ParseCommandLine({"--help"}, &error)->help);
  EXPECT_TRUE(ParseCommandLine({}, &error)->commands.empty());
}

TEST(CommandLineTest, BadCommandLinesAreRefusedWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {"--root"},      {"--root", ""},     {"--windows-generation", "nt7"},
      {"--verbose"},   {"import"},         {"export", ""},
      {"remove"},      {"remove", "COM0"}, {"remove", "COM257"},
      {"remove", "5"}, {"remove", "COMx"}, {"list", "--root", "/r"},
      {"frobnicate"},  {"list", "extra"},  {"remove", "COM5", "COM+6"},
      {"search", "--all"},
  };
  for (const auto& args : cases) {
    std::string error;
    EXPECT_FALSE(ParseCommandLine(args, &error).has_value()) << ::testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

class CliTest : public testing::ApplyTestBase {
 protected:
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
  std::filesystem::path Map(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
    return root_ / name;
  }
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

TEST_F(CliTest, ImportThenListShowsTheRowsAsTheWindowDoes) {
  EXPECT_EQ(Run({"import", MapFile(), "list"}), 0);
  EXPECT_EQ(out_.str(), LoadStr(204) +
                            "\n"
                            "No  COM Port  IP Address                     Mode                     "
                            "                        Parameter\n"
                            "1   COM5 +    10.0.0.7  4001:4002            Classical, FIFO Enable, "
                            "Fast Flush Disable       9600, None, 8, 1, None flow\n"
                            "2   COM6 +    192.168.1.5  982:966 (Port17)  Hi-Performance, FIFO "
                            "Enable, Fast Flush Disable  9600, None, 8, 1, None flow\n"
                            "Total COM Port - 2\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(SetupLog().empty());  // not applied: discarded
  EXPECT_EQ(Run({"list"}), 0);
  EXPECT_NE(out_.str().find("Total COM Port - 0"), std::string::npos);
}

TEST_F(CliTest, ImportApplyThenRemoveApply) {
  ASSERT_EQ(Run({"import", MapFile(), "apply"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), LoadStr(204) + "\n" +
                            "COM Port Configuration is applied successfully.\n\nRemember to change "
                            "Ombrix operation mode to Driver/Zentra COM Mode.\n");
  EXPECT_EQ(Devices().size(), 2u);
  ASSERT_EQ(Run({"list"}), 0);
  EXPECT_NE(out_.str().find("1   COM5  "), std::string::npos) << out_.str();

  ASSERT_EQ(Run({"remove", "COM5", "apply", "list"}), 0) << err_.str();
  EXPECT_NE(out_.str().find(LoadStr(210).substr(0, 20)), std::string::npos);
  EXPECT_NE(out_.str().find("Total COM Port - 1"), std::string::npos);
  EXPECT_EQ(Devices().size(), 1u);
  ASSERT_EQ(Run({"remove", "com6", "apply"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), LoadStr(225) + "\n");
  EXPECT_TRUE(Devices().empty());
}

TEST_F(CliTest, AFailingCommandEndsTheRun) {
  EXPECT_EQ(Run({"remove", "COM9", "list"}), 1);
  EXPECT_EQ(err_.str(), "COM9 is not in the list.\n");
  EXPECT_EQ(out_.str(), "");

  EXPECT_EQ(Run({"import", (root_ / "missing.ini").string(), "list"}), 1);
  EXPECT_EQ(out_.str(), "");

  // An import with conflicts adds the ports but is not applied.
  const std::string map = MapFile();
  EXPECT_EQ(Run({"import", map, "import", map, "apply"}), 1);
  EXPECT_NE(err_.str().find(LoadStr(202)), std::string::npos);
  EXPECT_TRUE(SetupLog().empty());

  Configure("install_exit=1\n");
  EXPECT_EQ(Run({"import", map, "apply", "list"}), 1);
  EXPECT_EQ(err_.str(),
            "COM Port Configuration is applied failed. Please shutdown all program and try "
            "again.\n\nIf you still get the same problem, please reboot your system and try "
            "again.\n");
  EXPECT_EQ(out_.str(), LoadStr(204) + "\n");
}

TEST_F(CliTest, AnInterruptDuringApplyCancelsTheSetupProgram) {
  Configure("hang=1\n");
  const auto pidFile = root_ / "fake-setup.pid";
  std::thread interrupter([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(Run({"import", MapFile(), "apply"}), 1);
  interrupter.join();
  EXPECT_NE(err_.str().find("applied failed"), std::string::npos);
  const pid_t pid = std::stoi(testing::ReadText(pidFile));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(Devices().empty());
}

TEST_F(CliTest, ADuplicateComNumberStopsTheApply) {
  // Two devices of the store share COM5; removing a third port must not go ahead.
  SeedDevice("0000", 1, Port("10.0.0.1", 1, 2, 5));
  SeedDevice("0001", 2, Port("10.0.0.2", 1, 2, 5));
  SeedDevice("0002", 3, Port("10.0.0.3", 1, 2, 6));
  EXPECT_EQ(Run({"remove", "COM6", "apply"}), 1);
  EXPECT_EQ(err_.str(), LoadStr(212) + " 10.0.0.1 Port1 , 10.0.0.2 Port1\n");
  EXPECT_TRUE(SetupLog().empty());
  EXPECT_EQ(Devices().size(), 3u);
}

TEST_F(CliTest, ExportWritesTheWorkingList) {
  const auto file = root_ / "out.ini";
  ASSERT_EQ(Run({"import", MapFile(), "export", file.string()}), 0);
  EXPECT_EQ(out_.str(), LoadStr(204) + "\n" + LoadStr(200) + "\n");
  EXPECT_NE(testing::ReadText(file).find("COMNO=6"), std::string::npos);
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
  EXPECT_EQ(RunProgram(*line, ProgramPlaces{"/elsewhere", programDir_}, console), 0) << err_.str();
  std::string pattern = (std::filesystem::temp_directory_path() / "vsp-other-XXXXXX").string();
  const std::filesystem::path other = ::mkdtemp(pattern.data());
  const auto listLine = ParseCommandLine({"list"}, &error);
  EXPECT_EQ(RunProgram(*listLine, ProgramPlaces{root_.c_str(), programDir_}, console), 0);
  EXPECT_NE(out_.str().find("Total COM Port - 2"), std::string::npos) << out_.str();
  EXPECT_EQ(RunProgram(*listLine, ProgramPlaces{other.c_str(), programDir_}, console), 0);
  EXPECT_NE(out_.str().find("Total COM Port - 0"), std::string::npos);
  std::filesystem::remove_all(other);

  err_.str("");
  std::ofstream(root_ / "plain-file") << "x";
  EXPECT_EQ(
      RunProgram(*listLine, ProgramPlaces{(root_ / "plain-file" / "root").c_str(), programDir_},
                 console),
      1);
  EXPECT_NE(err_.str().find("cannot open the registry"), std::string::npos);
  std::string reopenError;
  hive_ = registry::Hive::Open(root_, &reopenError);
}

// Runs the ombmap program with no display; returns its exit code, stdout in `out`.
int RunOmbmap(const std::vector<std::string>& args, const std::filesystem::path& outFile,
              std::string* out) {
  std::vector<std::string> argvStrings = {OMBMAP_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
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
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, (outFile.string() + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, OMBMAP_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  *out = testing::ReadText(outFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CliTest, TheProgramRunsWithoutADisplay) {
  const auto outFile = root_ / "stdout";
  std::string out;
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "import", MapFile(), "list"}, outFile, &out), 0);
  EXPECT_NE(out.find("COM6 +"), std::string::npos) << out;
  EXPECT_EQ(RunOmbmap({"--help"}, outFile, &out), 0);
  EXPECT_NE(out.find("usage: ombmap"), std::string::npos);
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "frobnicate"}, outFile, &out), 2);
  EXPECT_EQ(RunOmbmap({"--root", root_.string()}, outFile, &out), 2);
  EXPECT_EQ(RunOmbmap({"--root", root_.string(), "remove", "COM3"}, outFile, &out), 1);
}

}  // namespace
}  // namespace vsp::manager::cli
