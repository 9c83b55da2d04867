/*
 * Answers file-information queries, size changes and shutdown for a port. Each routine goes
 * through RunPreamble first, and when that returns false it only passes on the status and leaves
 * the request alone. An admitted request ends in Finish, which completes it and gives back its
 * admission, so a new path must end there once too.
 */
#include <cstring>

#include "driver/link/Session.h"
#include "driver/port/Admission.h"
#include "driver/port/OpenClose.h"

namespace vsplink {
namespace {

// The status comes back from the parameter, because the IRP may be gone once it has been
// completed.
NTSTATUS Finish(PortExtension* port, PIRP irp, NTSTATUS status, ULONG_PTR information) {
  CompleteRequest(irp, status, information, IO_NO_INCREMENT);
  ReleaseRequest(port);
  return status;
}

// Fills the caller's buffer with `size` zero bytes (every field of both answers is zero or
// FALSE); a buffer too small for the answer is refused rather than overrun.
NTSTATUS AnswerZeros(PortExtension* port, PIRP irp, ULONG bufferLength, ULONG size) {
  if (bufferLength < size) return Finish(port, irp, STATUS_BUFFER_TOO_SMALL, 0);
  std::memset(irp->AssociatedIrp.SystemBuffer, 0, size);
  return Finish(port, irp, STATUS_SUCCESS, size);
}

}  // namespace

NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  // This reference points into the IRP. Length is therefore passed on by value, before Finish
  // completes the request.
  const auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryFile;
  switch (query.FileInformationClass) {
    case FileStandardInformation:
      return AnswerZeros(port, irp, query.Length, sizeof(FILE_STANDARD_INFORMATION));
    case FilePositionInformation:
      return AnswerZeros(port, irp, query.Length, sizeof(FILE_POSITION_INFORMATION));
    default:
      return Finish(port, irp, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS DispatchSetInformation(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass) {
    // Both size changes are accepted without effect, as a port has no length or allocation to
    // change.
    case FileEndOfFileInformation:
    case FileAllocationInformation:
      return Finish(port, irp, STATUS_SUCCESS, 0);
    default:
      return Finish(port, irp, STATUS_INVALID_PARAMETER, 0);
  }
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  if (!RunPreamble(port, irp, &status)) return status;

  UCHAR open = 1;
  // Only the caller that turns PortOpen from 1 to 0 disconnects the link; a port already closed
  // just reports success.
  if (port->PortOpen.compare_exchange_strong(open, 0)) DisconnectLink(port);
  return Finish(port, irp, STATUS_SUCCESS, 0);
}

}  // namespace vsplink
