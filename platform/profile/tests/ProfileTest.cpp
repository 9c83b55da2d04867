/*
 * Checks the profile through its public calls and through the raw bytes on disk, since the promise
 * is as much about what a write leaves alone as about what it stores. Each test gets a folder of
 * its own and builds Profile objects on the "win.ini" inside it. Refused writes are checked by
 * looking at the file afterwards. The last test forks real writers, because the object's mutex
 * cannot coordinate separate processes.
 */
#include "platform/profile/Profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/TempFolder.h"

namespace vsp::profile {
namespace {

// folder_ must stay declared before dir_, which is initialized from it.
class ProfileTest : public ::testing::Test {
 protected:
  std::filesystem::path File() const { return Profile::PathInRoot(dir_); }
  std::string Bytes() const {
    // Binary mode on both sides, so that the tests compare the exact line endings.
    std::ifstream in(File(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteBytes(const std::string& bytes) { std::ofstream(File(), std::ios::binary) << bytes; }

  vsp::testing::TempFolder folder_{"vsp-prof"};
  const std::filesystem::path dir_ = folder_.path();
};

TEST_F(ProfileTest, MissingEntriesGiveTheDefaultAndWritesCreateTheFile) {
  Profile profile(File());
  EXPECT_EQ(profile.GetString("Ports", "COM5:", "fallback"), "fallback");
  ASSERT_TRUE(profile.WriteString("Ports", "COM5:", "9600,n,8,1 "));
  EXPECT_EQ(profile.GetString("Ports", "COM5:", ""), "9600,n,8,1");  // trimmed
  EXPECT_EQ(profile.GetString("ports", "com5:", ""), "9600,n,8,1");  // names fold case
  EXPECT_EQ(profile.GetString("Ports", "COM6:", "x"), "x");
  // A fresh object finds the entry, so it came from the disk and not from state kept in `profile`.
  EXPECT_EQ(Profile(File()).GetString("Ports", "COM5:", ""), "9600,n,8,1");
}

TEST_F(ProfileTest, WritingOneEntryKeepsEverythingElse) {
  WriteBytes(
      "[windows]\nload=\nrun=\n; a comment\n[Ports]\nCOM1:=9600,n,8,1\nLPT1:\nFILE:\n"
      "[fonts]\nx=y\n");
  Profile profile(File());
  ASSERT_TRUE(profile.WriteString("Ports", "COM7:", "19200,e,7,1.5,x"));
  // Another spelling of COM1: has to replace the existing line and not add a second one.
  ASSERT_TRUE(profile.WriteString("Ports", "com1:", "4800,n,8,2 "));
  const std::string bytes = Bytes();
  // The pieces are the text before and after the COM1: line, which is the one line allowed to
  // change. The second also fixes the place of COM7:, after the last line of its section and
  // before "[fonts]".
  for (const char* kept : {"[windows]\nload=\nrun=\n; a comment\n[Ports]\n",
                           "LPT1:\nFILE:\nCOM7:=19200,e,7,1.5,x\n[fonts]\nx=y\n"}) {
    EXPECT_NE(bytes.find(kept), std::string::npos) << kept << "\n" << bytes;
  }
  EXPECT_EQ(profile.GetString("Ports", "COM1:", ""), "4800,n,8,2");
  EXPECT_EQ(profile.GetString("Ports", "COM7:", ""), "19200,e,7,1.5,x");
}

TEST_F(ProfileTest, NewSectionsGoAtTheEndInTheFilesLineEnding) {
  WriteBytes("[windows]\r\nload=\r\n");
  Profile profile(File());
  ASSERT_TRUE(profile.WriteString("Ports", "COM2:", "9600,n,8,1 "));
  ASSERT_TRUE(profile.WriteString("Ports", "COM3:", "1200,o,7,2 ,p"));
  // The blank after "9600,n,8,1" is stored as given, ahead of the '\r'; trimming happens in
  // GetString.
  EXPECT_EQ(Bytes(),
            "[windows]\r\nload=\r\n[Ports]\r\nCOM2:=9600,n,8,1 \r\nCOM3:=1200,o,7,2 ,p\r\n");
  EXPECT_EQ(profile.GetString("Ports", "COM3:", ""), "1200,o,7,2 ,p");
}

TEST_F(ProfileTest, UnstorableNamesAndTextsAreRefusedAndChangeNothing) {
  WriteBytes("[Ports]\nCOM1:=9600,n,8,1\n");
  // Each row would read back wrongly if stored: for example "Ports\n[x" would smuggle in a second
  // header, "CO=M1:" would become the key "CO", and the section of two blanks is empty once
  // trimmed.
  const struct {
    const char* section;
    const char* key;
    const char* text;
  } cases[] = {
      {"", "COM1:", "x"},       {"Ports", "", "x"},         {"Po]rts", "COM1:", "x"},
      {"Ports", "CO=M1:", "x"}, {"Ports", "COM1:", "a\nb"}, {"Ports\n[x", "k", "v"},
      {"Ports", "[evil]", "x"}, {"Ports", "COM1:", "a\rb"}, {"  ", "COM1:", "x"},
  };
  Profile profile(File());
  for (const auto& c : cases) {
    EXPECT_FALSE(profile.WriteString(c.section, c.key, c.text)) << c.section << "/" << c.key;
  }
  EXPECT_EQ(Bytes(), "[Ports]\nCOM1:=9600,n,8,1\n");
}

TEST_F(ProfileTest, AnUnreadableFileIsNeverReplaced) {
  // Opening a folder for reading succeeds, so it is the check for a regular file that makes it
  // unreadable.
  std::filesystem::create_directory(File());  // a directory where the file should be
  Profile profile(File());
  EXPECT_EQ(profile.GetString("Ports", "COM1:", "d"), "d");
  EXPECT_FALSE(profile.WriteString("Ports", "COM1:", "9600,n,8,1"));
  EXPECT_TRUE(std::filesystem::is_directory(File()));

  // Without the parent folder the lock file cannot be created, so the write fails before it reads
  // anything.
  Profile nowhere(dir_ / "missing-folder" / "win.ini");
  EXPECT_FALSE(nowhere.WriteString("Ports", "COM1:", "9600,n,8,1"));
}

// Links planted at the profile or its lock file lead nowhere: the file they point to is
// neither read nor written.
TEST_F(ProfileTest, PlantedLinksAreNotFollowed) {
  const std::filesystem::path elsewhere = dir_ / "elsewhere.ini";
  // A link at "win.ini" stops the write when the file is read, one at "win.ini.lock" already when
  // the lock is taken.
  for (const std::string planted : {"win.ini", "win.ini.lock"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove(File());
    // The first round leaves a real lock file behind, which would make create_symlink fail in the
    // second.
    std::filesystem::remove(dir_ / "win.ini.lock");
    std::ofstream(elsewhere) << "[Ports]\nCOM1:=secret\n";
    std::filesystem::create_symlink(elsewhere, dir_ / planted);
    Profile profile(File());
    // Only this round can show a leak through reading: "secret" would mean the link was followed.
    // GetString does not touch the lock file.
    if (planted == "win.ini") {
      EXPECT_EQ(profile.GetString("Ports", "COM1:", "d"), "d");
    }
    EXPECT_FALSE(profile.WriteString("Ports", "COM1:", "9600,n,8,1"));
    std::ifstream in(elsewhere);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[Ports]\nCOM1:=secret\n");
    std::filesystem::remove(dir_ / planted);
  }
}

// Three processes add 40 entries each to one section, so a lost update would show as a missing
// entry among the 120.
TEST_F(ProfileTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kEntries = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Built after the fork, so each process has its own mutex and only the lock file orders the
      // writers. The child leaves through _exit, which skips the fixture's destructors and the
      // rest of the test run.
      Profile profile(File());
      bool ok = true;
      for (int i = 0; i < kEntries; ++i) {
        // The write stands left of `&&`, so it is attempted even after an earlier one failed.
        ok = profile.WriteString("Ports", "W" + std::to_string(w) + "K" + std::to_string(i),
                                 std::to_string(i)) &&
             ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All writers must have ended before the entries are counted.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Profile profile(File());
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEntries; ++i) {
      EXPECT_EQ(profile.GetString("Ports", "W" + std::to_string(w) + "K" + std::to_string(i), "-"),
                std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace vsp::profile
