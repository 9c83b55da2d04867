// Wait-on-mask: setting the mask, waiting, the events of the receive and write paths and of the
// status reports, and how a pending wait ends.
#include <functional>

#include "driver/port/WaitMask.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

// Checks how a serial wait-on-mask request is accepted, ended, refused and cancelled. A test sets
// an event mask, issues a wait, then causes events by storing bytes, by playing the transmit side
// or by recording them directly. Events that match the mask end a pending wait; with no wait
// pending they collect in HistoryMask, where the next wait finds them. The mask has to be set
// first, because a wait under an empty mask is refused. Waits still pending when a test returns
// are cancelled by the Request destructor, which lets TearDown find the port idle.
class WaitMaskTest : public SerialTest {
 protected:
  void SetMask(ULONG mask) {
    Request set = SetWaitMask(mask);
    ASSERT_TRUE(set.Wait());
    ASSERT_EQ(set.Status(), STATUS_SUCCESS);
  }
  // Reads the port's own slot under the cancel lock, for the cause functions, which have no access
  // to the Request.
  bool WaitPending() {
    return Locked([&] { return port_->IrpMaskLocation != nullptr; });
  }
  // A wait that ended with `mask`.
  static void ExpectEnded(Request& wait, ULONG mask) {
    // Fatal on purpose: the checks below read results that exist only after completion.
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.Information(), sizeof(ULONG));
    EXPECT_EQ(wait.OutputDword(), mask);
    EXPECT_EQ(wait.Boost(), IO_SERIAL_INCREMENT);
  }
};

TEST_F(WaitMaskTest, EventsSeenBeforeTheWaitEndItAtOnce) {
  SetMask(SERIAL_EV_RXCHAR);
  Receive(BytesOf("x"));
  Request wait = WaitOnMask();
  // The dispatch status is STATUS_PENDING even though the event is already there; the result
  // arrives through the completion.
  EXPECT_EQ(wait.Dispatched(), STATUS_PENDING);
  ExpectEnded(wait, SERIAL_EV_RXCHAR);
  // Ending the wait used up the recorded event, so the same byte cannot end a second wait.
  EXPECT_EQ(HistoryMask(), 0u);
}

