// The pseudo-terminal pair and its link: what the front end relies on of Linux's ptys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "driver/platform/testing.h"
#include "driver/tty/Pty.h"

#include <asm/termbits.h>

namespace vsplink::tty {
namespace {

// Runs against the kernel's own ptys: a fixture opens a new pair for each test, which plays the
// application through the slave's path and the front end through the master. Between them the
// tests check when the slave counts as held, what is discarded, what packet mode reports, how
// settings pass across and what a hang-up does. The last test opens no pty and checks the symbolic
// links that lead to one, in a temporary folder.
int OpenSlave(const Pty& pty) {
  return open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// The next packet from the master ("" when none).
std::string Packet(const Pty& pty) {
  // In packet mode each read starts with a status byte, and data follows only when that byte is 0.
  // A failed read also gives "", so the loops that drain the master end only because its reads do
  // not block.
  char buffer[256];
  const ssize_t length = read(pty.master(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

class PtyTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use pty_ without checking
  // it.
  void SetUp() override {
    std::string error;
    pty_ = Pty::Open(&error);
    ASSERT_NE(pty_, nullptr) << error;
  }
  std::unique_ptr<Pty> pty_;
};

TEST_F(PtyTest, HeldWhileAnyoneHoldsTheSlave) {
  EXPECT_FALSE(pty_->Held());
  const int first = OpenSlave(*pty_);
  // Two descriptors tell "anyone" from "the last opener": closing the first must change nothing.
  const int second = OpenSlave(*pty_);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(pty_->Held());
  close(first);
  EXPECT_TRUE(pty_->Held());
  close(second);
  EXPECT_FALSE(pty_->Held());
  // Opening for a moment to discard input leaves it unheld.
  pty_->DiscardInput();
  EXPECT_FALSE(pty_->Held());
}

TEST_F(PtyTest, UnreadInputIsDiscardedAndTheNextOpenerStartsClean) {
  int slave = OpenSlave(*pty_);
  // No newline, so with line editing on this is an unfinished line. Had it survived, the read
  // below would return "stalenew\n", 9 bytes instead of 4.
  ASSERT_EQ(write(pty_->master(), "stale", 5), 5);
  close(slave);
  pty_->DiscardInput();
  slave = OpenSlave(*pty_);
  ASSERT_EQ(write(pty_->master(), "new\n", 4), 4);
  // The kernel passes master writes to the slave's side from a worker, and this slave does not
  // block: read at once, it could still find nothing.
  usleep(50000);
  char buffer[64] = {};
  EXPECT_EQ(read(slave, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "new\n");
  close(slave);
}

TEST_F(PtyTest, PacketsReportDataFlushesAndTermiosChangesUnderExtproc) {
  const int slave = OpenSlave(*pty_);
  ASSERT_GE(slave, 0);
  // Empties the queue, so that the exact comparisons below see only what the test causes.
  while (!Packet(*pty_).empty()) {
  }
  ASSERT_EQ(write(slave, "abc", 3), 3);
  // The length is given because the text starts with a NUL, the status byte of a data packet;
  // without it the string would be empty.
  EXPECT_EQ(Packet(*pty_), std::string("\0abc", 4));
  ioctl(slave, TCFLSH, TCIFLUSH);
  EXPECT_EQ(Packet(*pty_), std::string(1, TIOCPKT_FLUSHREAD));

  TtySettings settings;
  ASSERT_TRUE(pty_->GetSettings(&settings));
  // The kernel reports termios changes as TIOCPKT_IOCTL only under EXTPROC. Setting it can queue a
  // report of its own, which the loop below takes away.
  settings.lflag = (settings.lflag & ~ICANON) | EXTPROC;
  ASSERT_TRUE(pty_->SetSettings(settings));
  while (!Packet(*pty_).empty()) {
  }
  // A change made by the application (through the slave) is reported.
  termios2 t{};
  ASSERT_EQ(ioctl(slave, TCGETS2, &t), 0);
  t.c_cflag |= CSTOPB;
  ASSERT_EQ(ioctl(slave, TCSETS2, &t), 0);
  EXPECT_EQ(Packet(*pty_), std::string(1, TIOCPKT_IOCTL));
  close(slave);
}

TEST_F(PtyTest, SettingsTravelThroughTheMasterWithAnyRate) {
  TtySettings settings;
  ASSERT_TRUE(pty_->GetSettings(&settings));
  // BOTHER makes the kernel take the rate from the speed fields, the only way to ask for 14400,
  // which has no B constant.
  settings.cflag = (settings.cflag & ~(CBAUD | CSIZE)) | BOTHER | CS7 | CSTOPB | CRTSCTS;
  settings.ispeed = settings.ospeed = 14400;
  ASSERT_TRUE(pty_->SetSettings(settings));
  TtySettings back;
  ASSERT_TRUE(pty_->GetSettings(&back));
  EXPECT_EQ(back.ospeed, 14400u);
  EXPECT_EQ(back.ispeed, 14400u);
  EXPECT_EQ(back.cflag & (CSTOPB | CRTSCTS), static_cast<uint32_t>(CSTOPB | CRTSCTS));
  // A pty keeps eight data bits whatever it is told.
  EXPECT_EQ(back.cflag & CSIZE, static_cast<uint32_t>(CS8));
  // The slave sees the same.
  const int slave = OpenSlave(*pty_);
  termios2 t{};
  ASSERT_EQ(ioctl(slave, TCGETS2, &t), 0);
  EXPECT_EQ(t.c_ospeed, 14400u);
  close(slave);
}

TEST_F(PtyTest, ClosingTheMasterHangsTheApplicationUp) {
  // Blocking, unlike OpenSlave: a non-blocking read would fail with EAGAIN on a live but idle tty
  // and pass the check below without any hang-up.
  const int slave = open(pty_->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  pty_.reset();
  char byte;
  EXPECT_LE(read(slave, &byte, 1), 0);
  EXPECT_EQ(write(slave, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  close(slave);
}

TEST_F(PtyTest, GivenToDialoutAsRoot) {
  const group* dialout = getgrnam("dialout");
  if (geteuid() != 0 || dialout == nullptr) GTEST_SKIP() << "needs root and a dialout group";
  std::string error;
  ASSERT_TRUE(pty_->GrantToDialout(&error)) << error;
  struct stat node {};
  ASSERT_EQ(stat(pty_->slavePath().c_str(), &node), 0);
  EXPECT_EQ(node.st_gid, dialout->gr_gid);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // read and write for owner and group.
  EXPECT_EQ(node.st_mode & 07777, 0660u);
}

TEST(LinkTest, LinksAreReplacedInOneStepAndNothingElseIsTouched) {
  vsp::kernel::testing::TempDir dir;
  const std::filesystem::path link = dir.path() / "COM5";
  std::string error;

  // New, then replaced.
  ASSERT_TRUE(PointLink(link, "/dev/pts/998", &error)) << error;
  // The targets need not exist: the link's text is what counts.
  ASSERT_TRUE(PointLink(link, "/dev/pts/999", &error)) << error;
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/999");
  // No temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // Removed only when it still points where we say.
  RemoveLinkTo(link, "/dev/pts/998");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  RemoveLinkTo(link, "/dev/pts/999");
  // symlink_status looks at the link itself. Plain exists() follows it and would call a dangling
  // link missing even if it were still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // A file or a folder of that name is somebody else's.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    const std::filesystem::path other = dir.path() / (folder ? "COM6" : "COM7");
    if (folder) {
      std::filesystem::create_directory(other);
    } else {
      FILE* file = fopen(other.c_str(), "w");
      fputs("keep", file);
      fclose(file);
    }
    EXPECT_FALSE(PointLink(other, "/dev/pts/999", &error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    EXPECT_EQ(std::filesystem::is_directory(other), folder);
    EXPECT_FALSE(std::filesystem::is_symlink(other));
  }
  // So is a link to anything but a pseudo-terminal: it is neither replaced nor removed.
  const std::filesystem::path planted = dir.path() / "COM8";
  std::filesystem::create_symlink("/etc/hostname", planted);
  EXPECT_FALSE(PointLink(planted, "/dev/pts/999", &error));
  EXPECT_NE(error.find("other than a tty"), std::string::npos) << error;
  RemoveLinkTo(planted, "/dev/pts/999");
  // read_symlink throws when the link is gone, so a removal fails the test as surely as a new
  // target.
  EXPECT_EQ(std::filesystem::read_symlink(planted), "/etc/hostname");
}

}  // namespace
}  // namespace vsplink::tty
