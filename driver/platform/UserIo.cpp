// In-process requests: opening and closing files on devices, and reads, writes, flushes and
// device-control requests that the caller waits for or cancels.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "driver/platform/Internal.h"
#include "driver/platform/io.h"
#include "driver/platform/pool.h"
#include "driver/platform/userio.h"

// Plays the requester's part for a device stack: it opens and closes file objects and sends reads,
// writes, flushes and device controls as IRPs to the top device. A request is built, dispatched,
// completed by the driver, waited for or cancelled, and finally freed by IoFreeUserRequest.
// Completion copies the results out of the IRP and sets Done, while the return of the dispatch
// routine sets Returned; a request may be freed only after both. Mismatches between the dispatch
// status and the IRP's pending mark end in a bug check.
struct USER_REQUEST {
  PIRP Irp = nullptr;
  PDEVICE_OBJECT Top = nullptr;  // referenced until the request is freed
  KEVENT Done{};                 // notification event, set by the completion routine
  // Notification event, set once the dispatch routine has returned: a driver may complete a
  // request in its dispatch routine and still run in it for a while.
  KEVENT Returned{};
  NTSTATUS DispatchStatus = STATUS_PENDING;  // written before Returned is set
  // Written by the completion routine before Done is set.
  IO_STATUS_BLOCK Status{};
  CCHAR Boost = 0;
  BOOLEAN PendingReturned = FALSE;
  ULONG OutputBytes = 0;
  // The caller's copies: METHOD_NEITHER input, and the output (or unbuffered read) storage.
  std::vector<UCHAR> Input;
  std::vector<UCHAR> Output;
};

namespace vsp::kernel {
namespace {

// The requester's side of completion: take the output, give the system buffer back, wake the
// waiter and keep the request (it is freed by IoFreeUserRequest).
NTSTATUS UserRequestCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<USER_REQUEST*>(context);
  request->Status = irp->IoStatus;
  request->Boost = irp->PriorityBoost;
  request->PendingReturned = irp->PendingReturned;
  // Warnings still deliver data, since only error statuses are skipped; on an error OutputBytes
  // stays 0. If Information says 100 and the requester asked for 64, 64 bytes are taken.
  if (!NT_ERROR(irp->IoStatus.Status) && !request->Output.empty()) {
    // Never more than the requester's buffer holds, whatever Information says.
    const ULONG bytes =
        static_cast<ULONG>(std::min<ULONG_PTR>(irp->IoStatus.Information, request->Output.size()));
    // Without a system buffer the driver was given the address of Output itself, so there is
    // nothing to copy and only the count is recorded.
    if ((irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer != nullptr) {
      RtlCopyMemory(request->Output.data(), irp->AssociatedIrp.SystemBuffer, bytes);
    }
    request->OutputBytes = bytes;
  }
  // Must follow the copy above. Pointer and flag are cleared together so that nothing later frees
  // the buffer again.
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, POOL_TAG_IO_BUFFER);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
  }
  // Set last: from here on a waiter may read every field written above.
  KeSetEvent(&request->Done, IO_NO_INCREMENT, FALSE);
  // Stops further completion processing, so the IRP remains valid for the requester until
  // IoFreeIrp.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// One system buffer of `size` bytes holding `input`; false when memory runs out.
bool AttachSystemBuffer(PIRP irp, const void* input, ULONG inputLength, ULONG size) {
  // The flag is set even for size 0, where SystemBuffer stays null; the completion routine
  // therefore tests the pointer as well as the flag.
  irp->Flags |= IRP_BUFFERED_IO;
  if (size == 0) return true;
  PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_IO_BUFFER);
  if (buffer == nullptr) return false;
  // Bytes beyond the input, or all of them when input is null, read as zeros to the driver.
  RtlZeroMemory(buffer, size);
  if (input != nullptr) RtlCopyMemory(buffer, input, inputLength);
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->Flags |= IRP_DEALLOCATE_BUFFER;
  return true;
}

// Takes apart a request that never reached a driver. Its completion routine has not run, so the
// system buffer is still attached and has to be freed here. Irp may be null when its allocation
// failed.
void FreeUnsentRequest(USER_REQUEST* request) {
  if (request->Irp != nullptr) {
    if ((request->Irp->Flags & IRP_DEALLOCATE_BUFFER) &&
        request->Irp->AssociatedIrp.SystemBuffer != nullptr) {
      ExFreePoolWithTag(request->Irp->AssociatedIrp.SystemBuffer, POOL_TAG_IO_BUFFER);
    }
    IoFreeIrp(request->Irp);
  }
  ObDereferenceObject(request->Top);
  delete request;
}

