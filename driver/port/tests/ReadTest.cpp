// Reads: the receive ring, storing received bytes, the fast path, ReadWorker's timeout rules,
// the private read codes and cancellation.
#include <atomic>
#include <memory>
#include <thread>

#include "driver/port/DpcAccounting.h"
#include "driver/port/Read.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

using ReadTest = SerialTest;

TEST(RingTest, CountAndFreeAcrossTheWrap) {
  struct Case {
    ULONG head;
    ULONG tail;
    ULONG count;
  };
  const Case cases[] = {{0, 0, 0},      {100, 0, 100},   {4095, 0, 4095}, {0, 1, 4095},
                        {5, 4000, 101}, {4000, 5, 3995}, {4095, 4095, 0}, {0, 4095, 1}};
  UCHAR storage[kRingSize];
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << " tail " << c.tail);
    ByteRing ring{storage, c.head, c.tail};
    EXPECT_EQ(RingCount(&ring), c.count);
    EXPECT_EQ(RingFree(&ring), kRingCapacity - c.count);
    EXPECT_EQ(RingEmpty(&ring), c.count == 0);
  }
  ByteRing closed{nullptr, 0, 0};
  EXPECT_EQ(RingFree(&closed), 0u) << "a closed port has no room";
}

TEST(RingTest, BytesComeOutInOrderAcrossTheWrap) {
  std::vector<UCHAR> storage(kRingSize);
  ByteRing ring{storage.data(), 4090, 4090};
  const Bytes in = Pattern(20, 3);
  RingPut(&ring, in.data(), 20);
  EXPECT_EQ(ring.Head, 14u);
  Bytes peeked(20);
  RingPeek(&ring, peeked.data(), 20);
  EXPECT_EQ(peeked, in);
  EXPECT_EQ(RingCount(&ring), 20u);
  EXPECT_EQ(RingFind(&ring, in[7]), 8u);
  EXPECT_EQ(RingFind(&ring, 0xEE), 0u);
  Bytes out(20);
  RingTake(&ring, out.data(), 12);
  RingTake(&ring, out.data() + 12, 8);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(RingEmpty(&ring));
}

// Taking more than the ring holds, or putting more than it has room for, is a bug of the
// driver: it stops the process, naming the place.
TEST(RingTest, MovingMoreThanTheRingAllowsIsABrokenInvariant) {
  std::vector<UCHAR> storage(kRingSize);
  std::vector<UCHAR> bytes(kRingSize);
  ByteRing ring{storage.data(), 10, 0};  // holds 10
  EXPECT_DEATH(RingTake(&ring, bytes.data(), 11), "invariant broken at .*Ring.cpp:[0-9]+");
  EXPECT_DEATH(RingPeek(&ring, bytes.data(), 11), "invariant broken at .*Ring.cpp:[0-9]+");
  EXPECT_DEATH(RingPut(&ring, bytes.data(), kRingCapacity - 9),
               "invariant broken at .*Ring.cpp:[0-9]+");
}

TEST_F(ReadTest, StoredBytesHonourNulStrippingAndNeverOverwrite) {
  Locked([&] {
    port_->HandFlow.FlowReplace |= SERIAL_NULL_STRIPPING;
    return 0;
  });
  Receive(Bytes{0x00, 0x41, 0x00});
  EXPECT_EQ(RxHeld(), 1u);
  Locked([&] {
    port_->HandFlow.FlowReplace &= ~SERIAL_NULL_STRIPPING;
    return 0;
  });
  Receive(Bytes{0x00});
  EXPECT_EQ(RxHeld(), 2u);

  // More than the ring can take: what does not fit is dropped and counted, nothing held is lost.
  Receive(Pattern(5000, 9));
  EXPECT_EQ(RxHeld(), kRingCapacity);
  Request read = Read(4);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Output(), (Bytes{0x41, 0x00, Pattern(2, 9)[0], Pattern(2, 9)[1]}));
  Locked([&] {
    EXPECT_EQ(port_->PerfStats.BufferOverrunErrorCount, 5000u - (kRingCapacity - 2));
    EXPECT_EQ(port_->ErrorWord & SERIAL_ERROR_QUEUEOVERRUN, SERIAL_ERROR_QUEUEOVERRUN);
    port_->ErrorWord = 0;
    return 0;
  });
}

