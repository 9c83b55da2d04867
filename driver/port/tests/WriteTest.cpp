// Writes, immediate characters and flushes in both transmission modes, their timeouts,
// cancellation and the reports of the link.
#include "driver/port/DpcAccounting.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

class WriteTest : public SerialTest {
 protected:
  // Affects the writes issued after it, so tests call it before the requests it is meant for.
  // Without it they run in high performance mode, which is mode 0.
  void Classical() { port_->TransmissionMode = TRANSMISSION_CLASSICAL; }
};

TEST_F(WriteTest, HighPerformanceWriteThatFitsCompletesAtOnce) {
  const Bytes data = Pattern(100);
  Request write = Write(data);
  EXPECT_EQ(write.Dispatched(), STATUS_SUCCESS);
  ASSERT_TRUE(write.Completed());
  EXPECT_EQ(write.Information(), 100u);
  EXPECT_EQ(write.Boost(), IO_SERIAL_INCREMENT);
  // Completion in this mode means that the ring has accepted the bytes, not that the link has sent
  // them.
  EXPECT_EQ(TxHeld(), 100u) << "the bytes wait in the ring for the link";
  EXPECT_EQ(TakeTx(), data);
  EXPECT_EQ(TotalCharsQueued(), 0u);
  Locked([&] {
    EXPECT_EQ(port_->PerfStats.TransmittedCount, 100u);
    return 0;
  });

  // A write of no bytes succeeds without waiting for anything, and its thread gets no priority
  // boost.
  Request empty = Write({});
  ASSERT_TRUE(empty.Completed());
  EXPECT_EQ(empty.Status(), STATUS_SUCCESS);
  EXPECT_EQ(empty.Boost(), IO_NO_INCREMENT);
}

TEST_F(WriteTest, LargeWriteWaitsForTheLinkToTakeTheRest) {
  const Bytes data = Pattern(6000, 1);
  Request write = Write(data);
  // 6000 bytes are more than the ring holds. The first kRingCapacity go in at once, and the
  // request stays pending for the rest until the link has made room.
  EXPECT_EQ(write.Dispatched(), STATUS_PENDING);
  EXPECT_EQ(TxHeld(), kRingCapacity);
  EXPECT_TRUE(write.Pending());
  EXPECT_EQ(LinkTransmits(), data);
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_SUCCESS);
  EXPECT_EQ(write.Information(), 6000u);
  EXPECT_EQ(write.Boost(), IO_SERIAL_INCREMENT);
}

TEST_F(WriteTest, ClassicalWriteWaitsForTheDeviceToReportItSent) {
  Classical();
  Request write = Write(Pattern(10));
  EXPECT_EQ(write.Dispatched(), STATUS_PENDING);
  // Taking the bytes out of the ring does not finish a classical write. They still count in
  // WriteBytesInRing, here 10, until the report that the device has sent them brings the count to
  // 0 and completes the request.
  EXPECT_EQ(TakeTx(), Pattern(10));
  EXPECT_TRUE(write.Pending()) << "sent, but the device has not reported its buffer empty";
  Locked([&] {
    EXPECT_EQ(port_->WriteBytesInRing, 10u);
    return 0;
  });
  LinkTransmits();  // the drain report
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_SUCCESS);
  EXPECT_EQ(write.Information(), 10u);
  Locked([&] {
    EXPECT_EQ(port_->WriteBytesInRing, 0u);
    return 0;
  });
}

TEST_F(WriteTest, QueuedWritesCountTheirBytesUntilTheyStart) {
  Classical();
  Request first = Write(Pattern(10));
  Request second = Write(Pattern(300));
  Request third = ImmediateChar('!');
  EXPECT_EQ(second.Dispatched(), STATUS_PENDING);
  // 300 bytes of the second write and 1 for the immediate character. The first write's 10 are not
  // in the sum because that write has already started.
  EXPECT_EQ(TotalCharsQueued(), 301u);
  EXPECT_EQ(ImmediateChars(), 1u);

  ASSERT_TRUE(second.Cancel());
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Status(), STATUS_CANCELLED);
  EXPECT_EQ(second.Boost(), IO_SERIAL_INCREMENT);
  // Cancelling a queued write takes its 300 bytes off the count, which leaves the character's 1.
  EXPECT_EQ(TotalCharsQueued(), 1u);
  ASSERT_TRUE(third.Cancel());
  ASSERT_TRUE(third.Wait());
  EXPECT_EQ(TotalCharsQueued(), 0u);
  EXPECT_EQ(ImmediateChars(), 0u);
  EXPECT_TRUE(first.Pending());
}

