// Admission of requests to a port, and the accounting that lets removal wait for them.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// First step of every dispatch routine but the WMI one. STATUS_SUCCESS admits the request.
// STATUS_PENDING means it is held until a pending stop ends (the caller returns that and
// neither completes nor releases it); any other status is already in the request, and the
// caller completes it and calls ReleaseRequest.
NTSTATUS AdmitRequest(PortExtension* port, PIRP irp);

// Last step for every admitted request, after its completion (or once handed on).
void ReleaseRequest(PortExtension* port);

// Waits until no request but the caller's own is admitted (used by stop and removal).
void WaitForIdle(PortExtension* port);

// Completes a request with the given status, transferred count and priority boost.
void CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information, CCHAR boost);

// The rest of the preamble of the data and control requests, after AdmitRequest. Each returns
// true when it has completed (STATUS_CANCELLED, resp. STATUS_NETWORK_UNREACHABLE) and released
// the request; the dispatch routine then returns that status.
// - While the handshake has SERIAL_ERROR_ABORT and a line error is pending, every request but
//   IOCTL_SERIAL_GET_COMMSTATUS (which reads and clears the error) is cancelled.
bool CompleteIfErrorAbort(PortExtension* port, PIRP irp);
// - While the link is not up (both channels connected) and ReturnError is set, requests fail.
bool CompleteIfLinkDown(PortExtension* port, PIRP irp);

// AdmitRequest, CompleteIfErrorAbort and CompleteIfLinkDown in a row: true when the request may go
// on; otherwise *status is what the dispatch routine returns (the request is completed and
// released, or held).
bool RunPreamble(PortExtension* port, PIRP irp, NTSTATUS* status);

// Hands every request held during a pending stop back to the driver's dispatch routine for its
// major function, in arrival order (each is admitted again). Used when a pending stop is
// cancelled and when the port starts again.
void RedispatchHeldRequests(PortExtension* port);

}  // namespace vsplink