TEST_F(ReadTest, FastPathServesReadsWhoseBytesAreThere) {
  struct Case {
    const char* name;
    ULONG interval;  // ReadIntervalTimeout; the totals are 0
    ULONG held;
    ULONG length;
    bool fast;
    ULONG taken;
  };
  const Case cases[] = {
      {"all there", 0, 10, 10, true, 10},
      {"more there", 0, 30, 10, true, 10},
      {"too few", 0, 4, 10, false, 0},
      {"immediate, empty ring", MAXULONG, 0, 100, true, 0},
      {"immediate, some", MAXULONG, 3, 100, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTimeouts(c.interval, 0, 0);
    Receive(Pattern(c.held));
    Request read = Read(c.length);
    if (c.fast) {
      EXPECT_EQ(read.Dispatched(), STATUS_SUCCESS);
      ASSERT_TRUE(read.Completed());
      EXPECT_EQ(read.Information(), c.taken);
      EXPECT_EQ(read.Output(), Pattern(c.taken));
      EXPECT_EQ(read.Boost(), IO_SERIAL_INCREMENT);
    } else {
      EXPECT_EQ(read.Dispatched(), STATUS_PENDING);
      EXPECT_TRUE(ReadGoesOnOnceTaken(read));
      ASSERT_TRUE(read.Cancel());
    }
    Locked([&] {
      RingClear(&port_->RxRing);
      return 0;
    });
  }
  Request empty = Read(0);
  ASSERT_TRUE(empty.Completed());
  EXPECT_EQ(empty.Status(), STATUS_SUCCESS);
  EXPECT_EQ(empty.Boost(), IO_NO_INCREMENT);
}

TEST_F(ReadTest, QueuedReadCompletesWhenItsLastByteArrives) {
  Receive(BytesOf("abcd"));
  Request read = Read(10);
  EXPECT_EQ(read.Dispatched(), STATUS_PENDING);
  EXPECT_TRUE(ReadGoesOnOnceTaken(read));
  Receive(BytesOf("efghi"));
  EXPECT_TRUE(ReadGoesOnOnceTaken(read));
  Receive(BytesOf("jk"));
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Output(), BytesOf("abcdefghij"));
  EXPECT_EQ(read.Boost(), IO_NO_INCREMENT);
  EXPECT_EQ(RxHeld(), 1u);
  Locked([&] {
    EXPECT_EQ(port_->PerfStats.ReceivedCount, 10u);
    return 0;
  });
}