TEST_F(WaitMaskTest, PendingWaitEndsWithTheEventsOfOneSource) {
  struct Case {
    const char* name;
    ULONG mask;
    std::function<void()> cause;
    // The events the wait must report: those caused that are also in the mask.
    ULONG seen;
  };
  const Case cases[] = {
      {"received bytes", SERIAL_EV_RXCHAR | SERIAL_EV_CTS, [this] { Receive(BytesOf("ab")); },
       SERIAL_EV_RXCHAR},
      {"a stripped NUL", SERIAL_EV_RXCHAR,
       [this] {
         Locked([&] { return port_->HandFlow.FlowReplace |= SERIAL_NULL_STRIPPING; });
         // The NUL never reaches the ring, yet its arrival still counts as RXCHAR.
         Receive(Bytes{0});
         Locked([&] { return port_->HandFlow.FlowReplace &= ~SERIAL_NULL_STRIPPING; });
       },
       SERIAL_EV_RXCHAR},
      {"the event character", SERIAL_EV_RXFLAG,
       [this] {
         Locked([&] { return port_->SpecialChars.EventChar = '\n'; });
         Receive(BytesOf("ab"));
         // "ab" lacks the event character, so storing it must not end the wait; the newline inside
         // the next burst does.
         EXPECT_TRUE(WaitPending());
         Receive(BytesOf("c\nd"));
       },
       SERIAL_EV_RXFLAG},
      {"the last write left the queue", SERIAL_EV_TXEMPTY,
       [this] {
         port_->TransmissionMode = TRANSMISSION_CLASSICAL;
         Request write = Write(BytesOf("abc"));
         Request queued = Write(BytesOf("d"));
         LinkTransmits();
         ASSERT_TRUE(write.Wait());
         EXPECT_TRUE(WaitPending()) << "one write is still queued";
         // LinkTransmits returns without sending when no write is pending, so calling it before
         // the second write starts would leave that write unfinished.
         ASSERT_TRUE(Eventually([&] { return WritePending(); }));  // it has started
         LinkTransmits();
         ASSERT_TRUE(queued.Wait());
         port_->TransmissionMode = 0;
       },
       SERIAL_EV_TXEMPTY},
      {"a status report", SERIAL_EV_ERR | SERIAL_EV_CTS,
       [this] {
         Locked([&] {
           // BREAK is outside the mask ERR | CTS, so the wait reports ERR alone.
           RecordWaitEvents(port_, SERIAL_EV_ERR | SERIAL_EV_BREAK);
           return 0;
         });
       },
       SERIAL_EV_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMask(c.mask);
    Request wait = WaitOnMask();
    EXPECT_TRUE(wait.Pending());
    c.cause();
    ExpectEnded(wait, c.seen);
    Locked([&] {
      RingClear(&port_->RxRing);
      RingClear(&port_->TxRing);
      return 0;
    });
  }
}

TEST_F(WaitMaskTest, NewMaskEndsThePendingWaitWithNothing) {
  SetMask(SERIAL_EV_RXCHAR);
  Request wait = WaitOnMask();
  EXPECT_TRUE(wait.Pending());
  Request set = SetWaitMask(SERIAL_EV_CTS);
  ASSERT_TRUE(set.Wait());
  EXPECT_EQ(set.Dispatched(), STATUS_SUCCESS);
  EXPECT_EQ(set.Status(), STATUS_SUCCESS);
  EXPECT_EQ(set.Boost(), IO_SERIAL_INCREMENT);
  // The displaced wait succeeds with an event mask of 0; it is not reported as cancelled.
  ExpectEnded(wait, 0);
  Request get = WaitOnMask();  // the new mask holds
  EXPECT_TRUE(get.Pending());
  Receive(BytesOf("x"));
  EXPECT_TRUE(get.Pending()) << "RXCHAR is no longer in the mask";
}

TEST_F(WaitMaskTest, MaskChangeKeepsOnlyTheEventsItStillContains) {
  struct Case {
    ULONG newMask;
    ULONG kept;  // 0: the wait stays pending
  };
  const Case cases[] = {
      {SERIAL_EV_TXEMPTY | SERIAL_EV_RXCHAR, SERIAL_EV_TXEMPTY | SERIAL_EV_RXCHAR},
      {SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR},
      {SERIAL_EV_CTS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newMask);
    SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY | SERIAL_EV_CTS);
    Receive(BytesOf("r"));
    Request write = Write(BytesOf("t"));  // completes at once and empties the queue
    ASSERT_TRUE(write.Completed());
    EXPECT_EQ(HistoryMask(), SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    // The recorded events are cut down to the new mask: RXCHAR | TXEMPTY becomes RXCHAR under a
    // mask of RXCHAR, and 0 under CTS.
    SetMask(c.newMask);
    Request wait = WaitOnMask();
    if (c.kept != 0) {
      ExpectEnded(wait, c.kept);
    } else {
      EXPECT_TRUE(wait.Pending());
      EXPECT_EQ(HistoryMask(), 0u);
    }
    // The write completed without being sent, so its byte is still in TxRing and must go before
    // the next case.
    TakeTx();
    Locked([&] {
      RingClear(&port_->RxRing);
      return 0;
    });
  }
}

TEST_F(WaitMaskTest, WaitsThatCannotWaitAreRefused) {
  // No mask has been set yet, so no event could ever end this wait.
  Request noMask = WaitOnMask();
  ASSERT_TRUE(noMask.Wait());
  EXPECT_EQ(noMask.Dispatched(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(noMask.Status(), STATUS_INVALID_PARAMETER);

  SetMask(SERIAL_EV_RXCHAR);
  Request first = WaitOnMask();
  // The port holds one wait at a time: the newcomer is refused and the first stays.
  Request second = WaitOnMask();
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Status(), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(first.Completed());

  struct Bad {
    ULONG code;
    Bytes input;
    ULONG output;
    NTSTATUS status;
  };
  const Bad bad[] = {
      {IOCTL_SERIAL_SET_WAIT_MASK, {0, 0x20, 0, 0}, 0, STATUS_INVALID_PARAMETER},  // 0x2000
      {IOCTL_SERIAL_SET_WAIT_MASK, {1, 0, 0}, 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_WAIT_ON_MASK, {}, 3, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Bad& b : bad) {
    Request r = Control(b.code, b.input, b.output);
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(r.Status(), b.status);
  }
  // An accepted mask change would have ended this wait with 0.
  EXPECT_FALSE(first.Completed()) << "refused requests leave the wait alone";
}

TEST_F(WaitMaskTest, CancelledWaitMakesRoomForTheNext) {
  SetMask(SERIAL_EV_RXCHAR);
  Request wait = WaitOnMask();
  EXPECT_TRUE(wait.Pending());
  ASSERT_TRUE(wait.Cancel());
  ASSERT_TRUE(wait.Wait());
  EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
  EXPECT_EQ(wait.Information(), 0u);
  EXPECT_EQ(wait.Boost(), IO_SERIAL_INCREMENT);
  // Accepted only because cancelling emptied the wait slot; otherwise it would be refused as a
  // second wait.
  Request next = WaitOnMask();
  Receive(BytesOf("x"));
  ExpectEnded(next, SERIAL_EV_RXCHAR);
}

TEST_F(WaitMaskTest, EightyPercentFullIsRaisedByEachStoreAtOrAboveIt) {
  SetMask(SERIAL_EV_RX80FULL);
  Request below = WaitOnMask();
  Receive(Pattern(3000));
  EXPECT_TRUE(below.Pending());
  // The threshold is 3276 bytes, 80% of the ring's 4095 rounded down, so 3275 is one short.
  Receive(Pattern(275));  // 3275 held
  EXPECT_TRUE(below.Pending());
  Receive(Pattern(1));  // 3276
  ExpectEnded(below, SERIAL_EV_RX80FULL);

  Request again = WaitOnMask();
  // A ring that is already above the threshold does not end a new wait; it takes another store.
  EXPECT_TRUE(again.Pending());
  Receive(Pattern(1));  // still above: raised again
  ExpectEnded(again, SERIAL_EV_RX80FULL);

  Request drained = WaitOnMask();
  Request read = Read(1000);
  ASSERT_TRUE(read.Wait());
  // The read leaves 3277 - 1000 = 2277 bytes, so this store reaches 2278, below the threshold, and
  // raises nothing.
  Receive(Pattern(1));
  EXPECT_TRUE(drained.Pending());
}

}  // namespace
}  // namespace vsplink::testing
