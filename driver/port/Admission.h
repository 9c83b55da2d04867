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

}  // namespace vsplink