// The timeout rules. Bytes arrive in bursts, each after a pause from the previous one.
TEST_F(ReadTest, TimeoutRulesDecideWhenAQueuedReadEnds) {
  struct Arrival {
    int afterMs;
    ULONG bytes;
  };
  struct Case {
    const char* name;
    SERIAL_TIMEOUTS timeouts;
    ULONG length;
    std::vector<Arrival> arrivals;
    NTSTATUS status;
    ULONG information;
    int atLeastMs;  // the read must not end earlier
  };
  const Case cases[] = {
      // Interval 50 ms: six idle polls after the last byte.
      {"interval", {50, 0, 0, 0, 0}, 10, {{20, 3}}, STATUS_TIMEOUT, 3, 20 + 50},
      {"interval restarts at each byte",
       {200, 0, 0, 0, 0},
       10,
       {{0, 1}, {50, 1}, {50, 1}},
       STATUS_TIMEOUT,
       3,
       100 + 200},
      {"interval never starts without data",
       {50, 0, 0, 0, 0},
       10,
       {{300, 10}},
       STATUS_SUCCESS,
       10,
       300},
      // Total: 20 × 10 + 100 ms.
      {"total", {0, 10, 100, 0, 0}, 20, {{0, 5}}, STATUS_TIMEOUT, 5, 280},
      {"total, all bytes in time",
       {0, 10, 100, 0, 0},
       20,
       {{0, 5}, {50, 15}},
       STATUS_SUCCESS,
       20,
       50},
      // Return on any data, else STATUS_TIMEOUT after the constant.
      {"any data", {MAXULONG, MAXULONG, 500, 0, 0}, 10, {{60, 2}}, STATUS_SUCCESS, 2, 60},
      {"any data, none came", {MAXULONG, MAXULONG, 500, 0, 0}, 10, {}, STATUS_TIMEOUT, 0, 480},
      {"any data, multiplier", {MAXULONG, 20, 100, 0, 0}, 10, {}, STATUS_TIMEOUT, 0, 280},
      // Both MAXULONG: wait for all bytes however long.
      {"wait for all",
       {MAXULONG, 0, MAXULONG, 0, 0},
       6,
       {{300, 3}, {0, 3}},
       STATUS_SUCCESS,
       6,
       300},
      // Immediate, but queued behind the worker: it waits for at least one byte.
      {"immediate in the worker", {MAXULONG, 0, 0, 0, 0}, 10, {{100, 4}}, STATUS_SUCCESS, 4, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A read in the worker first, so that this one is queued whatever the timeouts say.
    SetTimeouts(0, 0, 0);
    Request blocker = Read(1);
    ASSERT_TRUE(Eventually([&] { return CurrentRead() != nullptr; }));
    SetTimeouts(c.timeouts.ReadIntervalTimeout, c.timeouts.ReadTotalTimeoutMultiplier,
                c.timeouts.ReadTotalTimeoutConstant);
    const auto start = Clock::now();
    Request read = Read(c.length);
    ASSERT_EQ(read.Dispatched(), STATUS_PENDING);
    Receive(Bytes{'#'});
    ASSERT_TRUE(blocker.Wait());
    ULONG sent = 0;
    for (const Arrival& arrival : c.arrivals) {
      std::this_thread::sleep_for(std::chrono::milliseconds(arrival.afterMs));
      Receive(Pattern(arrival.bytes, static_cast<UCHAR>(sent)));
      sent += arrival.bytes;
    }
    ASSERT_TRUE(read.Wait());
    EXPECT_GE(ElapsedMs(start), c.atLeastMs);
    EXPECT_EQ(read.Status(), c.status);
    EXPECT_EQ(read.Information(), c.information);
    EXPECT_EQ(read.Boost(), IO_NO_INCREMENT);
    Locked([&] {
      RingClear(&port_->RxRing);
      return 0;
    });
    ExpectIdle();
  }
}

TEST_F(ReadTest, EightyByteRunsCloseTheFastPathAfter1024Bytes) {
  const Bytes data = Pattern(14 * 80);
  Receive(data);
  for (int i = 0; i < 13; ++i) {
    Request read = Read(80);
    EXPECT_EQ(read.Dispatched(), STATUS_SUCCESS) << "read " << i + 1;
  }
  Request fourteenth = Read(80);
  EXPECT_EQ(fourteenth.Dispatched(), STATUS_PENDING);
  ASSERT_TRUE(fourteenth.Wait());
  EXPECT_EQ(fourteenth.Status(), STATUS_SUCCESS);
  EXPECT_EQ(fourteenth.Output(), Bytes(data.begin() + 13 * 80, data.end()));
  // The queued read reset the run: the fast path is open again.
  Receive(Pattern(80));
  Request next = Read(80);
  EXPECT_EQ(next.Dispatched(), STATUS_SUCCESS);

  // A read of any other length ends a run.
  Receive(Pattern(13 * 80 + 1));
  for (int i = 0; i < 12; ++i) Read(80);
  Read(1);
  Request again = Read(80);
  EXPECT_EQ(again.Dispatched(), STATUS_SUCCESS);
}

TEST_F(ReadTest, ReadToCharTakesUpToTheTerminator) {
  struct Case {
    const char* name;
    Bytes held;
    ULONG limit;
    Bytes taken;
  };
  const Case cases[] = {
      {"terminator found", BytesOf("AB\rCD"), 64, BytesOf("AB\r")},
      {"limit before the terminator", BytesOf("AB\rCD"), 2, BytesOf("AB")},
      {"no terminator, enough held", BytesOf("ABCD"), 3, BytesOf("ABC")},
      {"no terminator, too few held", BytesOf("ABCD"), 64, Bytes{}},
      {"empty ring", Bytes{}, 8, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receive(c.held);
    Request request = Control(IOCTL_PORT_READ_TO_CHAR, Bytes{'\r'}, c.limit);
    EXPECT_EQ(request.Dispatched(), STATUS_PENDING);
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(request.Output(), c.taken);
    EXPECT_EQ(request.Boost(), IO_SERIAL_INCREMENT);
    EXPECT_EQ(RxHeld(), c.held.size() - c.taken.size());
    Locked([&] {
      RingClear(&port_->RxRing);
      return 0;
    });
  }
  for (ULONG input : {0u, 2u}) {
    Request wrong = Control(IOCTL_PORT_READ_TO_CHAR, Bytes(input, '\r'), 8);
    ASSERT_TRUE(wrong.Wait());
    EXPECT_EQ(wrong.Status(), STATUS_BUFFER_TOO_SMALL);
  }
}

TEST_F(ReadTest, PeekCopiesWithoutTaking) {
  Request empty = Control(IOCTL_PORT_PEEK, {}, 8);
  ASSERT_TRUE(empty.Wait());
  EXPECT_EQ(empty.Status(), STATUS_SUCCESS);
  EXPECT_EQ(empty.Information(), 0u);
  Receive(BytesOf("12345"));
  Request peek = Control(IOCTL_PORT_PEEK, {}, 3);
  ASSERT_TRUE(peek.Wait());
  EXPECT_EQ(peek.Output(), BytesOf("123"));
  EXPECT_EQ(peek.Boost(), IO_SERIAL_INCREMENT);
  EXPECT_EQ(RxHeld(), 5u);
  // Queued behind a pending read, a peek waits its turn.
  Request read = Read(7);
  Request behind = Control(IOCTL_PORT_PEEK, {}, 8);
  EXPECT_TRUE(ReadGoesOnOnceTaken(read));
  EXPECT_TRUE(behind.Pending()) << "only the worker serves it, once the read ends";
  Receive(BytesOf("67890"));
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Output(), BytesOf("1234567"));
  ASSERT_TRUE(behind.Wait());
  EXPECT_EQ(behind.Output(), BytesOf("890"));
}

TEST_F(ReadTest, CancelledReadsCompleteWithNothing) {
  Receive(BytesOf("abc"));
  Request current = Read(10);  // takes "abc" and waits for more
  ASSERT_TRUE(Eventually([&] { return RxHeld() == 0; }));
  Request queued = Read(5);
  EXPECT_TRUE(queued.Pending()) << "only the worker serves it, once the current read ends";

  ASSERT_TRUE(queued.Cancel());
  ASSERT_TRUE(queued.Wait());
  EXPECT_EQ(queued.Status(), STATUS_CANCELLED);
  EXPECT_EQ(queued.Boost(), IO_NO_INCREMENT);
  ASSERT_TRUE(current.Cancel());
  ASSERT_TRUE(current.Wait());
  EXPECT_EQ(current.Status(), STATUS_CANCELLED);
  EXPECT_EQ(current.Information(), 0u) << "bytes already copied are dropped with it";
  EXPECT_EQ(CurrentRead(), nullptr);

  // The worker goes on with the next read.
  Request next = Read(2);
  Receive(BytesOf("xy"));
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.Output(), BytesOf("xy"));
}