TEST_F(WriteTest, ImmediateCharacterIsCountedUntilItCompletes) {
  Classical();
  Request c = ImmediateChar('Z');
  EXPECT_EQ(c.Dispatched(), STATUS_PENDING);
  EXPECT_EQ(ImmediateChars(), 1u);
  EXPECT_EQ(TakeTx(), Bytes{'Z'});
  EXPECT_TRUE(c.Pending());
  LinkTransmits();
  ASSERT_TRUE(c.Wait());
  EXPECT_EQ(c.Status(), STATUS_SUCCESS);
  EXPECT_EQ(c.Information(), 0u) << "an immediate character reports no count";
  EXPECT_EQ(ImmediateChars(), 0u);

  port_->TransmissionMode = 0;
  Request fast = ImmediateChar('Y');
  ASSERT_TRUE(fast.Completed());
  EXPECT_EQ(fast.Information(), 0u);
  EXPECT_EQ(ImmediateChars(), 0u);
  // Without an input byte the request fails before it is counted, and the ring check below finds
  // only the Y of the request before it.
  Request empty = Control(IOCTL_SERIAL_IMMEDIATE_CHAR);
  ASSERT_TRUE(empty.Wait());
  EXPECT_EQ(empty.Status(), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ImmediateChars(), 0u);
  EXPECT_EQ(TakeTx(), BytesOf("Y"));
}

TEST_F(WriteTest, TimeoutEndsTheWriteAndStartsTheNext) {
  struct Case {
    const char* name;
    ULONG mode;
    ULONG length;
    // Zero stands for a write that was wholly in the ring when its time ran out: such a write
    // reports no bytes, although they are still sent.
    ULONG information;  // bytes that reached the ring when some were left outside
  };
  const Case cases[] = {
      {"high performance, ring full", 0, 6000, kRingCapacity},
      {"classical, all in the ring", TRANSMISSION_CLASSICAL, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_->TransmissionMode = c.mode;
    // Only the total constant is set, so the limit is 500 ms whatever the length of the write. The
    // timed write keeps it even though the timeouts are changed right after it is issued.
    SetTimeouts(0, 0, 0, 0, 500);
    const auto start = Clock::now();
    Request timed = Write(Pattern(c.length));
    SetTimeouts(0, 0, 0);  // the next write waits for the link however long it takes
    Request next = Write(Pattern(20, 5));
    EXPECT_EQ(next.Dispatched(), STATUS_PENDING);
    ASSERT_TRUE(timed.Wait());
    // A little under 500, to leave room for the granularity of the clocks.
    EXPECT_GE(ElapsedMs(start), 480);
    EXPECT_EQ(timed.Status(), STATUS_TIMEOUT);
    EXPECT_EQ(timed.Information(), c.information);
    // The next write is current now.
    ASSERT_TRUE(Eventually([&] { return WritePending(); }));
    Bytes sent = LinkTransmits();
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Status(), STATUS_SUCCESS);
    EXPECT_EQ(next.Information(), 20u);
    // What reached the ring before the timeout is still sent, followed by the next write.
    EXPECT_EQ(Bytes(sent.end() - 20, sent.end()), Pattern(20, 5));
    // The ring case gives kRingCapacity + 20, since the bytes left outside are dropped with the
    // request. The classical case gives 10 + 20 = 30, with the length standing in for the reported
    // 0.
    EXPECT_EQ(sent.size(), (c.information != 0 ? c.information : c.length) + 20);
    ExpectIdle();
  }
}

TEST_F(WriteTest, FlushCompletesWhenTheWritesBeforeItHave) {
  // In high performance mode these short writes would complete at once and the flushes would have
  // nothing to wait for.
  Classical();
  Request first = Write(BytesOf("one"));
  Request flush1 = Flush();
  Request flush2 = Flush();
  Request second = Write(BytesOf("two"));
  Request flush3 = Flush();
  // Both flushes stand between the two writes, so the end of the first write must release the two
  // together, while the third flush also has to wait for the second write.
  EXPECT_EQ(flush1.Dispatched(), STATUS_PENDING);
  EXPECT_TRUE(flush1.Pending());
  EXPECT_FALSE(flush2.Completed());

  LinkTransmits();  // the first write is done
  ASSERT_TRUE(first.Wait());
  ASSERT_TRUE(flush1.Wait());
  ASSERT_TRUE(flush2.Wait());
  EXPECT_EQ(flush1.Status(), STATUS_SUCCESS);
  EXPECT_EQ(flush2.Status(), STATUS_SUCCESS);
  EXPECT_EQ(flush1.Boost(), IO_SERIAL_INCREMENT);
  // The second write has started but not finished: the flushes did not wait for it.
  ASSERT_TRUE(Eventually([&] { return WritePending(); }));
  EXPECT_FALSE(second.Completed());
  EXPECT_TRUE(flush3.Pending());
  EXPECT_EQ(LinkTransmits(), BytesOf("two"));
  ASSERT_TRUE(second.Wait());
  ASSERT_TRUE(flush3.Wait());

  // With nothing queued, a flush completes at once.
  Request idle = Flush();
  EXPECT_EQ(idle.Dispatched(), STATUS_SUCCESS);
  EXPECT_TRUE(idle.Completed());
}

