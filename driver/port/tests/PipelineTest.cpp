// Bytes through an open port and devsim: writes in both transmission modes, reads, and the
// receive worker's flow control.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "driver/port/CancelLock.h"
#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

class PipelineTest : public OpenPortTest {
 protected:
  void OpenIn(ULONG transmissionMode) {
    SetPortValue("TransmissionMode", transmissionMode);
    ASSERT_EQ(Open(), STATUS_SUCCESS);
  }
  PDEVICE_OBJECT device() const { return port_->DeviceObject; }
  Request Write(const Bytes& bytes) {
    return Request(IoIssueWrite(device(), file_, bytes.data(), static_cast<ULONG>(bytes.size())));
  }
  Request Read(ULONG length) { return Request(IoIssueRead(device(), file_, length)); }
  ULONG RxHeld() {
    return UnderCancelLock([&] { return RingCount(&port_->RxRing); });
  }
  int DrainQueries() {
    int count = 0;
    for (int opcode : devsim_->Opcodes(1)) count += opcode == 47;
    return count;
  }
};

// An IOCTL_PORT_READ_WAITING sent from a thread of its own, as its dispatch waits in the sender's
// thread; `tid` is that thread.
class WaitingRead {
 public:
  WaitingRead(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG length)
      : built_(
            IoBuildDeviceControl(device, file, IOCTL_PORT_READ_WAITING, nullptr, 0, length, FALSE)),
        request_(built_) {
    sender_ = std::thread([this] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      IoSendUserRequest(built_);
    });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~WaitingRead() {
    request_.Cancel();
    sender_.join();
  }
  Request& request() { return request_; }
  pid_t tid() const { return tid_; }

 private:
  PUSER_REQUEST built_;
  Request request_;
  std::thread sender_;
  std::atomic<pid_t> tid_{0};
};

TEST_F(PipelineTest, EchoComesBackIntactInBothModes) {
  RunDevsim({});
  Boot();
  for (ULONG mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    OpenIn(mode);
    const Bytes sent = Pattern(10000, static_cast<UCHAR>(mode));
    Request read = Read(static_cast<ULONG>(sent.size()));
    Request write = Write(sent);
    ASSERT_TRUE(write.Wait());
    EXPECT_EQ(write.Status(), STATUS_SUCCESS);
    EXPECT_EQ(write.Information(), sent.size());
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.Output(), sent);
    EXPECT_EQ(Close(), STATUS_SUCCESS);
  }
}

