// The list of the ports' ttys that every user reads, and the settings a port takes at its first
// open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/platform/testing.h"
#include "driver/tty/ComEntry.h"
#include "driver/tty/PortsFile.h"
#include "driver/tty/Pty.h"

namespace vsplink::tty {
namespace {

using vsp::kernel::testing::TempDir;

// Checks the published list of ttys against real pseudo-terminals, then the parsing of a port's
// recorded settings. The first test takes one PortsFile through its life in order: set before
// publishing, publish, change, drop, remove; each step builds on the entries the last one left.
// Contents reads back the whole file, so a stray or missing line fails the comparison with
// LineFor's text.
std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the expected line from the slave node itself: st_rdev is the device the node stands for,
// while st_dev would be the file system holding it. Slave 3 of a Linux pty gives "136 3 COM5
// /dev/pts/3".
std::string LineFor(const std::string& name, const Pty& pty) {
  struct stat node {};
  stat(pty.slavePath().c_str(), &node);
  return std::to_string(major(node.st_rdev)) + " " + std::to_string(minor(node.st_rdev)) + " " +
         name + " " + pty.slavePath() + "\n";
}

TEST(PortsFileTest, ListsTheTtysForEveryoneAndFollowsNoLink) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "ports";
  std::vector<std::string> log;
  PortsFile ports([&](const std::string& line) { log.push_back(line); });
  std::string error;
  std::unique_ptr<Pty> com5 = Pty::Open(&error);
  std::unique_ptr<Pty> com7 = Pty::Open(&error);
  std::unique_ptr<Pty> newer = Pty::Open(&error);
  // All three stay open together, so their slave paths differ and an old entry can be told from a
  // new one.
  ASSERT_TRUE(com5 && com7 && newer) << error;

  // Known before publishing, written when publishing starts.
  ports.Set("COM5", com5->slavePath());
  EXPECT_FALSE(std::filesystem::exists(file));
  // Planted where the temporary file goes: a link is replaced, never followed.
  const std::filesystem::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir.path() / ".ports.new");
  // This mask would cut a file created with 0644 down to 0600, so the mode check below shows that
  // the list stays readable for everyone whatever the process's mask.
  umask(077);
  ASSERT_TRUE(ports.PublishAt(file, &error)) << error;
  umask(022);
  EXPECT_EQ(Contents(file), LineFor("COM5", *com5));
  EXPECT_EQ(Contents(victim), "keep");
  struct stat info {};
  // lstat, since stat would follow a link at this path and report its target as a regular file.
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Each change is a new file (what readers look for), holding every port.
  ports.Set("COM7", com7->slavePath());
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // A new inode number shows that the file was replaced, not rewritten in place.
  EXPECT_NE(after.st_ino, info.st_ino);
  EXPECT_EQ(Contents(file), LineFor("COM5", *com5) + LineFor("COM7", *com7));
  // A port's newer tty replaces its entry; dropping the older one then changes nothing.
  ports.Set("COM5", newer->slavePath());
  // Drop takes the path as well as the name: COM5 now lists the newer slave, so this late drop of
  // the old one must not remove it.
  ports.Drop("COM5", com5->slavePath());
  EXPECT_EQ(Contents(file), LineFor("COM5", *newer) + LineFor("COM7", *com7));
  ports.Drop("COM5", newer->slavePath());
  EXPECT_EQ(Contents(file), LineFor("COM7", *com7));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".ports.new"));

  ports.Remove();
  EXPECT_FALSE(std::filesystem::exists(file));
  // After Remove a change no longer brings the file back.
  ports.Set("COM9", com5->slavePath());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(ports.PublishAt(dir.path() / "missing" / "ports", &error));
}

TEST(ComEntryTest, EntriesAreReadAsTheManagerWritesThem) {
  struct Case {
    const char* entry;
    ULONG rate;
    UCHAR bits, parity, stop;
    ULONG controlHandShake, flowReplace;
  };
  // RTS simply held on, with no handshake driving it.
  constexpr ULONG kNoFlow = SERIAL_RTS_CONTROL;
  // Each field falls back on its own: "4800,s,6" keeps its rate, parity and data bits and takes
  // one stop bit, and the 20-digit rate, too big for a ULONG, reads as 9600.
  const Case cases[] = {
      {"9600,n,8,1", 9600, 8, NO_PARITY, STOP_BIT_1, SERIAL_DTR_CONTROL, kNoFlow},
      {"9600,n,8,1 ", 9600, 8, NO_PARITY, STOP_BIT_1, SERIAL_DTR_CONTROL, kNoFlow},
      {"115200,o,7,2 ,p", 115200, 7, ODD_PARITY, STOP_BITS_2,
       SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE},
      {"300,m,5,1.5,x", 300, 5, MARK_PARITY, STOP_BITS_1_5, SERIAL_DTR_CONTROL,
       kNoFlow | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE},
      {"4800,s,6", 4800, 6, SPACE_PARITY, STOP_BIT_1, SERIAL_DTR_CONTROL, kNoFlow},
      // What the manager does not offer reads as its default.
      {"12345,q,9,3,z", 9600, 8, NO_PARITY, STOP_BIT_1, SERIAL_DTR_CONTROL, kNoFlow},
      {"99999999999999999999", 9600, 8, NO_PARITY, STOP_BIT_1, SERIAL_DTR_CONTROL, kNoFlow},
      {"", 9600, 8, NO_PARITY, STOP_BIT_1, SERIAL_DTR_CONTROL, kNoFlow},
  };
  // An entry says nothing about these two, so their nonzero values must come through WithComEntry
  // unchanged.
  PortSettings base;
  base.HandFlow.XonLimit = 100;
  base.Chars.XonChar = 0x21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const PortSettings settings = WithComEntry(base, c.entry);
    EXPECT_EQ(settings.BaudRate, c.rate);
    EXPECT_EQ(settings.LineControl.WordLength, c.bits);
    EXPECT_EQ(settings.LineControl.Parity, c.parity);
    EXPECT_EQ(settings.LineControl.StopBits, c.stop);
    EXPECT_EQ(settings.HandFlow.ControlHandShake, c.controlHandShake);
    EXPECT_EQ(settings.HandFlow.FlowReplace, c.flowReplace);
    EXPECT_EQ(settings.HandFlow.XonLimit, 100u);
    EXPECT_EQ(settings.Chars.XonChar, 0x21);
  }

  TempDir dir;
  EXPECT_EQ(ReadComEntry(dir.path() / "none.ini", "COM5"), "9600,n,8,1");
  // The unnamed stream closes at the end of this statement, so the text is on disk before the
  // reads below. The keys carry a colon that the port name passed in lacks.
  std::ofstream(dir.path() / "win.ini") << "[Ports]\nCOM5:=19200,e,7,1\nCOM6:=\n";
  EXPECT_EQ(ReadComEntry(dir.path() / "win.ini", "COM5"), "19200,e,7,1");
  // A key with no value reads like a missing file: the default settings.
  EXPECT_EQ(ReadComEntry(dir.path() / "win.ini", "COM6"), "9600,n,8,1");
}

}  // namespace
}  // namespace vsplink::tty