TEST_F(WriteTest, CancelledCurrentWriteReportsNothingAndTheNextStarts) {
  Classical();
  // A minute is far longer than the test runs: the timer is armed, so cancelling has one to deal
  // with, but it cannot end the write itself.
  SetTimeouts(0, 0, 0, 0, 60000);
  Request current = Write(Pattern(50));
  Request next = Write(Pattern(5, 3));
  EXPECT_EQ(DpcCount(), 2) << "the armed total timer";
  ASSERT_TRUE(current.Cancel());
  ASSERT_TRUE(current.Wait());
  EXPECT_EQ(current.Status(), STATUS_CANCELLED);
  // The count is 0 even though all 50 bytes are in the ring and reach the link afterwards, so a
  // cancelled write's count does not tell what was sent.
  EXPECT_EQ(current.Information(), 0u);
  EXPECT_EQ(current.Boost(), IO_SERIAL_INCREMENT);
  // Bytes already in the ring still go out, then the next write's.
  EXPECT_EQ(LinkTransmits(), [] {
    Bytes both = Pattern(50);
    Bytes tail = Pattern(5, 3);
    both.insert(both.end(), tail.begin(), tail.end());
    return both;
  }());
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.Status(), STATUS_SUCCESS);
}

TEST_F(WriteTest, LostDataChannelEndsTheWrite) {
  // Some bytes never reached the ring: STATUS_TIMEOUT with those that did.
  Request partial = Write(Pattern(5000));
  // 5000 bytes are also more than the ring holds, so the write is still waiting when the channel
  // goes.
  LinkDrops();
  ASSERT_TRUE(partial.Wait());
  EXPECT_EQ(partial.Status(), STATUS_TIMEOUT);
  EXPECT_EQ(partial.Information(), kRingCapacity);

  // All of it in the ring: reported sent with its full length, though the ring was lost.
  port_->DataChannel.Flags = CHANNEL_CONNECTED;
  // A high performance write of 100 bytes would be complete before the drop. In classical mode it
  // is still pending with everything in the ring, which is the state this half needs.
  Classical();
  Request whole = Write(Pattern(100));
  LinkDrops();
  ASSERT_TRUE(whole.Wait());
  EXPECT_EQ(whole.Status(), STATUS_SUCCESS);
  EXPECT_EQ(whole.Information(), 100u);
  port_->DataChannel.Flags = CHANNEL_CONNECTED;
}

// DPCs left over from an earlier write (a timer that fired as the write finished, a report for a
// write that was cancelled meanwhile) must not end the current one.
TEST_F(WriteTest, LeftoverDpcsDoNotEndTheCurrentWrite) {
  Classical();
  SetTimeouts(0, 0, 0, 0, 60000);
  Request write = Write(Pattern(10));
  // The write has to be current before the DPCs are queued, otherwise they would find no write
  // that they could wrongly end.
  ASSERT_TRUE(WritePending());
  QueueDpcCounted(port_, &port_->TotalWriteTimeoutDpc);
  QueueDpcCounted(port_, &port_->CompleteWriteDpc);
  // Returns once the queued DPCs have run, so the check below sees their effect and not merely a
  // delay.
  KeFlushQueuedDpcs();
  EXPECT_TRUE(write.Pending());
  LinkTransmits();
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_SUCCESS);
}

TEST_F(WriteTest, PurgeAbortsAndClearsTheTransmitSide) {
  Classical();
  Request current = Write(Pattern(30));
  Request queued = Write(Pattern(40));
  Request flush = Flush();
  // Only the current write has bytes in the ring; the 40 of the queued one are still with its
  // request.
  EXPECT_EQ(TxHeld(), 30u);
  // Both flags are needed for this result: the abort cancels the requests, but bytes of a
  // cancelled write stay in the ring until the clear removes them.
  Request purge = Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
  ASSERT_TRUE(purge.Wait());
  EXPECT_EQ(purge.Status(), STATUS_SUCCESS);
  EXPECT_EQ(purge.Boost(), IO_SERIAL_INCREMENT);
  for (Request* r : {&current, &queued, &flush}) {
    ASSERT_TRUE(r->Wait());
    EXPECT_EQ(r->Status(), STATUS_CANCELLED);
  }
  EXPECT_EQ(TxHeld(), 0u);
  EXPECT_EQ(TotalCharsQueued(), 0u);

  struct Bad {
    Bytes input;
    NTSTATUS status;
  };
  // The inputs are little-endian flag words. No input is too short, 0 asks for nothing, and 16 and
  // 256 lie above the four purge flags 1, 2, 4 and 8.
  for (const Bad& bad :
       {Bad{{}, STATUS_BUFFER_TOO_SMALL}, Bad{{0, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        Bad{{16, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        Bad{{0, 1, 0, 0}, STATUS_INVALID_PARAMETER}}) {
    Request r = Control(IOCTL_SERIAL_PURGE, bad.input);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Status(), bad.status);
  }
}

}  // namespace
}  // namespace vsplink::testing