// A request for the top of `device`'s stack with its next (the top driver's) location set to
// `major`; null when memory runs out.
USER_REQUEST* NewRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major) {
  auto* request = new (std::nothrow) USER_REQUEST;
  if (request == nullptr) return nullptr;
  KeInitializeEvent(&request->Done, NotificationEvent, FALSE);
  KeInitializeEvent(&request->Returned, NotificationEvent, FALSE);
  // The reference keeps the top device alive until the request is freed, and its StackSize gives
  // the IRP enough stack locations for the drivers below it.
  request->Top = IoGetAttachedDeviceReference(device);
  request->Irp = IoAllocateIrp(request->Top->StackSize, FALSE);
  if (request->Irp == nullptr) {
    FreeUnsentRequest(request);
    return nullptr;
  }
  request->Irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->Irp);
  next->MajorFunction = major;
  next->FileObject = file;
  return request;
}

// Returning STATUS_PENDING and marking the IRP pending must go together. Both values are final
// only once the request has completed and its dispatch routine has returned, so call this no
// earlier.
void CheckPendingContract(const USER_REQUEST* request) {
  const char* name = NtStatusName(request->DispatchStatus);
  if (request->DispatchStatus == STATUS_PENDING && !request->PendingReturned) {
    BugCheck("request %p: the driver returned STATUS_PENDING without marking it pending",
             static_cast<void*>(request->Irp));
  }
  if (request->DispatchStatus != STATUS_PENDING && request->PendingReturned) {
    BugCheck("request %p: the driver marked it pending but returned %s",
             static_cast<void*>(request->Irp), name);
  }
}

// Sends the request and checks what the dispatch routine returned.
USER_REQUEST* Dispatch(USER_REQUEST* request) {
  // The three TRUE values have the routine called on success, on error and on cancellation, so
  // Done is set however the request ends.
  IoSetCompletionRoutine(request->Irp, UserRequestCompleted, request, TRUE, TRUE, TRUE);
  // The driver may complete the request inside this call, or later from another thread.
  request->DispatchStatus = IoCallDriver(request->Top, request->Irp);
  KeSetEvent(&request->Returned, IO_NO_INCREMENT, FALSE);
  // Any status but STATUS_PENDING says the request is already complete, so it can be checked at
  // once. A pending one is checked by IoWaitUserRequest after it completes.
  if (request->DispatchStatus != STATUS_PENDING) {
    if (!KeReadStateEvent(&request->Done)) {
      BugCheck("request %p: the driver returned %s without completing it",
               static_cast<void*>(request->Irp), NtStatusName(request->DispatchStatus));
    }
    CheckPendingContract(request);
  }
  return request;
}

// Sends a request that carries no data and waits for it; STATUS_INSUFFICIENT_RESOURCES when it
// cannot be built.
NTSTATUS SendFileRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major) {
  USER_REQUEST* request = NewRequest(device, file, major);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Dispatch(request);
  // Waits without limit, so a driver that holds a create, cleanup or close request blocks the
  // caller until it completes it.
  IoWaitUserRequest(request, USER_WAIT_INFINITE);
  const NTSTATUS status = request->Status.Status;
  IoFreeUserRequest(request);
  return status;
}

// Runs when the last reference to the file object goes, and gives back the device reference that
// IoOpenUserFile stored in it.
void DeleteFileObject(PVOID object) {
  auto* file = static_cast<PFILE_OBJECT>(object);
  if (file->DeviceObject != nullptr) ObDereferenceObject(file->DeviceObject);
  file->Type = 0;
  ExFreePoolWithTag(file, POOL_TAG_FILE);
}

}  // namespace
}  // namespace vsp::kernel

using vsp::kernel::BugCheck;

// Looks the name up as a device first, then as a symbolic link, following one link only. The file
// object is handed out only if the driver accepts the create request; on any failure the caller
// gets null.
NTSTATUS IoOpenUserFile(std::u16string_view name, PFILE_OBJECT* fileObject) {
  *fileObject = nullptr;
  PDEVICE_OBJECT device = IoGetDeviceByName(name);
  if (device == nullptr) {
    std::u16string target;
    if (IoQuerySymbolicLink(name, &target)) device = IoGetDeviceByName(target);
  }
  if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

  auto* file = static_cast<PFILE_OBJECT>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), POOL_TAG_FILE));
  if (file == nullptr) {
    ObDereferenceObject(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(file, sizeof(FILE_OBJECT));
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;  // keeps the reference taken by the lookup
  const NTSTATUS registered =
      ObRegisterObject(file, *IoFileObjectType, vsp::kernel::DeleteFileObject);
  // The object was not registered, so its delete routine cannot do the cleanup: the device
  // reference and the memory are released by hand.
  if (!NT_SUCCESS(registered)) {
    ObDereferenceObject(device);
    ExFreePoolWithTag(file, POOL_TAG_FILE);
    return registered;
  }

  const NTSTATUS status = vsp::kernel::SendFileRequest(device, file, IRP_MJ_CREATE);
  // Now the object is registered, and dropping its reference lets DeleteFileObject release both
  // the device and the memory.
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);
    return status;
  }
  *fileObject = file;
  return status;
}