TEST_F(ReadTest, TimedReadCancelledGivesItsTimerBack) {
  SetTimeouts(0, 0, 60000);
  Request read = Read(10);
  ASSERT_TRUE(Eventually([&] { return CurrentRead() != nullptr; }));
  EXPECT_EQ(DpcCount(), 2) << "the armed total timer";
  ASSERT_TRUE(read.Cancel());
  ASSERT_TRUE(read.Wait());
  ExpectIdle();
}

// A timeout DPC left over from an earlier read (its timer fired just as the read finished) must
// not end the next one.
TEST_F(ReadTest, LeftoverTimeoutDpcDoesNotEndTheNextRead) {
  SetTimeouts(0, 0, 60000);
  Request read = Read(4);
  ASSERT_TRUE(Eventually([&] { return CurrentRead() != nullptr; }));
  QueueDpcCounted(port_, &port_->TotalReadTimeoutDpc);
  KeFlushQueuedDpcs();
  Receive(BytesOf("ab"));
  EXPECT_TRUE(ReadGoesOnOnceTaken(read));
  Receive(BytesOf("cd"));
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_EQ(read.Output(), BytesOf("abcd"));
}

TEST_F(ReadTest, PurgeAbortsReadsAndClearsTheReceiveSide) {
  Receive(BytesOf("abc"));
  Request current = Read(10);
  ASSERT_TRUE(Eventually([&] { return CurrentRead() != nullptr && RxHeld() == 0; }));
  Request queued = Read(10);
  Request abort = Purge(SERIAL_PURGE_RXABORT);
  ASSERT_TRUE(abort.Wait());
  EXPECT_EQ(abort.Status(), STATUS_SUCCESS);
  for (Request* read : {&current, &queued}) {
    ASSERT_TRUE(read->Wait());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(read->Information(), 0u);
    EXPECT_EQ(read->Boost(), IO_SERIAL_INCREMENT);
  }
  EXPECT_EQ(CurrentRead(), nullptr);
  // With no read left to take them, received bytes stay through another abort.
  Receive(BytesOf("def"));
  Request again = Purge(SERIAL_PURGE_RXABORT);
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(RxHeld(), 3u) << "aborting reads leaves the ring alone";

  // Clearing empties the ring, whichever way the device's buffer is flushed.
  struct Case {
    ULONG fastFlush;
    UCHAR extended;
  };
  for (Case c : {Case{0, 0}, Case{0, 1}, Case{1, 0}, Case{1, 1}}) {
    SCOPED_TRACE(::testing::Message()
                 << "FastFlush " << c.fastFlush << " extended " << int(c.extended));
    port_->FastFlush = c.fastFlush;
    port_->DeviceExtendedCommands = c.extended;
    Receive(BytesOf("ghi"));
    Request clear = Purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR);
    ASSERT_TRUE(clear.Wait());
    EXPECT_EQ(clear.Status(), STATUS_SUCCESS);
    EXPECT_EQ(RxHeld(), 0u);
  }
  port_->FastFlush = 0;
  port_->DeviceExtendedCommands = 0;
}

