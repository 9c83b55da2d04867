// Requests: passing down, completion (status, information, boost, completion routines, pending
// propagation), double completion, buffered requests built by the I/O manager.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/platform/tests/TestDriver.h"

namespace vsp::kernel::testing {
namespace {

using IrpTest = KernelTest;

// Completes every request it gets with the status and information a test sets.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost) {
  // Both fields have to be in place before IoCompleteRequest, since completion hands them to
  // whoever waits for the request.
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  // Returns the parameter instead of reading irp->IoStatus again: after completion the request is
  // no longer the driver's and may already be freed, as happens with the requests the I/O manager
  // builds.
  return status;
}

TEST_F(IrpTest, CompletionRecordsStatusInformationAndBoost) {
  struct Case {
    NTSTATUS status;
    ULONG_PTR information;
    CCHAR boost;
  };
  TestDriver driver;
  for (Case c :
       {Case{STATUS_SUCCESS, 100, IO_NO_INCREMENT}, Case{STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT},
        Case{STATUS_TIMEOUT, 7, IO_SERIAL_INCREMENT}}) {
    SCOPED_TRACE(NtStatusName(c.status));
    // Each round registers a new handler for the same major function. It captures c by reference,
    // which holds because SendAndWait returns before the loop moves on.
    driver.On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
      return CompleteWith(irp, c.status, c.information, c.boost);
    });
    PIRP irp = SendAndWait(driver.fdo(), IRP_MJ_READ);
    EXPECT_EQ(irp->IoStatus.Status, c.status);
    EXPECT_EQ(irp->IoStatus.Information, c.information);
    EXPECT_EQ(irp->PriorityBoost, c.boost);
    EXPECT_TRUE(irp->Completed);
    // SendAndWait leaves the finished request to the caller, so that its fields can still be
    // checked. Every round has to free its own.
    IoFreeIrp(irp);
  }
}

TEST_F(IrpTest, CallDriverMovesToTheNextLocationAndSetsItsDevice) {
  TestDriver driver;
  // One location for the function device and one for the root device below it. The location number
  // checked at the end depends on this depth.
  EXPECT_EQ(driver.fdo()->StackSize, 2);
  PDEVICE_OBJECT seen = nullptr;
  int location = 0;
  driver.On(IRP_MJ_WRITE, [&](PDEVICE_OBJECT device, PIRP irp) {
    seen = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    location = irp->CurrentLocation;
    EXPECT_EQ(device, seen);
    return CompleteWith(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
  });
  PIRP irp = SendAndWait(driver.fdo(), IRP_MJ_WRITE);
  EXPECT_EQ(seen, driver.fdo());
  EXPECT_EQ(location, 2);  // the top driver of a two-device stack owns location 2
  IoFreeIrp(irp);
}

// The function driver sets a completion routine, passes the request down; the root bus completes
// it. The routine decides whether completion goes on.
struct RoutineRecord {
  // Atomic because a completion routine runs on whichever thread completes the request. The other
  // fields are plain, so a test reads them only after that thread is joined or when completion was
  // synchronous.
  std::atomic<int> calls{0};
  PDEVICE_OBJECT device = nullptr;
  // Zero is also STATUS_SUCCESS, so this field says something only together with a call count
  // above zero.
  NTSTATUS seenStatus = 0;
  // Decides what happens after the routine: STATUS_SUCCESS lets completion go on upwards,
  // STATUS_MORE_PROCESSING_REQUIRED stops it and leaves the request with the routine's owner.
  NTSTATUS returnValue = STATUS_SUCCESS;
  BOOLEAN pendingReturned = FALSE;
};

// The context must point to a RoutineRecord that outlives the request. The routine only notes what
// it was given and leaves the request itself unchanged, so the outcome depends on returnValue
// alone.
NTSTATUS RecordingRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* record = static_cast<RoutineRecord*>(context);
  ++record->calls;
  record->device = device;
  record->seenStatus = irp->IoStatus.Status;
  record->pendingReturned = irp->PendingReturned;
  return record->returnValue;
}

