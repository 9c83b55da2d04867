// The shared watch of the slave nodes: each open or close signals the eventfd of its own watch,
// a removed watch signals nobody, and a lost event makes everyone look again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/testing.h"
#include "driver/tty/SlaveWatcher.h"

namespace vsplink::tty {
namespace {

using vsp::kernel::testing::TempDir;

constexpr int kWaitMs = 10000;

bool Signalled(int eventFd, int timeoutMs) {
  pollfd entry{eventFd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) > 0;
}

// The eventfd's count, which it resets (0 when none).
uint64_t Take(int eventFd) {
  if (!Signalled(eventFd, 0)) return 0;
  eventfd_t value = 0;
  eventfd_read(eventFd, &value);
  return value;
}

class SlaveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    watcher_ = SlaveWatcher::Start(&error);
    ASSERT_NE(watcher_, nullptr) << error;
    probe_ = Node("probe");
    probeEvent_ = Event();
    probeWatch_ = watcher_->Add(probe_, probeEvent_);
    ASSERT_GE(probeWatch_, 0);
  }

  void TearDown() override {
    watcher_.reset();  // before the eventfds it writes to close
    for (int fd : events_) close(fd);
  }

  // A file in the temporary folder.
  std::string Node(const std::string& name) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path).put('x');
    return path;
  }

  int Event(int flags = EFD_NONBLOCK) {
    const int fd = eventfd(0, flags | EFD_CLOEXEC);
    if (fd >= 0) events_.push_back(fd);
    return fd;
  }

  static void Touch(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }

  // Returns once the watcher has passed on every event queued so far: events come in order,
  // and the probe's comes last.
  void Settle() {
    Touch(probe_);
    ASSERT_TRUE(Signalled(probeEvent_, kWaitMs));
    // Its open and its close may come apart.
    while (Signalled(probeEvent_, 50)) Take(probeEvent_);
  }

  TempDir dir_;
  std::unique_ptr<SlaveWatcher> watcher_;
  std::vector<int> events_;
  std::string probe_;
  int probeEvent_ = -1;
  int probeWatch_ = -1;
};

TEST_F(SlaveWatcherTest, OpensAndClosesSignalTheirOwnWatch) {
  struct Watched {
    std::string path;
    int event;
  };
  std::vector<Watched> watched;
  for (const char* name : {"a", "b", "c"}) {
    watched.push_back({Node(name), Event()});
    ASSERT_GE(watcher_->Add(watched.back().path, watched.back().event), 0);
  }
  for (size_t i = 0; i < watched.size(); ++i) {
    SCOPED_TRACE(watched[i].path);
    for (int mode : {O_RDONLY, O_RDWR}) {
      const int fd = open(watched[i].path.c_str(), mode | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(Signalled(watched[i].event, kWaitMs)) << "open";
      Take(watched[i].event);
      close(fd);
      EXPECT_TRUE(Signalled(watched[i].event, kWaitMs)) << "close";
      Settle();
      Take(watched[i].event);
    }
    for (size_t other = 0; other < watched.size(); ++other) {
      if (other == i) continue;
      EXPECT_EQ(Take(watched[other].event), 0u) << watched[other].path;
    }
  }
}

TEST_F(SlaveWatcherTest, RemovedWatchSignalsNobody) {
  const std::string path = Node("a");
  const int first = Event();
  const int watch = watcher_->Add(path, first);
  ASSERT_GE(watch, 0);
  watcher_->Remove(watch, first);
  Touch(path);
  Settle();
  EXPECT_EQ(Take(first), 0u);

  // Watched again afterwards, by a new owner.
  const int second = Event();
  ASSERT_GE(watcher_->Add(path, second), 0);
  Touch(path);
  EXPECT_TRUE(Signalled(second, kWaitMs));
  EXPECT_EQ(Take(first), 0u);
}

// A watch number taken over by a newer watch (the same node watched again shares one number,
// as a number the kernel reuses does) stays with the newer owner: the older owner's removal
// leaves it alone.
TEST_F(SlaveWatcherTest, NumberTakenOverStaysWithTheNewerOwner) {
  const std::string path = Node("a");
  const int older = Event();
  const int newer = Event();
  const int watch = watcher_->Add(path, older);
  ASSERT_GE(watch, 0);
  ASSERT_EQ(watcher_->Add(path, newer), watch);
  watcher_->Remove(watch, older);
  Touch(path);
  EXPECT_TRUE(Signalled(newer, kWaitMs));
  Settle();
  EXPECT_EQ(Take(older), 0u);

  watcher_->Remove(watch, newer);
  Take(newer);
  Touch(path);
  Settle();
  EXPECT_EQ(Take(newer), 0u);
}

// Events still queued when a watch is removed go nowhere, also when the removed eventfd's
// number is handed out again at once.
TEST_F(SlaveWatcherTest, QueuedEventsNeverReachARemovedEventfd) {
  const std::string path = Node("a");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int gone = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(gone, 0);
    const int watch = watcher_->Add(path, gone);
    ASSERT_GE(watch, 0);
    for (int i = 0; i < 200; ++i) Touch(path);
    watcher_->Remove(watch, gone);
    close(gone);
    const int reused = Event();  // most likely the number `gone` had
    Settle();
    EXPECT_EQ(Take(reused), 0u);
  }
}

// When the kernel's queue overflows, every watch is signalled, also one whose node saw nothing.
TEST_F(SlaveWatcherTest, OverflowSignalsEveryWatch) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "queue limit " << limit;

  const std::string busy = Node("busy");
  const std::string quiet = Node("quiet");
  // A blocking eventfd one short of full holds the watcher thread in its write while the queue
  // fills up behind it.
  const int stuck = Event(0);
  ASSERT_GE(stuck, 0);
  eventfd_write(stuck, UINT64_C(0xfffffffffffffffe));
  const int quietEvent = Event();
  ASSERT_GE(watcher_->Add(busy, stuck), 0);
  ASSERT_GE(watcher_->Add(quiet, quietEvent), 0);

  // Twice as many events as the queue holds, after the batch the thread read before it stuck.
  for (long i = 0; i < limit + 2048; ++i) Touch(busy);
  Take(stuck);  // full: the read does not block, and the thread goes on
  EXPECT_TRUE(Signalled(quietEvent, kWaitMs));
  EXPECT_TRUE(Signalled(probeEvent_, kWaitMs));
}

// A last close is counted also when the next open follows before anyone looked: the owner sees
// that the node was let go of although it is held again.
TEST_F(SlaveWatcherTest, ALastCloseFollowedAtOnceByAnOpenIsCounted) {
  const int first = open(probe_.c_str(), O_RDONLY | O_CLOEXEC);
  const int second = open(probe_.c_str(), O_RDONLY | O_CLOEXEC);
  close(first);  // one holder left: no release
  SlaveWatcher::Holding holding = watcher_->Sync(probeWatch_, Event());
  EXPECT_FALSE(holding.counted);  // not this eventfd's watch
  close(second);
  const int third = open(probe_.c_str(), O_RDONLY | O_CLOEXEC);
  holding = watcher_->Sync(probeWatch_, probeEvent_);
  ASSERT_TRUE(holding.counted);
  EXPECT_EQ(holding.holders, 1);
  EXPECT_EQ(holding.releases, 1u);
  close(third);
  holding = watcher_->Sync(probeWatch_, probeEvent_);
  EXPECT_EQ(holding.holders, 0);
  EXPECT_EQ(holding.releases, 2u);
}

}  // namespace
}  // namespace vsplink::tty