// A purge that arrives while another runs waits in the purge queue and is served after it.
TEST_F(ReadTest, PurgesQueueBehindARunningOne) {
  std::atomic<bool> feeding{true};
  // Bytes keep arriving: the receive clear keeps draining until they stop.
  std::thread feeder([&] {
    while (feeding) {
      Receive(BytesOf("zz"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::unique_ptr<Request> first;
  std::thread purger([&] { first = std::make_unique<Request>(Purge(SERIAL_PURGE_RXCLEAR)); });
  EXPECT_TRUE(
      Eventually([&] { return Locked([&] { return port_->CurrentPurgeIrp != nullptr; }); }));
  Request second = Purge(SERIAL_PURGE_TXCLEAR);
  EXPECT_EQ(second.Dispatched(), STATUS_PENDING);
  EXPECT_TRUE(second.Pending()) << "the running purge's thread serves it once the bytes stop";
  feeding = false;
  feeder.join();
  purger.join();
  ASSERT_TRUE(first->Wait());
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Status(), STATUS_SUCCESS);
  EXPECT_EQ(second.Boost(), IO_SERIAL_INCREMENT);
}

TEST_F(ReadTest, OverflowingTimeoutsWaitWithoutATimer) {
  // L × multiplier does not fit a timer: the read waits for its bytes.
  SetTimeouts(0, MAXULONG - 1, MAXULONG - 1);
  Request read = Read(0x100000);
  // The worker plans the read's end as it takes it up: with no timer armed and no bytes coming
  // nothing can end it.
  ASSERT_TRUE(Eventually([&] { return CurrentRead() != nullptr; }));
  EXPECT_EQ(DpcCount(), 1);
  EXPECT_TRUE(read.Pending());
  ASSERT_TRUE(read.Cancel());
}

}  // namespace
}  // namespace vsplink::testing
