// Requests: allocation, passing them down the stack, completion and the requests the I/O
// manager builds for its callers.
#include <algorithm>

#include "driver/platform/Internal.h"
#include "driver/platform/io.h"
#include "driver/platform/pool.h"

namespace vsp::kernel {
namespace {

// IRP.CompletionState
constexpr ULONG kOwned = 0;       // a driver (or the requester) owns the request
// The state returns to kOwned while a completion routine runs and back to kCompleting when the
// walk goes on. Each step into kCompleting is a compare-and-swap from kOwned, which is how a
// second completion is caught.
constexpr ULONG kCompleting = 1;  // IoCompleteRequest is walking the stack
constexpr ULONG kCompleted = 2;   // the walk reached the requester

// The stack locations follow the IRP header in the same allocation.
SIZE_T IrpSize(CCHAR stackSize) {
  return sizeof(IRP) + static_cast<SIZE_T>(stackSize) * sizeof(IO_STACK_LOCATION);
}

// Leaves the request positioned above its top location. With a stack size of 3, CurrentLocation is
// 4 and the pointer is one past the third location, so the first IoCallDriver moves to location 3.
// Zeroing also sets CompletionState to kOwned.
void InitializeIrp(PIRP irp, CCHAR stackSize) {
  RtlZeroMemory(irp, IrpSize(stackSize));
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(IrpSize(stackSize));
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation =
      reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
}

// A cancelled request whose location asks for cancel runs the routine whatever its status.
// Otherwise the status decides, and warnings count as errors here because NT_SUCCESS is false for
// them.
bool ShouldInvoke(PIRP irp, const IO_STACK_LOCATION* stack) {
  if (stack->CompletionRoutine == nullptr) return false;
  if (IoIsIrpCancelled(irp) && (stack->Control & SL_INVOKE_ON_CANCEL)) return true;
  if (NT_SUCCESS(irp->IoStatus.Status)) return (stack->Control & SL_INVOKE_ON_SUCCESS) != 0;
  return (stack->Control & SL_INVOKE_ON_ERROR) != 0;
}

// The requester's part of completion: status block, copy back, buffer, freeing, event.
void FinishRequest(PIRP irp) {
  if (irp->Flags & IRP_BUFFERED_IO) {
    // Tests NT_ERROR rather than !NT_SUCCESS, so a warning such as STATUS_BUFFER_OVERFLOW still
    // delivers the partial data.
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) &&
        irp->UserBuffer != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
      // Never more than the requester's buffer holds, whatever Information says.
      SIZE_T bytes = std::min<SIZE_T>(irp->IoStatus.Information, irp->UserBufferLength);
      // With Information at 4096 and a 512-byte user buffer, 512 bytes are copied.
      RtlCopyMemory(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
      ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, POOL_TAG_IO_BUFFER);
      irp->AssociatedIrp.SystemBuffer = nullptr;
    }
  }
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  // Read now, because the request may be freed before the event is set.
  PKEVENT event = irp->UserEvent;
  // Must come before IoFreeIrp, which bug checks on a request still in kCompleting.
  __atomic_store_n(&irp->CompletionState, kCompleted, __ATOMIC_RELEASE);
  if (irp->Flags & IRP_FREE_AT_COMPLETION) IoFreeIrp(irp);
  // Set last: the requester may free or reuse its event and buffers once it wakes.
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Stops the completion walk, so FinishRequest does not run and the request stays with the waiter.
// It must not touch the request after setting the event, as the waiter may free it at once.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sets up the system buffer of a buffered request; false when memory runs out.
bool SetUpSystemBuffer(PIRP irp, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
  // One buffer serves both directions: 16 bytes in and 64 out take 64.
  ULONG size = std::max(inputLength, outputLength);
  irp->Flags |= IRP_BUFFERED_IO;
  // With no data either way the request is still marked buffered, but its SystemBuffer stays null.
  if (size == 0) return true;
  PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_IO_BUFFER);
  if (buffer == nullptr) return false;
  // Keeps old pool contents from reaching the requester when a driver reports more bytes than it
  // wrote.
  RtlZeroMemory(buffer, size);
  if (input != nullptr && inputLength != 0) RtlCopyMemory(buffer, input, inputLength);
  irp->AssociatedIrp.SystemBuffer = buffer;
  // Set only once the buffer exists; after a failed allocation the caller has just the IRP to
  // free.
  irp->Flags |= IRP_DEALLOCATE_BUFFER;
  if (output != nullptr && outputLength != 0) {
    irp->Flags |= IRP_INPUT_OPERATION;
    irp->UserBuffer = output;
    irp->UserBufferLength = outputLength;
  }
  return true;
}

}  // namespace
}  // namespace vsp::kernel

