#include "driver/port/TotalTimeout.h"

#include "driver/port/DpcAccounting.h"

namespace vsplink {
namespace {

// Timers take 100-ns units in a signed 64-bit due time.
constexpr ULONGLONG kUnitsPerMs = 10000;
constexpr ULONGLONG kLongestTimeoutMs = 0x7FFFFFFFFFFFFFFFULL / kUnitsPerMs;

}  // namespace

bool TotalTimeoutMs(ULONG length, ULONG multiplier, ULONG constant, ULONGLONG* milliseconds) {
  // Both terms are below 2^32, so the sum stays below 2^64.
  const ULONGLONG total = static_cast<ULONGLONG>(length) * multiplier + constant;
  if (total > kLongestTimeoutMs) return false;
  *milliseconds = total;
  return true;
}

ULONGLONG ArmTotalTimer(PortExtension* port, PKTIMER timer, PKDPC dpc, ULONGLONG milliseconds) {
  RemoveQueuedDpcCounted(port, dpc);
  const ULONGLONG units = milliseconds * kUnitsPerMs;
  // Taken before the timer is armed: the timer's own expiry is never earlier.
  ULONGLONG deadline = KeQueryInterruptTime() + units;
  if (deadline == 0) deadline = 1;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(units);
  SetTimerCounted(port, timer, due, dpc);
  return deadline;
}

bool TotalTimeoutReached(ULONGLONG deadline) {
  // The timer and the interrupt time round to 100 ns separately: allow one unit.
  return deadline != 0 && KeQueryInterruptTime() + 1 >= deadline;
}

}  // namespace vsplink
