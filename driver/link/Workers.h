// The thread routines of a port's five workers, in their order of creation.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

struct PortExtension;

void SessionWorkerRoutine(PVOID context);
void TransmitWorkerRoutine(PVOID context);
void ReceiveWorkerRoutine(PVOID context);
void MonitorWorkerRoutine(PVOID context);

// Sends what TxRing holds from the calling thread, as far as TCP takes it without waiting, when
// the thread runs at PASSIVE_LEVEL, nobody else is sending and the link is up; whatever is left
// (and a write still waiting for the link) is handed to the transmit worker. Called without spin
// locks, after bytes were put into TxRing.
void TransmitFromRequester(PortExtension* port);

// Receives on the data channel from the calling thread what has arrived, as much as RxRing has
// room for, without waiting, when the thread runs at PASSIVE_LEVEL, the link is up and RxRing has
// room for a receive unit. True when nothing is left for the receive worker: its own receive is
// posted, or this one filled the ring. Called without spin locks, after bytes left RxRing.
bool ReceiveFromRequester(PortExtension* port);

// Receives on the data channel from the calling thread (PASSIVE_LEVEL, no spin locks), waiting
// for the first byte, straight into the waiting reader's `buffer` (up to `length`, *received)
// while RxRing is empty; when it is not, receives nothing (STATUS_SUCCESS, 0) so that the ring's
// bytes are taken first. STATUS_DEVICE_BUSY when the channel cannot be claimed now (link down or
// busy, another receive posted, RxRing without room for a receive unit); STATUS_CANCELLED when
// InterruptDataReceive ended the wait; else the receive's status.
NTSTATUS ReceiveForWaitingReader(PortExtension* port, UCHAR* buffer, ULONG length, PULONG received);

// Hands an open or close request to the session worker, setting `progressFlag` in
// OpenCloseFlags with it, and waits until the worker has run the open or close sequence. The
// request stays the caller's to complete.
void RunInSessionWorker(PortExtension* port, PIRP irp, ULONG progressFlag);

}  // namespace vsplink