TEST_F(IrpTest, CompletionRoutinesRunOnlyForTheOutcomesTheyAskFor) {
  struct Case {
    // The status with which the root device completes the request.
    NTSTATUS lowerStatus;
    bool onSuccess, onError, onCancel;
    // Sets irp->Cancel before the request goes down. In the fifth row the success and error flags
    // are both off, so only the cancel flag can cause the call; in the sixth only success is asked
    // for, and STATUS_CANCELLED does not count as one.
    bool cancelled;
    bool expectCall;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, true, false, false, false, true},
      {STATUS_SUCCESS, false, true, false, false, false},
      {STATUS_UNSUCCESSFUL, false, true, false, false, true},
      {STATUS_UNSUCCESSFUL, true, false, false, false, false},
      {STATUS_CANCELLED, false, false, true, true, true},
      {STATUS_CANCELLED, true, false, false, true, false},
  };
  TestDriver driver;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << NtStatusName(c.lowerStatus) << c.onSuccess << c.onError << c.onCancel);
    RoutineRecord record;
    // Makes the root device answer this minor function with the status of the row, so the outcome
    // comes from below the driver that sets the routine.
    IoRootDeviceSetPnpResult(driver.pdo(), IRP_MN_QUERY_STOP_DEVICE, c.lowerStatus);
    driver.On(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
      if (c.cancelled) irp->Cancel = TRUE;
      // Copying has to come before IoSetCompletionRoutine. The routine is stored in the next
      // location, and the copy resets that location's control flags, so the other order would lose
      // it.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, RecordingRoutine, &record, c.onSuccess, c.onError, c.onCancel);
      return IoCallDriver(driver.lower(), irp);
    });
    // The request names the physical device but enters at the top of its stack: the handler of the
    // function device runs first and passes it on.
    EXPECT_EQ(IoSendPnpRequest(driver.pdo(), IRP_MN_QUERY_STOP_DEVICE), c.lowerStatus);
    EXPECT_EQ(record.calls.load(), c.expectCall ? 1 : 0);
    if (c.expectCall) {
      EXPECT_EQ(record.device, driver.fdo());  // the device of the driver that set the routine
      EXPECT_EQ(record.seenStatus, c.lowerStatus);
    }
  }
}

// STATUS_MORE_PROCESSING_REQUIRED gives the request back to the driver, which completes it again
// later: the usual way to wait for a lower driver before finishing a start.
TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain) {
  TestDriver driver;
  RoutineRecord record;
  record.returnValue = STATUS_MORE_PROCESSING_REQUIRED;
  driver.On(IRP_MJ_PNP, [&](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, RecordingRoutine, &record, TRUE, TRUE, TRUE);
    // The call returns the lower driver's status even though the routine stopped completion. The
    // root device completes synchronously, so the routine has already run here and no event is
    // needed before the request is used again.
    NTSTATUS lower = IoCallDriver(driver.lower(), irp);
    EXPECT_EQ(lower, STATUS_SUCCESS);
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_FALSE(irp->CurrentLocation > irp->StackCount);  // the driver owns it again
    // Differs on purpose from the STATUS_SUCCESS of the lower driver: the sender must get the
    // values of the second completion, not those of the first.
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    irp->IoStatus.Information = 5;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The dispatch result must agree with the status the request was completed with.
    return STATUS_DEVICE_BUSY;
  });
  ULONG_PTR information = 0;
  EXPECT_EQ(IoSendPnpRequest(driver.pdo(), IRP_MN_START_DEVICE, nullptr, &information),
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(information, 5u);
}

