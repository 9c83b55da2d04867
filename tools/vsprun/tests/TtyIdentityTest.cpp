// Which descriptors count as the host's ttys, and how long an answer is remembered.
#include "tools/vsprun/TtyIdentity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/vsprun/tests/FakeHost.h"
#include "tools/vsprun/tests/Pty.h"

namespace vsp::vsprun {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

// The stand-in host: answers for the paths in gOurs, is unreachable while gReachable is false,
// and records the paths it was asked about.
std::set<std::string> gOurs;
bool gReachable = true;
std::vector<std::string> gAsked;

bool CountingCheck(const char* path, bool* reachable) {
  gAsked.push_back(path);
  *reachable = gReachable;
  return gReachable && gOurs.count(path) > 0;
}

class TtyIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gOurs.clear();
    gAsked.clear();
    gReachable = true;
  }
  bool Check(int fd) {
    TtyPath path{};
    const bool ours = IsPortTty(fd, &path, CountingCheck);
    if (ours) lastPath_ = path.text;
    return ours;
  }
  std::string lastPath_;
};

TEST_F(TtyIdentityTest, OnlyPtySlavesAreAskedAbout) {
  Pty pty;
  testing::TempDir dir;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const int null = open("/dev/null", O_RDWR);
  const int file = open((dir.path() + "/file").c_str(), O_RDWR | O_CREAT, 0600);
  gOurs.insert(pty.path());
  for (const int fd : {pipeEnds[0], sockets[0], null, file, pty.master(), -1, 9999}) {
    SCOPED_TRACE(fd);
    EXPECT_FALSE(Check(fd));
  }
  EXPECT_TRUE(gAsked.empty());
  for (const int fd : {pipeEnds[0], pipeEnds[1], sockets[0], sockets[1], null, file}) close(fd);
}

TEST_F(TtyIdentityTest, AnswersAreRememberedPerTty) {
  Pty ours;
  Pty other;
  gOurs.insert(ours.path());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Check(ours.slave()));
    EXPECT_EQ(lastPath_, ours.path());
    EXPECT_FALSE(Check(other.slave()));
  }
  // A second descriptor of the same tty is the same tty.
  const int again = open(ours.path().c_str(), O_RDWR | O_NOCTTY);
  EXPECT_TRUE(Check(again));
  close(again);
  EXPECT_EQ(gAsked, (std::vector<std::string>{ours.path(), other.path()}));
}

TEST_F(TtyIdentityTest, NoHostIsAskedAgainAfterASecond) {
  Pty pty;
  gOurs.insert(pty.path());
  gReachable = false;
  EXPECT_FALSE(Check(pty.slave()));
  EXPECT_FALSE(Check(pty.slave()));
  EXPECT_EQ(gAsked.size(), 1u);
  gReachable = true;
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(Check(pty.slave()));
  EXPECT_TRUE(Check(pty.slave()));
  EXPECT_EQ(gAsked.size(), 2u);
}

// ptys are reused: a new pty under a number the host answered for is a new question.
TEST_F(TtyIdentityTest, AReusedPtyNumberIsAskedAgain) {
  std::string firstPath;
  {
    Pty first;
    firstPath = first.path();
    gOurs.insert(firstPath);
    EXPECT_TRUE(Check(first.slave()));
  }
  gOurs.clear();
  Pty second;
  EXPECT_FALSE(Check(second.slave()));
  EXPECT_EQ(gAsked, (std::vector<std::string>{firstPath, second.path()}));
}

}  // namespace
}  // namespace vsp::vsprun
