// The read and write timeouts; ReadWorker and the write path copy them under ControlLock.
#include "driver/port/ControlHandlers.h"

namespace vsplink {

NTSTATUS SetTimeouts(ControlRequest& request) {
  const auto timeouts = request.Input<SERIAL_TIMEOUTS>();
  // All three read values at MAXULONG mean nothing a read could follow.
  if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
      timeouts.ReadTotalTimeoutConstant == MAXULONG) {
    return STATUS_INVALID_PARAMETER;
  }
  KIRQL irql;
  KeAcquireSpinLock(&request.port->ControlLock, &irql);
  request.port->Timeouts = timeouts;
  KeReleaseSpinLock(&request.port->ControlLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS GetTimeouts(ControlRequest& request) {
  KIRQL irql;
  KeAcquireSpinLock(&request.port->ControlLock, &irql);
  const SERIAL_TIMEOUTS timeouts = request.port->Timeouts;
  KeReleaseSpinLock(&request.port->ControlLock, irql);
  return request.Output(timeouts);
}

}  // namespace vsplink