using vsp::kernel::BugCheck;

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN /*chargeQuota*/) {
  if (stackSize < 1) BugCheck("IoAllocateIrp: stack size %d", stackSize);
  auto* irp = static_cast<PIRP>(
      ExAllocatePoolWithTag(NonPagedPool, vsp::kernel::IrpSize(stackSize), POOL_TAG_IRP));
  if (irp == nullptr) return nullptr;
  vsp::kernel::InitializeIrp(irp, stackSize);
  return irp;
}

// Frees the IRP block alone. A system buffer attached to it is released in FinishRequest, not
// here.
void IoFreeIrp(PIRP irp) {
  if (irp == nullptr || irp->Type != IO_TYPE_IRP) {
    BugCheck("IoFreeIrp: %p is not a request", static_cast<void*>(irp));
  }
  if (__atomic_load_n(&irp->CompletionState, __ATOMIC_ACQUIRE) == vsp::kernel::kCompleting) {
    BugCheck("IoFreeIrp: request %p is being completed", static_cast<void*>(irp));
  }
  // Lets the type checks recognise a stale pointer for as long as the memory has not been reused.
  irp->Type = 0;
  ExFreePoolWithTag(irp, POOL_TAG_IRP);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (deviceObject == nullptr)
    BugCheck("IoCallDriver: null device for request %p", static_cast<void*>(irp));
  // With a stack size of 2 the counter goes from 3 to 2 and 1 on the first two calls; a third
  // would reach 0, where no location exists, and bug checks.
  irp->CurrentLocation--;
  if (irp->CurrentLocation <= 0) {
    BugCheck("IoCallDriver: request %p has no stack location left for device %p (stack count %d)",
             static_cast<void*>(irp), static_cast<void*>(deviceObject), irp->StackCount);
  }
  PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = deviceObject;
  // Has to precede the table lookup, which uses the major function as its index.
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    BugCheck("IoCallDriver: major function 0x%x out of range", stack->MajorFunction);
  }
  PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  if (dispatch == nullptr) dispatch = vsp::kernel::InvalidDeviceRequest;
  return dispatch(deviceObject, irp);
}

// Walks from the current location up to the requester, running the completion routines set on the
// way, and ends in FinishRequest unless a routine keeps the request. IoStatus must be final, and
// the cancel routine cleared, before the call.
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost) {
  if (irp->Type != IO_TYPE_IRP) {
    BugCheck("IoCompleteRequest: %p is not a request (freed already?)", static_cast<void*>(irp));
  }
  // Above StackCount no driver holds the request: either it was never sent or its walk has already
  // passed the top.
  if (irp->CurrentLocation > irp->StackCount) {
    BugCheck("IoCompleteRequest: request %p completed twice", static_cast<void*>(irp));
  }
  // When two threads complete the same request at once, only one swap succeeds and the other bug
  // checks.
  ULONG expected = vsp::kernel::kOwned;
  if (!__atomic_compare_exchange_n(&irp->CompletionState, &expected, vsp::kernel::kCompleting,
                                   false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    BugCheck("IoCompleteRequest: request %p completed twice (while it was being completed)",
             static_cast<void*>(irp));
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    BugCheck("IoCompleteRequest: request %p completed with STATUS_PENDING",
             static_cast<void*>(irp));
  }
  // A routine left set could be called by a later cancel, on a request that is already finished or
  // freed.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    BugCheck("IoCompleteRequest: request %p completed with its cancel routine still set",
             static_cast<void*>(irp));
  }
  irp->PriorityBoost = priorityBoost;
  irp->Completed = TRUE;

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // `stack` is the location just finished, while the request itself already points one higher.
  // With StackCount 2 and completion at location 1, the passes handle locations 1 and 2 with
  // CurrentLocation at 2 and 3, and the loop ends at 4.
  for (IoSkipCurrentIrpStackLocation(irp); irp->CurrentLocation <= irp->StackCount + 1;
       ++stack, IoSkipCurrentIrpStackLocation(irp)) {
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
    bool invoke = vsp::kernel::ShouldInvoke(irp, stack);
    // Saved before the location is cleared below.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    // The finished location is cleared; the routine sees its own (the next) one.
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    if (invoke) {
      // At StackCount + 1 the routine belongs to the requester, which has no location and so no
      // device object.
      PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                  ? nullptr
                                  : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      // While its routine runs the request belongs to the routine's driver, which may complete
      // it again or free it; after STATUS_MORE_PROCESSING_REQUIRED it is not touched here.
      __atomic_store_n(&irp->CompletionState, vsp::kernel::kOwned, __ATOMIC_RELEASE);
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
      ULONG owned = vsp::kernel::kOwned;
      // Fails if the routine completed the request itself and yet did not return
      // STATUS_MORE_PROCESSING_REQUIRED.
      if (!__atomic_compare_exchange_n(&irp->CompletionState, &owned, vsp::kernel::kCompleting,
                                       false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        BugCheck("IoCompleteRequest: request %p completed twice (by its completion routine)",
                 static_cast<void*>(irp));
      }
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // Without a routine to do it, the pending mark is carried up to the next location here. The
      // bound keeps this from writing past the top location, where the requester has none.
      IoMarkIrpPending(irp);
    }
  }
  vsp::kernel::FinishRequest(irp);
}

