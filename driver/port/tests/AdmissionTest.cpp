// Admission of requests, the preamble of the data and control requests, requests held during a
// pending stop, already-cancelled requests, and the counting of timers and DPCs.
#include <functional>

#include "driver/port/Admission.h"
#include "driver/port/DpcAccounting.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

using AdmissionTest = SerialTest;

void SetAcceptFlags(PortExtension* port, ULONG flags) {
  KIRQL irql;
  KeAcquireSpinLock(&port->FlagsLock, &irql);
  port->PnpAcceptFlags = flags;
  KeReleaseSpinLock(&port->FlagsLock, irql);
}

// One request of each kind the port serves, issued the way an application would.
struct Issuer {
  const char* name;
  std::function<Request()> issue;
};

class AdmissionKinds : public AdmissionTest {
 protected:
  std::vector<Issuer> All() {
    return {{"read", [this] { return Read(4); }},
            {"write", [this] { return Write(BytesOf("abcd")); }},
            {"flush", [this] { return Flush(); }},
            {"wait", [this] { return WaitOnMask(); }},
            {"peek", [this] { return Control(IOCTL_PORT_PEEK, {}, 8); }}};
  }
};

TEST_F(AdmissionKinds, RemovingPortRefusesEveryRequest) {
  for (ULONG flags : {PNP_ACCEPT_REMOVING, PNP_ACCEPT_SURPRISE_REMOVED}) {
    SetAcceptFlags(port_, flags);
    for (const Issuer& issuer : All()) {
      SCOPED_TRACE(issuer.name);
      Request request = issuer.issue();
      ASSERT_TRUE(request.Wait());
      EXPECT_EQ(request.Dispatched(), STATUS_DELETE_PENDING);
      EXPECT_EQ(request.Status(), STATUS_DELETE_PENDING);
      EXPECT_EQ(request.Boost(), IO_NO_INCREMENT);
      EXPECT_EQ(IrpCount(), 1);
    }
  }
  SetAcceptFlags(port_, 0);
}

// Requests arriving while a stop is pending are held; each can be cancelled, and the rest go on,
// in arrival order, when the stop is called off or the port starts again.
TEST_F(AdmissionKinds, HeldRequestsAreCancelledOrGoOnWhenTheStopEnds) {
  struct Ending {
    const char* name;
    UCHAR minor;
  };
  for (const Ending& ending : {Ending{"stop cancelled", IRP_MN_CANCEL_STOP_DEVICE},
                               Ending{"started again", IRP_MN_START_DEVICE}}) {
    SCOPED_TRACE(ending.name);
    port_->PnpState = PNP_STATE_STOP_PENDING;
    SetAcceptFlags(port_, PNP_ACCEPT_STOPPING);
    std::vector<Request> cancelled;
    std::vector<Request> held;
    for (const Issuer& issuer : All()) {
      cancelled.push_back(issuer.issue());
      held.push_back(issuer.issue());
    }
    for (Request& request : cancelled) {
      EXPECT_EQ(request.Dispatched(), STATUS_PENDING);
      EXPECT_TRUE(request.Pending()) << "only the end of the stop lets it go on";
    }
    EXPECT_EQ(IrpCount(), 1 + static_cast<LONG>(2 * All().size()));

    // Cancelling a held request gives back exactly its own count.
    for (Request& request : cancelled) {
      ASSERT_TRUE(request.Cancel());
      ASSERT_TRUE(request.Wait());
      EXPECT_EQ(request.Status(), STATUS_CANCELLED);
      EXPECT_EQ(request.Information(), 0u);
    }
    EXPECT_EQ(IrpCount(), 1 + static_cast<LONG>(All().size()));

    Receive(BytesOf("wxyz"));
    ASSERT_EQ(IoSendPnpRequest(pdo_, ending.minor), STATUS_SUCCESS);
    EXPECT_EQ(port_->PnpState, PNP_STATE_STARTED);
    ASSERT_TRUE(held[0].Wait());  // the read found its four bytes
    EXPECT_EQ(held[0].Status(), STATUS_SUCCESS);
    EXPECT_EQ(held[0].Output(), BytesOf("wxyz"));
    ASSERT_TRUE(held[1].Wait());  // the write went into TxRing
    EXPECT_EQ(held[1].Status(), STATUS_SUCCESS);
    EXPECT_EQ(TakeTx(), BytesOf("abcd"));
    ASSERT_TRUE(held[2].Wait());
    EXPECT_EQ(held[2].Status(), STATUS_SUCCESS);
    // The wait arrived before any mask was set.
    ASSERT_TRUE(held[3].Wait());
    EXPECT_EQ(held[3].Status(), STATUS_INVALID_PARAMETER);
    ASSERT_TRUE(held[4].Wait());
    EXPECT_EQ(held[4].Status(), STATUS_SUCCESS);
    ExpectIdle();
  }
}