// Sends cleanup and then close, each waited for, before dropping the reference from the open.
// Apart from STATUS_INSUFFICIENT_RESOURCES, a failure status from the driver does not keep the
// file open; the status of the close request is returned.
NTSTATUS IoCloseUserFile(PFILE_OBJECT fileObject) {
  if (fileObject == nullptr || fileObject->Type != IO_TYPE_FILE) {
    BugCheck("IoCloseUserFile: %p is not an open file", static_cast<void*>(fileObject));
  }
  NTSTATUS status =
      vsp::kernel::SendFileRequest(fileObject->DeviceObject, fileObject, IRP_MJ_CLEANUP);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;  // still open; the caller may retry
  status = vsp::kernel::SendFileRequest(fileObject->DeviceObject, fileObject, IRP_MJ_CLOSE);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
  ObDereferenceObject(fileObject);
  return status;
}

// Sends a read and returns without waiting for a pending one; null means that memory ran out and
// nothing was sent. The result is fetched with IoUserRequestOutput, and the request must be freed
// with IoFreeUserRequest.
PUSER_REQUEST IoIssueRead(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject, ULONG length) {
  USER_REQUEST* request = vsp::kernel::NewRequest(deviceObject, fileObject, IRP_MJ_READ);
  if (request == nullptr) return nullptr;
  PIRP irp = request->Irp;
  IoGetNextIrpStackLocation(irp)->Parameters.Read.Length = length;
  // Sized before its address goes into the IRP, and not resized afterwards, since that could move
  // the storage under the driver.
  request->Output.resize(length);
  // The top device's flag decides, because that is the device the IRP is sent to.
  if (request->Top->Flags & DO_BUFFERED_IO) {
    if (!vsp::kernel::AttachSystemBuffer(irp, nullptr, 0, length)) {
      vsp::kernel::FreeUnsentRequest(request);
      return nullptr;
    }
  } else {
    irp->UserBuffer = request->Output.data();
    irp->UserBufferLength = length;
  }
  return vsp::kernel::Dispatch(request);
}

// The data is copied on both paths, into the system buffer or into Input, so the caller's buffer
// may be reused as soon as this returns, even if the write is pending.
PUSER_REQUEST IoIssueWrite(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject, const void* data,
                           ULONG length) {
  USER_REQUEST* request = vsp::kernel::NewRequest(deviceObject, fileObject, IRP_MJ_WRITE);
  if (request == nullptr) return nullptr;
  PIRP irp = request->Irp;
  IoGetNextIrpStackLocation(irp)->Parameters.Write.Length = length;
  if (request->Top->Flags & DO_BUFFERED_IO) {
    if (!vsp::kernel::AttachSystemBuffer(irp, data, length, length)) {
      vsp::kernel::FreeUnsentRequest(request);
      return nullptr;
    }
  } else {
    request->Input.assign(length, 0);
    // Null data with a length leaves the zeros in place, matching the buffered path.
    if (data != nullptr) RtlCopyMemory(request->Input.data(), data, length);
    irp->UserBuffer = request->Input.data();
    irp->UserBufferLength = length;
  }
  return vsp::kernel::Dispatch(request);
}

PUSER_REQUEST IoIssueFlush(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject) {
  USER_REQUEST* request = vsp::kernel::NewRequest(deviceObject, fileObject, IRP_MJ_FLUSH_BUFFERS);
  if (request == nullptr) return nullptr;
  return vsp::kernel::Dispatch(request);
}

