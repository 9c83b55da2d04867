/*
 * Each arm or queue raises PendingDpcCount before the kernel call, since the DPC may run and reach
 * DpcDone before that call returns. A timer or DPC that was already pending gives the extra count
 * straight back.
 */
#include "driver/port/DpcAccounting.h"

namespace vsplink {

void SetTimerCounted(PortExtension* port, PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
  InterlockedIncrement(&port->PendingDpcCount);
  // KeSetTimer returns TRUE for a timer already armed: a count of 2 goes to 3 and back to 2.
  if (KeSetTimer(timer, dueTime, dpc)) InterlockedDecrement(&port->PendingDpcCount);
}

BOOLEAN CancelTimerCounted(PortExtension* port, PKTIMER timer) {
  if (!KeCancelTimer(timer)) return FALSE;
  DpcDone(port);
  return TRUE;
}

void QueueDpcCounted(PortExtension* port, PKDPC dpc) {
  InterlockedIncrement(&port->PendingDpcCount);
  if (!KeInsertQueueDpc(dpc, nullptr, nullptr)) InterlockedDecrement(&port->PendingDpcCount);
}

BOOLEAN RemoveQueuedDpcCounted(PortExtension* port, PKDPC dpc) {
  if (!KeRemoveQueueDpc(dpc)) return FALSE;
  InterlockedDecrement(&port->PendingDpcCount);
  return TRUE;
}

void DpcDone(PortExtension* port) {
  // With 1 as the idle value, 0 is reached only after the idle count itself has been given up.
  if (InterlockedDecrement(&port->PendingDpcCount) == 0) {
    KeSetEvent(&port->PendingDpcEvent, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace vsplink