TEST_F(AdmissionTest, ErrorAbortCancelsRequestsWhileALineErrorIsPending) {
  Locked([&] {
    port_->HandFlow.ControlHandShake |= SERIAL_ERROR_ABORT;
    port_->ErrorWord = SERIAL_ERROR_FRAMING;
    return 0;
  });
  Receive(BytesOf("data"));
  for (auto issue : std::vector<std::function<Request()>>{
           [&] { return Read(4); }, [&] { return Write(BytesOf("x")); }, [&] { return Flush(); },
           [&] { return Purge(SERIAL_PURGE_RXCLEAR); }}) {
    Request request = issue();
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Dispatched(), STATUS_CANCELLED);
    EXPECT_EQ(request.Status(), STATUS_CANCELLED);
    EXPECT_EQ(request.Information(), 0u);
  }
  EXPECT_EQ(RxHeld(), 4u) << "nothing was read or purged";
  // The status query passes the preamble: it is the one that clears the error.
  Request status = Control(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
  ASSERT_TRUE(status.Wait());
  EXPECT_NE(status.Status(), STATUS_CANCELLED);

  // Without the abort bit, or without an error, requests go on.
  Locked([&] {
    port_->ErrorWord = 0;
    return 0;
  });
  Request read = Read(4);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
}

TEST_F(AdmissionTest, LinkDownFailsRequestsOnlyWithReturnError) {
  struct Case {
    ULONG dataFlags;
    ULONG commandFlags;
    ULONG returnError;
    bool refused;
  };
  const Case cases[] = {
      {CHANNEL_CONNECTED, 0, 1, true},
      {0, CHANNEL_CONNECTED, 1, true},
      {0, 0, 1, true},
      {0, 0, 0, false},
      {CHANNEL_CONNECTED, CHANNEL_CONNECTED, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.dataFlags << "/" << c.commandFlags << " " << c.returnError);
    port_->DataChannel.Flags = c.dataFlags;
    port_->CommandChannel.Flags = c.commandFlags;
    port_->ReturnError = c.returnError;
    Receive(BytesOf("1"));
    for (auto issue :
         std::vector<std::function<Request()>>{[&] { return Read(1); }, [&] { return Flush(); },
                                               [&] { return Control(IOCTL_PORT_PEEK, {}, 1); }}) {
      Request request = issue();
      ASSERT_TRUE(request.Wait());
      EXPECT_EQ(request.Status(), c.refused ? STATUS_NETWORK_UNREACHABLE : STATUS_SUCCESS);
    }
    Locked([&] {
      RingClear(&port_->RxRing);
      return 0;
    });
  }
  port_->ReturnError = 0;
}

TEST_F(AdmissionTest, WriteFailsWhenTheDataChannelIsDownWithReturnError) {
  // The command channel is up, so the preamble lets the write through; the starter refuses it.
  port_->DataChannel.Flags = 0;
  port_->ReturnError = 1;
  for (auto issue : std::vector<std::function<Request()>>{[&] { return Write(BytesOf("abc")); },
                                                          [&] { return ImmediateChar('!'); }}) {
    Request request = issue();
    ASSERT_TRUE(request.Wait());
    EXPECT_EQ(request.Status(), STATUS_NETWORK_UNREACHABLE);
    EXPECT_EQ(request.Information(), 0u);
  }
  EXPECT_EQ(TxHeld(), 0u);
  EXPECT_EQ(TotalCharsQueued(), 0u);
  EXPECT_EQ(ImmediateChars(), 0u) << "a refused immediate character is no longer waiting";

  // Without ReturnError the bytes wait in the ring for the link to come back.
  port_->ReturnError = 0;
  Request write = Write(BytesOf("abc"));
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(write.Status(), STATUS_SUCCESS);
  EXPECT_EQ(TakeTx(), BytesOf("abc"));
}