// Builds the request without sending it, so the caller holds it before any driver sees it. It has
// to go through IoSendUserRequest before it is waited for without limit or freed, since only
// completion sets Done and the wait would not end.
PUSER_REQUEST IoBuildDeviceControl(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject,
                                   ULONG ioControlCode, const void* input, ULONG inputLength,
                                   ULONG outputLength, BOOLEAN internal) {
  USER_REQUEST* request = vsp::kernel::NewRequest(
      deviceObject, fileObject, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
  if (request == nullptr) return nullptr;
  PIRP irp = request->Irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  request->Output.resize(outputLength);
  // METHOD_NEITHER passes the addresses of the request's own copies. Every other method shares one
  // system buffer of the larger length: with 16 bytes in and 64 out it is 64 bytes, the input
  // first and zeros after it.
  if (METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_NEITHER) {
    // A null input with a length reads as zeros, as the system buffer does.
    request->Input.assign(inputLength, 0);
    if (input != nullptr) RtlCopyMemory(request->Input.data(), input, inputLength);
    next->Parameters.DeviceIoControl.Type3InputBuffer =
        request->Input.empty() ? nullptr : request->Input.data();
    irp->UserBuffer = request->Output.empty() ? nullptr : request->Output.data();
    irp->UserBufferLength = outputLength;
  } else if (!vsp::kernel::AttachSystemBuffer(irp, input, inputLength,
                                              std::max(inputLength, outputLength))) {
    vsp::kernel::FreeUnsentRequest(request);
    return nullptr;
  }
  return request;
}

// Send a request once only: its stack location, system buffer and events are set up for a single
// trip.
void IoSendUserRequest(PUSER_REQUEST request) {
  vsp::kernel::Dispatch(request);
}

PUSER_REQUEST IoIssueDeviceControl(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject,
                                   ULONG ioControlCode, const void* input, ULONG inputLength,
                                   ULONG outputLength, BOOLEAN internal) {
  PUSER_REQUEST request = IoBuildDeviceControl(deviceObject, fileObject, ioControlCode, input,
                                               inputLength, outputLength, internal);
  if (request != nullptr) IoSendUserRequest(request);
  return request;
}

// Reads STATUS_PENDING until the dispatch routine has returned as well as when the driver returned
// that status.
NTSTATUS IoUserRequestDispatchStatus(PUSER_REQUEST request) {
  return request->DispatchStatus;
}

// Returns FALSE on a timeout, which leaves the request outstanding; it can be waited for again,
// because Done stays set once signalled.
BOOLEAN IoWaitUserRequest(PUSER_REQUEST request, ULONG timeoutMs) {
  LARGE_INTEGER timeout;
  // A negative value is a relative time in 100-ns units: 250 ms becomes -2500000, and 0 only
  // polls.
  timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
  const NTSTATUS status =
      KeWaitForSingleObject(&request->Done, Executive, KernelMode, FALSE,
                            timeoutMs == USER_WAIT_INFINITE ? nullptr : &timeout);
  if (status != STATUS_SUCCESS) return FALSE;
  // Completed in a dispatch routine still running in another thread: it returns next.
  KeWaitForSingleObject(&request->Returned, Executive, KernelMode, FALSE, nullptr);
  vsp::kernel::CheckPendingContract(request);
  return TRUE;
}

BOOLEAN IoUserRequestCompleted(PUSER_REQUEST request) {
  return KeReadStateEvent(&request->Done) != 0 ? TRUE : FALSE;
}

// Before completion this is a zeroed block, whose status reads as STATUS_SUCCESS; ask
// IoUserRequestCompleted to tell the two apart.
IO_STATUS_BLOCK IoUserRequestStatus(PUSER_REQUEST request) {
  if (!IoUserRequestCompleted(request)) return IO_STATUS_BLOCK{};
  return request->Status;
}

CCHAR IoUserRequestBoost(PUSER_REQUEST request) {
  if (!IoUserRequestCompleted(request)) return 0;
  return request->Boost;
}

// The pointer belongs to the request and is valid until it is freed. It may be non-null before
// completion or after an error, when the length is 0, so go by the length.
const UCHAR* IoUserRequestOutput(PUSER_REQUEST request, ULONG* length) {
  *length = IoUserRequestCompleted(request) ? request->OutputBytes : 0;
  return request->Output.empty() ? nullptr : request->Output.data();
}

// Cancelling does not finish the request: it still has to complete and be freed. It must not have
// been freed yet, as the IRP is used here.
BOOLEAN IoCancelUserRequest(PUSER_REQUEST request) {
  return IoCancelIrp(request->Irp);
}

// Blocks until the driver has completed the request and left its dispatch routine, since both
// still use this memory. Cancel a request that could stay pending before freeing it. Null is
// ignored.
void IoFreeUserRequest(PUSER_REQUEST request) {
  if (request == nullptr) return;
  IoWaitUserRequest(request, USER_WAIT_INFINITE);
  IoFreeIrp(request->Irp);
  ObDereferenceObject(request->Top);
  delete request;
}
