// Which descriptors count as the host's ttys: those its ports file lists, read without a word
// to the host.
#include "tools/vsprun/TtyIdentity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tools/vsprun/tests/FakeHost.h"
#include "tools/vsprun/tests/Pty.h"

namespace vsp::vsprun {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

// The host's line for `pty` as port `port`.
std::string LineFor(const Pty& pty, const std::string& port) {
  struct stat node {};
  stat(pty.path().c_str(), &node);
  return std::to_string(major(node.st_rdev)) + " " + std::to_string(minor(node.st_rdev)) + " " +
         port + " " + pty.path() + "\n";
}

class TtyIdentityTest : public ::testing::Test {
 protected:
  // Replaces the ports file as the host does: a new file renamed over the old one.
  void Publish(const std::string& text) {
    const std::string temporary = dir_.string() + "/.ports.new";
    std::ofstream(temporary) << text;
    ASSERT_EQ(rename(temporary.c_str(), file_.c_str()), 0);
  }
  bool Check(int fd) {
    TtyPath tty{};
    const bool ours = IsPortTty(fd, &tty, file_.c_str());
    if (ours) {
      path_ = tty.text;
      port_ = tty.port;
    }
    return ours;
  }

  vsp::testing::TempFolder dir_;
  std::string file_ = dir_.string() + "/ports";
  std::string path_;
  std::string port_;
};

TEST_F(TtyIdentityTest, OnlyListedPtysAreOurs) {
  Pty ours;
  Pty other;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const int null = open("/dev/null", O_RDWR);
  const int file = open((dir_.string() + "/file").c_str(), O_RDWR | O_CREAT, 0600);

  EXPECT_FALSE(Check(ours.slave()));  // no list: no host
  // Lines that are not a port's are passed over.
  Publish("garbage\n136\n1 2 COM0 /dev/x\n1 2 COM5 relative\n" + std::string(300, 'x') + "\n" +
          LineFor(ours, "COM12"));
  EXPECT_TRUE(Check(ours.slave()));
  EXPECT_EQ(path_, ours.path());
  EXPECT_EQ(port_, "COM12");
  const int again = open(ours.path().c_str(), O_RDWR | O_NOCTTY);
  EXPECT_TRUE(Check(again));  // another descriptor of the same tty
  close(again);
  for (const int fd : {other.slave(), ours.master(), pipeEnds[0], sockets[0], null, file, -1}) {
    SCOPED_TRACE(fd);
    EXPECT_FALSE(Check(fd));
  }
  // A changed list is read again.
  Publish(LineFor(other, "COM3"));
  EXPECT_FALSE(Check(ours.slave()));
  EXPECT_TRUE(Check(other.slave()));
  EXPECT_EQ(port_, "COM3");
  ASSERT_EQ(unlink(file_.c_str()), 0);
  EXPECT_FALSE(Check(other.slave()));
  for (const int fd : {pipeEnds[0], pipeEnds[1], sockets[0], sockets[1], null, file}) close(fd);
}

// A list left by a host that is gone does not claim a pty made since under a number it lists,
// and a pty the host has let go of (its tty hung up) is no longer one of its ports.
TEST_F(TtyIdentityTest, PtysMadeAfterTheListOrLetGoOfAreNotOurs) {
  std::string line;
  int hungUp = -1;
  {
    Pty first;
    line = LineFor(first, "COM5");
    Publish(line);
    hungUp = dup(first.slave());
    EXPECT_TRUE(Check(hungUp));
    // Which came first is told by the nodes' times: a clock tick apart.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Check(hungUp));
  close(hungUp);
  Pty second;
  if (LineFor(second, "COM5") != line) GTEST_SKIP() << "the pty number was not reused";
  EXPECT_FALSE(Check(second.slave()));
  // A clock tick, as above.
  std::this_thread::sleep_for(20ms);
  Publish(line);  // a host lists this one
  EXPECT_TRUE(Check(second.slave()));
}

TEST(PortsFilePathTest, BesideTheSocket) {
  char path[64];
  ASSERT_TRUE(PortsFilePath("/run/vsplink/vsplinkd.sock", path, sizeof path));
  EXPECT_STREQ(path, "/run/vsplink/ports");
  ASSERT_TRUE(PortsFilePath("host.sock", path, sizeof path));
  EXPECT_STREQ(path, "ports");
  EXPECT_FALSE(PortsFilePath("/run/vsplink/vsplinkd.sock", path, 10));
}

}  // namespace
}  // namespace vsp::vsprun
