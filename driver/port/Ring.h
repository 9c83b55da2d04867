// The 4096-byte byte rings of a port (RxRing, TxRing): head is the next byte to write, tail the
// next to read, both masked with kRingMask, so that at most 4095 bytes are held. Callers hold the
// cancel spin lock. A ring without a buffer (the port is closed) is empty and has no room.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

inline constexpr ULONG kRingCapacity = kRingSize - 1;

// Bytes held.
inline ULONG RingCount(const ByteRing* ring) {
  return (ring->Head - ring->Tail) & kRingMask;
}
// Bytes that can still be written.
inline ULONG RingFree(const ByteRing* ring) {
  return ring->Buffer == nullptr ? 0 : kRingCapacity - RingCount(ring);
}
inline bool RingEmpty(const ByteRing* ring) {
  return ring->Head == ring->Tail;
}
// Drops everything held (tail = head).
inline void RingClear(ByteRing* ring) {
  ring->Tail = ring->Head;
}

// Copies n bytes out from the tail and advances it; n never exceeds RingCount.
void RingTake(ByteRing* ring, PUCHAR destination, ULONG n);
// Copies n bytes out from the tail without advancing it; n never exceeds RingCount.
void RingPeek(const ByteRing* ring, PUCHAR destination, ULONG n);
// Appends n bytes at the head; n never exceeds RingFree.
void RingPut(ByteRing* ring, const UCHAR* source, ULONG n);
// The 1-based position of the first held byte equal to `value`, 0 when none is.
ULONG RingFind(const ByteRing* ring, UCHAR value);

}  // namespace vsplink
