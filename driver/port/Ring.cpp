/*
 * Moves bytes into and out of a circular buffer. Taking and peeking share one copy routine and
 * differ only in whether Tail advances; putting fills the free part and then advances Head. Each
 * copy is split in two where it meets the end of the buffer.
 */
#include "driver/port/Ring.h"

#include <algorithm>

#include "driver/platform/invariant.h"

namespace vsplink {
namespace {

// Copies n bytes starting at ring index `from`, across the wrap.
void CopyOut(const ByteRing* ring, ULONG from, PUCHAR destination, ULONG n) {
  // From index 4090 with n = 10, first is 6 and the other 4 bytes come from index 0.
  const ULONG first = std::min(n, kRingSize - from);
  RtlCopyMemory(destination, ring->Buffer + from, first);
  RtlCopyMemory(destination + first, ring->Buffer, n - first);
}

}  // namespace

void RingTake(ByteRing* ring, PUCHAR destination, ULONG n) {
  VSP_INVARIANT(n <= RingCount(ring));
  if (n == 0) return;
  CopyOut(ring, ring->Tail, destination, n);
  ring->Tail = (ring->Tail + n) & kRingMask;
}

void RingPeek(const ByteRing* ring, PUCHAR destination, ULONG n) {
  VSP_INVARIANT(n <= RingCount(ring));
  if (n == 0) return;
  CopyOut(ring, ring->Tail, destination, n);
}

void RingPut(ByteRing* ring, const UCHAR* source, ULONG n) {
  VSP_INVARIANT(n <= RingFree(ring));
  // A closed ring has no room, so only n = 0 passes the invariant, and it returns before the null
  // Buffer is used.
  if (n == 0) return;
  const ULONG first = std::min(n, kRingSize - ring->Head);
  RtlCopyMemory(ring->Buffer + ring->Head, source, first);
  RtlCopyMemory(ring->Buffer, source + first, n - first);
  ring->Head = (ring->Head + n) & kRingMask;
}

ULONG RingFind(const ByteRing* ring, UCHAR value) {
  const ULONG count = RingCount(ring);
  for (ULONG i = 0; i < count; ++i) {
    if (ring->Buffer[(ring->Tail + i) & kRingMask] == value) return i + 1;
  }
  return 0;
}

}  // namespace vsplink