// A driver that returned STATUS_PENDING marked its location; the routine above it sees
// PendingReturned when the request completes later on another thread.
TEST_F(IrpTest, PendingReturnedReachesTheCompletionRoutine) {
  TestDriver driver;
  PIRP held = nullptr;
  RoutineRecord record;
  driver.On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
    // The mark goes into the current stack location, so it must be made while the driver still
    // owns the request, before STATUS_PENDING is returned. Completion later turns it into
    // PendingReturned for the routine above.
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  });
  // Two locations for the device stack and one for the requester make three. CurrentLocation
  // starts at 4, the next line moves it to 3, and location 2, the next one, is filled in for the
  // function device.
  PIRP irp = IoAllocateIrp(driver.fdo()->StackSize + 1, FALSE);
  IoSetNextIrpStackLocation(irp);  // a location of the requester's own
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, RecordingRoutine, &record, TRUE, TRUE, TRUE);
  // Stops completion at the routine, so the request still belongs to the test and can be freed at
  // the end.
  record.returnValue = STATUS_MORE_PROCESSING_REQUIRED;
  EXPECT_EQ(IoCallDriver(driver.fdo(), irp), STATUS_PENDING);
  ASSERT_EQ(held, irp);
  // The join makes the plain fields of the record readable here: everything the completing thread
  // wrote is visible once it has ended.
  std::thread([&] { CompleteWith(held, STATUS_SUCCESS, 3, IO_SERIAL_INCREMENT); }).join();
  EXPECT_EQ(record.calls.load(), 1);
  EXPECT_TRUE(record.pendingReturned);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingTwiceAborts) {
  TestDriver driver;
  driver.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
    CompleteWith(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    CompleteWith(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  });
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the abort ends neither this test nor the ones after it.
  EXPECT_DEATH(SendAndWait(driver.fdo(), IRP_MJ_READ), "completed twice");
}

TEST_F(IrpTest, CompletingWithPendingStatusOrACancelRoutineAborts) {
  TestDriver driver;
  driver.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
    // STATUS_PENDING says that a request is not finished yet, so it cannot be the final status of
    // one.
    return CompleteWith(irp, STATUS_PENDING, 0, IO_NO_INCREMENT);
  });
  EXPECT_DEATH(SendAndWait(driver.fdo(), IRP_MJ_READ), "STATUS_PENDING");
  driver.On(IRP_MJ_WRITE, [](PDEVICE_OBJECT, PIRP irp) {
    // An empty routine is enough, as only its being set counts. A driver has to take its cancel
    // routine out with IoSetCancelRoutine(irp, nullptr) before it completes the request.
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
    return CompleteWith(irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
  });
  EXPECT_DEATH(SendAndWait(driver.fdo(), IRP_MJ_WRITE), "cancel routine still set");
}

TEST_F(IrpTest, CallingPastTheLastStackLocationAborts) {
  TestDriver driver;
  driver.On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
    // Passing down twice without a location in between uses up the stack.
    IoSkipCurrentIrpStackLocation(irp);
    // The handler starts at location 2. Skipping moves to 3, the two calls here move to 2 and then
    // 1, and IoCallDriver would need location 0, which does not exist.
    IoSetNextIrpStackLocation(irp);
    IoSetNextIrpStackLocation(irp);
    return IoCallDriver(driver.lower(), irp);
  });
  EXPECT_DEATH(SendAndWait(driver.fdo(), IRP_MJ_READ), "no stack location left");
}

