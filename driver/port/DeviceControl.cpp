// Serial control requests: the preamble, the size rule of each code, then its handler. The
// queued codes (immediate character, wait mask, purge, the private read codes) are handed to
// their queues here; every other handler works in the caller's thread and the request is
// completed here with boost 0.
#include "driver/port/DeviceControl.h"

#include "driver/port/Admission.h"
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"
#include "driver/port/Purge.h"
#include "driver/port/Queue.h"
#include "driver/port/Read.h"
#include "driver/port/WaitMask.h"
#include "driver/port/Write.h"

namespace vsplink {
namespace {

NTSTATUS QueueImmediateChar(ControlRequest& request) {
  PortExtension* port = request.port;
  // Counted before the request can reach the queue, because CancelQueuedRequest takes one off
  // again for an immediate character. The change is made under the cancel spin lock, as it is
  // there.
  UnderCancelLock([&] { port->ImmediateCharCount++; });
  request.handedOn = true;
  return EnqueueOrStart(port, request.irp, &port->TransmitWorker.Requests, &port->CurrentWriteIrp,
                        StartWrite);
}

NTSTATUS QueueSetWaitMask(ControlRequest& request) {
  // Checked while handedOn is still false, so that the dispatcher completes a rejected request. A
  // mask of 0 passes.
  if (request.Input<ULONG>() >= SERIAL_EV_INVALID) return STATUS_INVALID_PARAMETER;
  request.handedOn = true;
  PortExtension* port = request.port;
  return EnqueueOrStart(port, request.irp, &port->MaskQueue, &port->CurrentMaskIrp, StartMask);
}

NTSTATUS QueueWaitOnMask(ControlRequest& request) {
  request.handedOn = true;
  PortExtension* port = request.port;
  // Shares the queue and the current slot with the set-mask requests, so both kinds go through
  // StartMask.
  return EnqueueOrStart(port, request.irp, &port->MaskQueue, &port->CurrentMaskIrp, StartMask);
}

NTSTATUS QueuePurge(ControlRequest& request) {
  const ULONG flags = request.Input<ULONG>();
  // At least one flag has to be given, and a value at or above the limit is refused before
  // anything is queued.
  if (flags == 0 || flags >= SERIAL_PURGE_INVALID) return STATUS_INVALID_PARAMETER;
  request.handedOn = true;
  PortExtension* port = request.port;
  return EnqueueOrStart(port, request.irp, &port->PurgeQueue, &port->CurrentPurgeIrp, StartPurge);
}

// The table asks for no minimum input because this test is exact: an empty buffer and one of two
// bytes both get STATUS_BUFFER_TOO_SMALL.
NTSTATUS QueueReadToChar(ControlRequest& request) {
  // The character to read up to, and nothing else.
  if (request.inputLength != 1) return STATUS_BUFFER_TOO_SMALL;
  request.handedOn = true;
  return QueueReadRequest(request.port, request.irp);
}

NTSTATUS QueuePeek(ControlRequest& request) {
  request.handedOn = true;
  return QueueReadRequest(request.port, request.irp);
}

// A code, the least input and output it needs, and its handler.
struct ControlEntry {
  ULONG code;
  ULONG minInput;
  ULONG minOutput;
  ControlHandler handler;
};

// Handlers copy whole structures to and from the system buffer without checking its length, so the
// minimums here must cover the types they use. A two-byte SET_WAIT_MASK input, for example, is
// refused before QueueSetWaitMask reads four bytes. A new code needs a row here to be accepted at
// all.
constexpr ControlEntry kControls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0, SetBaudRate},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE), GetBaudRate},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, SetLineControl},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), GetLineControl},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, SetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, SetBreakOff},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, sizeof(UCHAR), 0, QueueImmediateChar},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, SetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), GetTimeouts},
    {IOCTL_SERIAL_SET_DTR, 0, 0, SetDtr},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, ClearDtr},
    {IOCTL_SERIAL_SET_RTS, 0, 0, SetRts},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, ClearRts},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, SetXoff},
    {IOCTL_SERIAL_SET_XON, 0, 0, SetXon},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG), GetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, QueueSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG), QueueWaitOnMask},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, QueuePurge},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), GetChars},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, SetChars},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), GetHandflow},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, SetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG), GetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), GetCommStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), GetProperties},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG), GetDtrRts},
    {IOCTL_SERIAL_LSRMST_INSERT, sizeof(UCHAR), 0, InsertLineStatus},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG), GetConfigSize},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), GetStats},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, ClearStats},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, 0, 0, DoNothing},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, DoNothing},
    {IOCTL_PORT_QUERY_ID, 0, sizeof(ULONG), QueryPortId},
    {IOCTL_PORT_READ_TO_CHAR, 0, 0, QueueReadToChar},
    {IOCTL_PORT_GET_TX_PENDING, 0, sizeof(ULONG), GetTxPending},
    {IOCTL_PORT_GET_RX_COUNT, 0, sizeof(ULONG), GetRxCount},
    {IOCTL_PORT_PEEK, 0, 0, QueuePeek},
    {IOCTL_PORT_NOP, 0, 0, DoNothing},
    {IOCTL_PORT_WAIT_SENT, sizeof(ULONG), sizeof(ULONG), WaitSent},
    {IOCTL_PORT_READ_WAITING, 0, 1, ReadWaiting},
};

// Compares the full control code, so a code that differs only in its access or method bits is not
// found.
const ControlEntry* FindControl(ULONG code) {
  for (const ControlEntry& entry : kControls) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// Looks up the code and leaves completion to exactly one side: the dispatcher for handlers that
// finish in this thread, or the queue once handedOn is set.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  // Cleared before the preamble, so a request that goes no further does not carry a stale count.
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  // On false the request is already completed or held, so neither it nor the port's admission may
  // be touched again.
  if (!RunPreamble(port, irp, &status)) return status;

  const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  // The record lives on this stack, which lets handedOn be read after the handler even if the
  // request itself is gone by then.
  ControlRequest request{port, irp, irp->AssociatedIrp.SystemBuffer, parameters.InputBufferLength,
                         parameters.OutputBufferLength};
  const ControlEntry* entry = FindControl(parameters.IoControlCode);
  if (entry == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (request.inputLength < entry->minInput || request.outputLength < entry->minOutput) {
    // Longer buffers are accepted, as only the minimum is tested: three bytes for a ULONG result
    // fail, while eight pass.
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    status = entry->handler(request);
    // The request may already have been completed elsewhere, so only the returned status is used
    // from here on.
    if (request.handedOn) return status;
  }
  // A count set by a handler that then fails is dropped, so a failed request reports 0 bytes.
  CompleteRequest(irp, status, NT_SUCCESS(status) ? request.information : 0, IO_NO_INCREMENT);
  ReleaseRequest(port);
  // Returned from the local variable, because the IRP must not be read after its completion.
  return status;
}

}  // namespace vsplink