// Requests that are already cancelled when they reach the port complete with STATUS_CANCELLED
// and leave every count as it was, whether they would have started or waited in a queue.
TEST_F(AdmissionTest, AlreadyCancelledRequestsLeaveNoTrace) {
  UCHAR byte = 'x';
  struct Case {
    const char* name;
    UCHAR major;
    ULONG code;
  };
  const Case cases[] = {
      {"write", IRP_MJ_WRITE, 0},
      {"flush", IRP_MJ_FLUSH_BUFFERS, 0},
      {"read", IRP_MJ_READ, 0},
      {"immediate char", IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_IMMEDIATE_CHAR},
      {"read to char", IRP_MJ_DEVICE_CONTROL, IOCTL_PORT_READ_TO_CHAR},
  };
  port_->TransmissionMode = TRANSMISSION_CLASSICAL;
  for (bool queueBusy : {false, true}) {
    // A write the link never finishes keeps the write queue busy.
    std::unique_ptr<Request> busy;
    if (queueBusy) busy = std::make_unique<Request>(Write(BytesOf("busy")));
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (queueBusy ? " behind a write" : ""));
      const ULONG queued = TotalCharsQueued();
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb{};
      PIRP irp =
          c.major == IRP_MJ_DEVICE_CONTROL
              ? IoBuildDeviceIoControlRequest(c.code, device_, &byte, 1, &byte, 1, FALSE, &done,
                                              &iosb)
              : IoBuildSynchronousFsdRequest(c.major, device_, &byte, 1, nullptr, &done, &iosb);
      ASSERT_NE(irp, nullptr);
      irp->Cancel = TRUE;
      IoCallDriver(device_, irp);
      ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr),
                STATUS_SUCCESS);
      EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
      EXPECT_EQ(TotalCharsQueued(), queued);
      EXPECT_EQ(ImmediateChars(), 0u);
      EXPECT_EQ(IrpCount(), queueBusy ? 2 : 1);
    }
  }
}

TEST_F(AdmissionTest, ArmedTimerIsCountedOnce) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -10'000'000LL * 60;  // a minute: it never fires during the test
  SetTimerCounted(port_, &timer, due, nullptr);
  EXPECT_EQ(DpcCount(), 2);
  SetTimerCounted(port_, &timer, due, nullptr);
  EXPECT_EQ(DpcCount(), 2) << "re-arming an armed timer";
  EXPECT_TRUE(CancelTimerCounted(port_, &timer));
  EXPECT_EQ(DpcCount(), 1);
  EXPECT_FALSE(CancelTimerCounted(port_, &timer));
  EXPECT_EQ(DpcCount(), 1) << "cancelling a disarmed timer";
}

TEST_F(AdmissionTest, QueuedDpcIsCountedUntilItRunsOrIsTakenOut) {
  // A timer expiry queues the DPC; taking it out of the queue gives its count back.
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) { DpcDone(static_cast<PortExtension*>(context)); },
      port_);
  // Keep the DPC thread busy so that the DPC stays queued.
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  KDPC blocker;
  KeInitializeDpc(
      &blocker,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        // Spins (a DPC may not wait) until the test lets it go.
        while (!KeReadStateEvent(static_cast<PKEVENT>(context))) std::this_thread::yield();
      },
      &release);
  KeInsertQueueDpc(&blocker, nullptr, nullptr);
  QueueDpcCounted(port_, &dpc);
  QueueDpcCounted(port_, &dpc);
  EXPECT_EQ(DpcCount(), 2) << "queued twice, counted once";
  EXPECT_TRUE(RemoveQueuedDpcCounted(port_, &dpc));
  EXPECT_EQ(DpcCount(), 1);
  QueueDpcCounted(port_, &dpc);
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  KeFlushQueuedDpcs();
  EXPECT_EQ(DpcCount(), 1) << "the DPC ran and gave its count back";
}

}  // namespace
}  // namespace vsplink::testing