// Sends the request to the top of the device's stack and blocks until it completes. The walk stops
// at the signalling routine, so FinishRequest does not run: no status block is written, no data is
// copied back, and the caller still owns the request and must free it.
NTSTATUS IoCallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
  // A new request with StackCount 3 has CurrentLocation 4, hence 3 free locations.
  if (irp->CurrentLocation - 1 < top->StackSize) {
    BugCheck("IoCallDriverAndWait: request %p has %d free stack locations, the stack needs %d",
             static_cast<void*>(irp), irp->CurrentLocation - 1, top->StackSize);
  }
  // Lives in this stack frame, which is sound only because the wait below has no timeout.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, vsp::kernel::SignalEventCompletion, &done, TRUE, TRUE, TRUE);
  // Whatever the driver returns, the request is the caller's again only once the routine ran.
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(top);
  return irp->IoStatus.Status;
}

namespace vsp::kernel {

NTSTATUS SendStackRequest(PDEVICE_OBJECT deviceObject, UCHAR major, UCHAR minor,
                          const std::function<void(PIO_STACK_LOCATION)>& fill,
                          const std::function<void(PIRP)>& read) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  // The reference was needed only to read StackSize; IoCallDriverAndWait takes its own on whatever
  // is on top by then.
  ObDereferenceObject(top);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A request that every driver passes down untouched comes back with this status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  // Called without a check, so `fill` must not be empty; `read` may be.
  fill(next);
  const NTSTATUS status = IoCallDriverAndWait(deviceObject, irp);
  // Runs whatever the status, and must copy what it needs because the request is freed next.
  if (read) read(irp);
  IoFreeIrp(irp);
  return status;
}

}  // namespace vsp::kernel

// Builds the request without sending it. Once sent, it frees itself on completion, so the caller
// gets the result through `event` and `ioStatusBlock`, and both must stay valid until the event is
// set. Null means that memory ran out.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction =
      internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
  // METHOD_NEITHER hands the caller's pointers straight to the driver, and nothing is copied at
  // completion. All other methods, the direct ones included, go through a system buffer.
  if (METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
    irp->UserBuffer = outputBuffer;
    irp->UserBufferLength = outputBufferLength;
  } else if (!vsp::kernel::SetUpSystemBuffer(irp, inputBuffer, inputBufferLength, outputBuffer,
                                             outputBufferLength)) {
    IoFreeIrp(irp);
    return nullptr;
  }
  irp->Flags |= IRP_FREE_AT_COMPLETION;
  irp->UserEvent = event;
  irp->UserIosb = ioStatusBlock;
  return irp;
}

// Accepts only read, write, flush and shutdown; flush and shutdown ignore the buffer, length and
// offset. Ownership after sending is as for IoBuildDeviceIoControlRequest.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatusBlock) {
  if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE &&
      majorFunction != IRP_MJ_FLUSH_BUFFERS && majorFunction != IRP_MJ_SHUTDOWN) {
    return nullptr;
  }
  PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(majorFunction);
  if (majorFunction == IRP_MJ_READ || majorFunction == IRP_MJ_WRITE) {
    // Read and write parameters share one layout, so filling Read serves both.
    next->Parameters.Read.Length = length;
    next->Parameters.Read.ByteOffset.QuadPart = startingOffset ? startingOffset->QuadPart : 0;
    bool ok = true;
    if (deviceObject->Flags & DO_BUFFERED_IO) {
      // A write copies the caller's data in now and nothing back; a read starts from a zeroed
      // buffer that is copied out at completion.
      ok = majorFunction == IRP_MJ_WRITE
               ? vsp::kernel::SetUpSystemBuffer(irp, buffer, length, nullptr, 0)
               : vsp::kernel::SetUpSystemBuffer(irp, nullptr, 0, buffer, length);
    } else {
      // Without DO_BUFFERED_IO the driver works on the caller's buffer itself, which must stay
      // valid until completion.
      irp->UserBuffer = buffer;
      irp->UserBufferLength = length;
    }
    if (!ok) {
      IoFreeIrp(irp);
      return nullptr;
    }
  }
  irp->Flags |= IRP_FREE_AT_COMPLETION;
  irp->UserEvent = event;
  irp->UserIosb = ioStatusBlock;
  return irp;
}
