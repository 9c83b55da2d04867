// The receive side of a port as the link sees it: storing the bytes the data channel delivers
// into RxRing, and the signal that RxRing has room for another network receive.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

// The least free space of RxRing a network receive is posted for (it asks for all of it), and
// the free space WakeReceiver waits for.
inline constexpr ULONG kReceiveUnit = 1280;
// RxRing holding this many bytes raises SERIAL_EV_RX80FULL.
inline constexpr ULONG kRx80FullLevel = 3276;

// Appends received bytes to RxRing, dropping NULs while the handshake asks for NUL stripping,
// and records SERIAL_EV_RXFLAG, SERIAL_EV_RXCHAR and SERIAL_EV_RX80FULL for the wait-on-mask.
// Bytes that find RxRing full (or closed) are dropped and counted as a buffer overrun: held
// bytes are never overwritten. Takes the cancel spin lock.
void StoreReceivedBytes(PortExtension* port, const UCHAR* bytes, ULONG count);

// Bytes a waiting reader received straight into its own buffer while RxRing was empty and the
// reader held the data channel's claim, so no older byte was waiting: drops NULs in place while
// the handshake asks for NUL stripping (*count: the bytes left), records the wait events
// StoreReceivedBytes would and counts the bytes as received, as if they had passed through
// RxRing. Takes the cancel spin lock.
void DeliverReceivedBytes(PortExtension* port, UCHAR* bytes, ULONG* count);

// Receives what has arrived on the caller's thread (ReceiveFromRequester); else wakes the receive
// worker when RxRing has room for a receive unit and no wake-up is pending. Called after every
// removal from RxRing, without the cancel spin lock.
void WakeReceiver(PortExtension* port);

// Releases a worker's wake semaphore unless a wake-up is pending already.
void WakeWorker(LinkWorker* worker);

}  // namespace vsplink