// The I/O manager copies back what the driver reports, never more than the caller's buffer.
TEST_F(IrpTest, BufferedControlRequestCopiesBackAtMostTheOutputBuffer) {
  struct Case {
    const char* name;
    ULONG outputLength;
    ULONG_PTR information;
    NTSTATUS status;
    // The smaller of information and outputLength, or 0 for an error status. A report of 16 bytes
    // for a buffer of 4 therefore copies 4.
    size_t expectCopied;
  };
  const Case cases[] = {
      {"exact", 8, 8, STATUS_SUCCESS, 8},
      {"less than the buffer", 8, 3, STATUS_SUCCESS, 3},
      {"information beyond the buffer", 4, 16, STATUS_SUCCESS, 4},
      {"warning still copies", 8, 8, STATUS_BUFFER_OVERFLOW, 8},
      {"error copies nothing", 8, 8, STATUS_INVALID_PARAMETER, 0},
  };
  TestDriver driver;
  driver.fdo()->Flags |= DO_BUFFERED_IO;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG seenInput = 0;
    driver.On(IRP_MJ_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
      auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
      // Input and output share the one system buffer, so the input has to be read before the fill
      // below overwrites it.
      std::memcpy(&seenInput, buffer, sizeof(seenInput));
      std::memset(buffer, 0xEE, 16);  // the system buffer holds max(input, output) = 16
      return CompleteWith(irp, c.status, c.information, IO_NO_INCREMENT);
    });
    UCHAR input[16] = {0x11, 0x22, 0x33, 0x44};
    // Larger than any outputLength in the table, so a copy that runs too far shows up as a changed
    // byte instead of damaging the stack.
    UCHAR output[24];
    std::memset(output, 0, sizeof(output));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PIRP irp = IoBuildDeviceIoControlRequest(code, driver.fdo(), input, sizeof(input), output,
                                             c.outputLength, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    if (IoCallDriver(driver.fdo(), irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // A notification event stays signaled after a wait, so this holds whether the request was
    // completed at once or waited for.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, c.status);
    // The driver's own figure is passed on unclipped: 16 in the third row, although only 4 bytes
    // were copied.
    EXPECT_EQ(iosb.Information, c.information);
    // The bytes 11 22 33 44 read as a little-endian number.
    EXPECT_EQ(seenInput, 0x44332211u);
    for (size_t i = 0; i < sizeof(output); ++i) {
      EXPECT_EQ(output[i], i < c.expectCopied ? 0xEE : 0) << i;
    }
  }
  // Request and system buffer were freed by the I/O manager.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 0u);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IO_BUFFER), 0u);
}

TEST_F(IrpTest, BufferedReadAndWriteRequests) {
  TestDriver driver;
  driver.fdo()->Flags |= DO_BUFFERED_IO;
  std::string written;
  driver.On(IRP_MJ_WRITE, [&](PDEVICE_OBJECT, PIRP irp) {
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // The length is passed explicitly because the system buffer carries no terminating NUL.
    written.assign(static_cast<char*>(irp->AssociatedIrp.SystemBuffer), length);
    return CompleteWith(irp, STATUS_SUCCESS, length, IO_SERIAL_INCREMENT);
  });
  driver.On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
    std::memcpy(irp->AssociatedIrp.SystemBuffer, "pong", 4);
    // Information tells the I/O manager how many bytes to copy back: 4 of the 8 the caller
    // offered.
    return CompleteWith(irp, STATUS_SUCCESS, 4, IO_SERIAL_INCREMENT);
  });
  for (UCHAR major : {IRP_MJ_WRITE, IRP_MJ_READ}) {
    // Holds "ping" for the read as well, so finding "pong" afterwards proves that the system
    // buffer was copied back.
    char data[8] = "ping";
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, driver.fdo(), data,
                                            major == IRP_MJ_WRITE ? 4 : 8, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    IoCallDriver(driver.fdo(), irp);
    // Waiting without looking at the returned status is fine here: completion signals the event
    // even when the request finishes inside IoCallDriver.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    if (major == IRP_MJ_READ) {
      EXPECT_EQ(std::string(data, 4), "pong");
    }
  }
  EXPECT_EQ(written, "ping");
  // A create request is not among those this function builds; it returns null and no request has
  // to be freed.
  EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_CREATE, driver.fdo(), nullptr, 0, nullptr, nullptr,
                                         nullptr),
            nullptr);
}

TEST_F(IrpTest, RequestsComeFromThePoolAndCanFail) {
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 0u);
  PIRP irp = IoAllocateIrp(3, FALSE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(irp->StackCount, 3);
  // A new request stands one past its last location, so the first IoCallDriver moves it to
  // location 3, that of the top driver.
  EXPECT_EQ(irp->CurrentLocation, 4);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 1u);
  IoFreeIrp(irp);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 0u);
  // Arms a failure for the very next request allocation. It is used up by that one, so the second
  // IoAllocateIrp succeeds.
  PoolFailNthAllocation(1, POOL_TAG_IRP);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  // The assignment inside the macro is evaluated once; irp is the block freed below.
  EXPECT_NE(irp = IoAllocateIrp(1, FALSE), nullptr);
  IoFreeIrp(irp);
}

}  // namespace
}  // namespace vsp::kernel::testing