uint32_t Crc32(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (UCHAR byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes that fit the transmit ring go out from the writer's thread, bigger ones wait for the
// transmit worker: mixed, every byte reaches the device once and in order.
TEST_F(PipelineTest, WritesOfEverySizeReachTheDeviceInOrder) {
  RunDevsim({"--mode", "sink"});
  Boot();
  OpenIn(0);
  const size_t sizes[] = {1, 4095, 4096, 100, 10000, 3, 2000, 8191};
  Bytes all;
  for (size_t round = 0; all.size() < (2u << 20); ++round) {
    const Bytes bytes = Pattern(sizes[round % std::size(sizes)], static_cast<UCHAR>(round));
    Request write = Write(bytes);
    ASSERT_TRUE(write.Wait());
    ASSERT_EQ(write.Status(), STATUS_SUCCESS);
    ASSERT_EQ(write.Information(), bytes.size());
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  // devsim's data counters: "mode=sink received=N sent=N dropped=N crc32=XXXXXXXX ...".
  std::string counters;
  ASSERT_TRUE(Eventually([&] {
    counters = devsim_->Ok("data 1").at(0);
    return counters.find(" received=" + std::to_string(all.size()) + " ") != std::string::npos;
  })) << counters;
  const size_t crc = counters.find("crc32=");
  ASSERT_NE(crc, std::string::npos) << counters;
  EXPECT_EQ(std::stoul(counters.substr(crc + 6, 8), nullptr, 16), Crc32(all)) << counters;
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(PipelineTest, ClassicalWritesWaitForTheDeviceToDrain) {
  RunDevsim({"--mode", "sink", "--drain", "40"});
  Boot();

  // High performance: a write that fits completes in its dispatch, nobody asks the device.
  OpenIn(0);
  Request quick = Write(Pattern(100));
  EXPECT_EQ(quick.Dispatched(), STATUS_SUCCESS);
  EXPECT_EQ(quick.Information(), 100u);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  devsim_->Ok("clear 1");

  // Classical: pending while the device reports bytes still to send.
  OpenIn(1);
  Request careful = Write(Pattern(100));
  // The second query follows the answer to the first, which said bytes were still to send.
  ASSERT_TRUE(Eventually([&] { return DrainQueries() >= 2; }));
  EXPECT_TRUE(careful.Pending());
  devsim_->Ok("drain 1 0");
  ASSERT_TRUE(careful.Wait());
  EXPECT_EQ(careful.Status(), STATUS_SUCCESS);
  EXPECT_EQ(careful.Information(), 100u);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(PipelineTest, ReceivesStopShortOfAFullRingAndResumeAfterARead) {
  RunDevsim({"--mode", "source:0:200000"});
  Boot();
  OpenIn(0);
  // The ring fills until less than a whole receive fits, and no byte is lost on the way.
  EXPECT_TRUE(Eventually([&] { return RxHeld() > kRingCapacity - kReceiveUnit; })) << RxHeld();
  EXPECT_EQ(port_->PerfStats.BufferOverrunErrorCount, 0u);

  Request read = Read(8000);
  ASSERT_TRUE(read.Wait());
  const Bytes got = read.Output();
  ASSERT_EQ(got.size(), 8000u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<UCHAR>(i)) << "at " << i;
  }
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(PipelineTest, ImmediateCharacterGoesOutWithoutACount) {
  RunDevsim({});
  Boot();
  OpenIn(0);
  Request read = Read(1);
  Request immediate(
      IoIssueDeviceControl(device(), file_, IOCTL_SERIAL_IMMEDIATE_CHAR, "x", 1, 0, FALSE));
  ASSERT_TRUE(immediate.Wait());
  EXPECT_EQ(immediate.Status(), STATUS_SUCCESS);
  EXPECT_EQ(immediate.Information(), 0u);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Output(), Bytes{'x'});
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vsplink::testing

namespace vsplink::testing {
namespace {

// A waiting read returns as soon as bytes are there; from its first use its own thread waits on
// the data channel, the receive worker leaving it alone; one at a time.
TEST_F(PipelineTest, AWaitingReadReceivesInItsOwnThread) {
  RunDevsim({});
  Boot();
  OpenIn(0);
  for (const char* text : {"first", "second", "third"}) {
    SCOPED_TRACE(text);
    WaitingRead read(device(), file_, 100);
    if (std::string(text) != "first") {
      // The worker handed the channel over with the first read.
      EXPECT_TRUE(vsp::kernel::testing::WaitUntilPolling(read.tid()));
      WaitingRead second(device(), file_, 100);
      ASSERT_TRUE(second.request().Wait());
      EXPECT_EQ(second.request().Status(), STATUS_DEVICE_BUSY);
    }
    Request write = Write(BytesOf(text));
    ASSERT_TRUE(write.Wait());
    ASSERT_TRUE(read.request().Wait());
    EXPECT_EQ(read.request().Status(), STATUS_SUCCESS);
    EXPECT_EQ(read.request().Output(), BytesOf(text));
  }
  EXPECT_EQ(port_->ReaderReceives, 1);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

// What reaches a waiting reader straight from the channel is what RxRing would have given it: in
// order and whole past a ring-full, NULs dropped while the handshake strips them, the receive
// events recorded and the bytes counted as received.
TEST_F(PipelineTest, AWaitingReadTakesStraightFromTheChannelWhatTheRingWouldHaveGiven) {
  RunDevsim({});
  Boot();
  struct Case {
    const char* name;
    bool stripNulls;
    Bytes sent;
    Bytes expected;
  };
  const Bytes large = Pattern(3 * kRingSize + 100, 1);
  const Case cases[] = {
      {"past a ring-full", false, large, large},
      {"NULs stripped", true, Bytes{'a', 0, 'b', 0, 0, 'c'}, BytesOf("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenIn(0);
    {
      WaitingRead warmUp(device(), file_, 100);
      Request write = Write(BytesOf("x"));
      ASSERT_TRUE(warmUp.request().Wait());
    }
    UnderCancelLock([&] {
      if (c.stripNulls) port_->HandFlow.FlowReplace |= SERIAL_NULL_STRIPPING;
      port_->IsrWaitMask = SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG;
      port_->SpecialChars.EventChar = 'b';
      port_->HistoryMask = 0;
      port_->PerfStats.ReceivedCount = 0;
    });
    Bytes got;
    std::optional<Request> write;
    while (got.size() < c.expected.size()) {
      WaitingRead read(device(), file_, 4 * kRingSize);
      if (got.empty()) {
        ASSERT_TRUE(vsp::kernel::testing::WaitUntilPolling(read.tid()));
        write.emplace(Write(c.sent));
      }
      ASSERT_TRUE(read.request().Wait());
      ASSERT_EQ(read.request().Status(), STATUS_SUCCESS);
      const Bytes part = read.request().Output();
      got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(got, c.expected);
    UnderCancelLock([&] {
      EXPECT_EQ(port_->HistoryMask, ULONG{SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG});
      EXPECT_EQ(port_->PerfStats.ReceivedCount, c.expected.size());
    });
    EXPECT_EQ(Close(), STATUS_SUCCESS);
  }
}

// However a waiting read is ended, it ends cancelled with nothing taken, and the receive worker
// has the channel again: a plain read gets what comes next.
TEST_F(PipelineTest, AWaitingReadEndsCancelledAndTheWorkerReceivesAgain) {
  RunDevsim({});
  Boot();
  enum End { kCancel, kCleanup };
  for (End end : {kCancel, kCleanup}) {
    SCOPED_TRACE(end);
    OpenIn(0);
    {
      WaitingRead warmUp(device(), file_, 100);
      Request write = Write(BytesOf("x"));
      ASSERT_TRUE(warmUp.request().Wait());
    }
    WaitingRead read(device(), file_, 100);
    ASSERT_TRUE(vsp::kernel::testing::WaitUntilPolling(read.tid()));
    if (end == kCancel) {
      read.request().Cancel();
    } else {
      EXPECT_EQ(IoCloseUserFile(file_), STATUS_SUCCESS);
      file_ = nullptr;
    }
    ASSERT_TRUE(read.request().Wait());
    EXPECT_EQ(read.request().Status(), STATUS_CANCELLED);
    EXPECT_EQ(read.request().Information(), 0u);
    EXPECT_EQ(port_->ReaderReceives, 0);
    if (end == kCleanup) continue;
    Request plain = Read(3);
    Request write = Write(BytesOf("abc"));
    ASSERT_TRUE(plain.Wait());
    EXPECT_EQ(plain.Output(), BytesOf("abc"));
    EXPECT_EQ(Close(), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace vsplink::testing
