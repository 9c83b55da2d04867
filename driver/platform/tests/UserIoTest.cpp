// In-process requests: opening and closing files, buffers in and out, waiting, cancelling, the
// pending contract, and running out of memory.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/tests/TestDriver.h"
#include "driver/platform/userio.h"

namespace vsp::kernel::testing {
namespace {

using Bytes = std::vector<UCHAR>;

// Completes the request and hands the same status back, so a handler can end in one return that
// agrees with the completion. The value returned is the parameter, because the request must not be
// read once IoCompleteRequest has run.
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0,
                CCHAR boost = IO_NO_INCREMENT) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, boost);
  return status;
}

// Copies the bytes out, so the result does not depend on the request staying alive; a null pointer
// gives an empty vector.
Bytes OutputOf(PUSER_REQUEST request) {
  ULONG length = 0;
  const UCHAR* data = IoUserRequestOutput(request, &length);
  return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

// A driver with one named device ("\Device\Thing0", link "\DosDevices\THING0").
class UserIoTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    driver_ = std::make_unique<TestDriver>(u"UserIo", false);
    Ustr name(u"\\Device\\Thing0");
    ASSERT_EQ(IoCreateDevice(driver_->driver(), 0, name.get(), FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                             &device_),
              STATUS_SUCCESS);
    // With buffered I/O the read and write handlers below find their data in SystemBuffer. The
    // initializing flag has to go as well, since the I/O manager refuses opens while it is set.
    device_->Flags = (device_->Flags | DO_BUFFERED_IO) & ~DO_DEVICE_INITIALIZING;
    Ustr link(u"\\DosDevices\\THING0");
    ASSERT_EQ(IoCreateSymbolicLink(link.get(), name.get()), STATUS_SUCCESS);
  }
  void TearDown() override {
    Ustr link(u"\\DosDevices\\THING0");
    IoDeleteSymbolicLink(link.get());
    driver_.reset();
    // Counted after the driver is gone: a file object, request or buffer that is still allocated
    // fails the test here, even when its own expectations held.
    EXPECT_EQ(PoolOutstanding(POOL_TAG_FILE), 0u);
    EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 0u);
    EXPECT_EQ(PoolOutstanding(POOL_TAG_IO_BUFFER), 0u);
    KernelTest::TearDown();
  }

  std::unique_ptr<TestDriver> driver_;
  PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(UserIoTest, OpenFindsTheDeviceByNameOrLinkAndCloseCleansUpFirst) {
  std::vector<std::pair<UCHAR, PFILE_OBJECT>> seen;
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
    // Each handler records its own major code (captured by value, as the loop variable changes)
    // and the file object, so the checks below cover both the order of the requests and that they
    // concern one file.
    driver_->On(major, [&seen, major](PDEVICE_OBJECT, PIRP irp) {
      seen.emplace_back(major, IoGetCurrentIrpStackLocation(irp)->FileObject);
      return Finish(irp, STATUS_SUCCESS);
    });
  }
  for (const char16_t* name : {u"\\Device\\Thing0", u"\\DosDevices\\THING0", u"\\??\\thing0"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    seen.clear();
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(IoOpenUserFile(name, &file), STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->DeviceObject, device_);
    EXPECT_EQ(IoCloseUserFile(file), STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(IRP_MJ_CREATE, file));
    EXPECT_EQ(seen[1], std::make_pair(IRP_MJ_CLEANUP, file));
    EXPECT_EQ(seen[2], std::make_pair(IRP_MJ_CLOSE, file));
  }
  // Starts as a non-null dummy, so the null check below shows that a failed open overwrites the
  // caller's pointer.
  PFILE_OBJECT file = reinterpret_cast<PFILE_OBJECT>(1);
  EXPECT_EQ(IoOpenUserFile(u"\\Device\\Nothing", &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(file, nullptr);
}

TEST_F(UserIoTest, RefusedOpenLeavesNothingBehind) {
  driver_->On(IRP_MJ_CREATE,
              [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_ACCESS_DENIED); });
  // Taken before the first attempt; both failing opens must bring the device back to this count,
  // or it could never be deleted.
  const LONG references = ObReferenceCount(device_);
  PFILE_OBJECT file = nullptr;
  EXPECT_EQ(IoOpenUserFile(u"\\Device\\Thing0", &file), STATUS_ACCESS_DENIED);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(ObReferenceCount(device_), references);

  // The create handler still answers STATUS_ACCESS_DENIED, so a different status shows that the
  // open failed at the file object's allocation and not in the driver.
  PoolFailNthAllocation(1, POOL_TAG_FILE);
  EXPECT_EQ(IoOpenUserFile(u"\\Device\\Thing0", &file), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ObReferenceCount(device_), references);
}

// The driver sees the caller's input in the request and the caller gets at most its output
// length back, and nothing for an error.
TEST_F(UserIoTest, BuffersGoInAndComeBackBounded) {
  Bytes written;
  // The data is copied while the handler still owns the request, because the system buffer may not
  // be used after completion.
  driver_->On(IRP_MJ_WRITE, [&](PDEVICE_OBJECT, PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const auto* data = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    written.assign(data, data + length);
    return Finish(irp, STATUS_SUCCESS, length);
  });
  PUSER_REQUEST write = IoIssueWrite(device_, nullptr, "ping", 4);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(IoUserRequestDispatchStatus(write), STATUS_SUCCESS);
  // A timeout of 0 just polls, which is enough here: the handler completes the request before the
  // dispatch returns.
  EXPECT_TRUE(IoWaitUserRequest(write, 0));
  EXPECT_EQ(written, (Bytes{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(IoUserRequestStatus(write).Information, 4u);
  IoFreeUserRequest(write);

  struct Case {
    const char* name;
    NTSTATUS status;
    ULONG_PTR information;  // what the driver claims
    ULONG outputLength;
    Bytes expected;
  };
  // STATUS_TIMEOUT is not an error code by NT_SUCCESS, so its 2 claimed bytes are delivered as
  // "po". A claim of 100 bytes with room for 3 yields "pon", and the error yields nothing although
  // 4 bytes were claimed.
  const Case cases[] = {
      {"all of it", STATUS_SUCCESS, 4, 4, {'p', 'o', 'n', 'g'}},
      {"part of it", STATUS_TIMEOUT, 2, 4, {'p', 'o'}},
      {"claims more than the buffer", STATUS_SUCCESS, 100, 3, {'p', 'o', 'n'}},
      {"error", STATUS_INVALID_PARAMETER, 4, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
      const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
      EXPECT_EQ(length, c.outputLength);
      // For the 3-byte request this copies just "pon"; copying all 4 would write past the
      // requested length.
      memcpy(irp->AssociatedIrp.SystemBuffer, "pong", std::min<ULONG>(length, 4));
      return Finish(irp, c.status, c.information, IO_SERIAL_INCREMENT);
    });
    PUSER_REQUEST read = IoIssueRead(device_, nullptr, c.outputLength);
    ASSERT_TRUE(IoWaitUserRequest(read, 0));
    EXPECT_EQ(IoUserRequestStatus(read).Status, c.status);
    // The driver's figure is reported unchanged, 100 in the third case, so callers must take the
    // output's size from IoUserRequestOutput instead.
    EXPECT_EQ(IoUserRequestStatus(read).Information, c.information);
    EXPECT_EQ(IoUserRequestBoost(read), IO_SERIAL_INCREMENT);
    EXPECT_EQ(OutputOf(read), c.expected);
    IoFreeUserRequest(read);
  }
}

TEST_F(UserIoTest, DeviceControlCarriesCodeAndBuffersByMethod) {
  struct Case {
    const char* name;
    ULONG method;
    BOOLEAN internal;
  };
  const Case cases[] = {{"buffered", METHOD_BUFFERED, FALSE},
                        {"buffered, internal", METHOD_BUFFERED, TRUE},
                        {"direct", METHOD_OUT_DIRECT, FALSE},
                        {"neither", METHOD_NEITHER, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transfer method sits in the low two bits of the code: function 0x900 gives 0x1B2400 when
    // buffered and 0x1B2403 for METHOD_NEITHER.
    const ULONG code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x900, c.method, FILE_ANY_ACCESS);
    UCHAR seenMajor = 0;
    Bytes seenInput;
    auto handler = [&](PDEVICE_OBJECT, PIRP irp) {
      PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
      seenMajor = stack->MajorFunction;
      EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, code);
      EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, 3u);
      EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, 6u);
      const bool neither = c.method == METHOD_NEITHER;
      auto* in = static_cast<UCHAR*>(neither ? stack->Parameters.DeviceIoControl.Type3InputBuffer
                                             : irp->AssociatedIrp.SystemBuffer);
      // Input has to be read before the answer is written: except for METHOD_NEITHER both share
      // one system buffer of max(3, 6) = 6 bytes, and the answer overwrites "abc".
      seenInput.assign(in, in + 3);
      memcpy(neither ? irp->UserBuffer : irp->AssociatedIrp.SystemBuffer, "answer", 6);
      return Finish(irp, STATUS_SUCCESS, 6);
    };
    driver_->On(IRP_MJ_DEVICE_CONTROL, handler);
    // Both major codes get the same handler, so a request sent with the wrong one is still
    // answered and shows up in seenMajor.
    driver_->On(IRP_MJ_INTERNAL_DEVICE_CONTROL, handler);
    PUSER_REQUEST request = IoIssueDeviceControl(device_, nullptr, code, "abc", 3, 6, c.internal);
    ASSERT_TRUE(IoWaitUserRequest(request, 0));
    EXPECT_EQ(seenMajor, c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(seenInput, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(OutputOf(request), (Bytes{'a', 'n', 's', 'w', 'e', 'r'}));
    IoFreeUserRequest(request);
  }
}

// A driver that keeps requests pending in a one-slot queue with a cancel routine.
struct Holder {
  // The slot changes under the cancel spin lock, apart from its initial value, so cancelling and
  // completing cannot both claim one request.
  static inline std::atomic<PIRP> held{nullptr};
  static void Cancel(PDEVICE_OBJECT, PIRP irp) {
    held = nullptr;
    // IoCancelIrp calls this routine with the cancel spin lock held and the old IRQL in
    // CancelIrql. The lock must be released here, and before the completion, which may run other
    // code that needs it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Finish(irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
  }
  static NTSTATUS Hold(PDEVICE_OBJECT, PIRP irp) {
    KIRQL irql;
    // Marking, setting the cancel routine and publishing the request happen under one hold of the
    // lock, so nobody can complete it before it is marked pending. After the release it may
    // already be gone, hence the constant return value.
    IoAcquireCancelSpinLock(&irql);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, Cancel);
    held = irp;
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  // Completes the held request from another thread, as a worker would.
  static void CompleteHeld(NTSTATUS status) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The exchange decides who owns the request: if Cancel has emptied the slot, this gets null
    // and does nothing. Otherwise the cancel routine is removed before the lock is dropped, so a
    // late cancel cannot complete it a second time.
    PIRP irp = held.exchange(nullptr);
    if (irp != nullptr) IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    if (irp != nullptr) Finish(irp, status, 0, IO_SERIAL_INCREMENT);
  }
};

TEST_F(UserIoTest, PendingRequestIsWaitedForCancelledOrCompletedElsewhere) {
  driver_->On(IRP_MJ_FLUSH_BUFFERS, Holder::Hold);
  PUSER_REQUEST request = IoIssueFlush(device_, nullptr);
  EXPECT_EQ(IoUserRequestDispatchStatus(request), STATUS_PENDING);
  EXPECT_FALSE(IoWaitUserRequest(request, 50));
  EXPECT_FALSE(IoUserRequestCompleted(request));
  // The zeroed status equals STATUS_SUCCESS, so the status alone cannot tell a pending request
  // from a successful one; IoUserRequestCompleted can.
  EXPECT_EQ(IoUserRequestStatus(request).Status, STATUS_SUCCESS) << "nothing before completion";
  EXPECT_TRUE(IoCancelUserRequest(request));
  ASSERT_TRUE(IoWaitUserRequest(request, 10000));
  EXPECT_EQ(IoUserRequestStatus(request).Status, STATUS_CANCELLED);
  EXPECT_EQ(IoUserRequestBoost(request), IO_SERIAL_INCREMENT);
  EXPECT_FALSE(IoCancelUserRequest(request)) << "cancelling a completed request is harmless";
  IoFreeUserRequest(request);

  // Freeing waits until a worker completes the request.
  request = IoIssueFlush(device_, nullptr);
  // The id of the test's own thread, which is about to block in IoFreeUserRequest; the worker
  // watches it.
  const pid_t freeing = ThisThread();
  std::atomic<bool> completing{false};
  std::thread worker([&] {
    EXPECT_TRUE(WaitUntilBlocked(freeing)) << "the free does not wait";
    // Set before the completion, so if the free returns while this is still false, it did not wait
    // for the worker.
    completing = true;
    Holder::CompleteHeld(STATUS_TIMEOUT);
  });
  IoFreeUserRequest(request);
  EXPECT_TRUE(completing) << "freed before its completion";
  worker.join();
}

TEST_F(UserIoTest, RunningOutOfMemoryGivesNoRequestAndLeaksNothing) {
  auto complete = [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); };
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_DEVICE_CONTROL}) {
    driver_->On(major, complete);
  }
  struct Case {
    const char* name;
    ULONG failingTag;
    std::function<PUSER_REQUEST()> issue;
  };
  // Each failing tag picks the allocation to break, the request itself or its buffer. Code
  // 0x1B0000 has zero low bits, which is METHOD_BUFFERED, so the control request needs a system
  // buffer.
  const Case cases[] = {
      {"read", POOL_TAG_IRP, [&] { return IoIssueRead(device_, nullptr, 8); }},
      {"read buffer", POOL_TAG_IO_BUFFER, [&] { return IoIssueRead(device_, nullptr, 8); }},
      {"write buffer", POOL_TAG_IO_BUFFER, [&] { return IoIssueWrite(device_, nullptr, "x", 1); }},
      {"flush", POOL_TAG_IRP, [&] { return IoIssueFlush(device_, nullptr); }},
      {"control buffer", POOL_TAG_IO_BUFFER,
       [&] { return IoIssueDeviceControl(device_, nullptr, 0x1B0000, "x", 1, 1, FALSE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fails just the next allocation with this tag, so the second issue below must succeed without
    // any reset.
    PoolFailNthAllocation(1, c.failingTag);
    EXPECT_EQ(c.issue(), nullptr);
    PUSER_REQUEST request = c.issue();  // the next one works again
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(IoWaitUserRequest(request, 0));
    IoFreeUserRequest(request);
  }
}

using UserIoDeathTest = UserIoTest;

// EXPECT_DEATH runs its statement in a child process, so the aborts and the requests they abandon
// do not reach this process or the pool counts in TearDown.
TEST_F(UserIoDeathTest, BrokenPendingContractAborts) {
  driver_->On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
    // Queued without IoMarkIrpPending, completed by someone else.
    Finish(irp, STATUS_SUCCESS);
    return STATUS_PENDING;
  });
  EXPECT_DEATH(IoFreeUserRequest(IoIssueRead(device_, nullptr, 1)), "without marking it pending");

  // Neither completed nor marked pending: nobody would ever finish such a request, so the issue
  // call itself must abort.
  driver_->On(IRP_MJ_WRITE, [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
  EXPECT_DEATH(IoIssueWrite(device_, nullptr, "x", 1), "without completing it");

  // Once marked, a request must be answered with STATUS_PENDING, even if it was completed before
  // the dispatch routine returned.
  driver_->On(IRP_MJ_FLUSH_BUFFERS, [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    return Finish(irp, STATUS_SUCCESS);
  });
  EXPECT_DEATH(IoIssueFlush(device_, nullptr), "marked it pending but returned");
}

}  // namespace
}  // namespace vsp::kernel::testing
