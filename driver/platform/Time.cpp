// System time, interrupt time, ticks and the conversion of kernel timeouts to deadlines.
#include <ctime>

#include "driver/platform/Internal.h"
#include "driver/platform/ke.h"

namespace vsp::kernel {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms, the usual clock tick

const int64_t kStartNs = MonotonicNs();

int64_t SystemTime100ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100 + kEpochDifference;
}

// now + units * 100 ns, saturating.
int64_t AddHundredNs(int64_t now, int64_t units) {
  if (units <= 0) return now;
  if (units > (kForever - now) / 100) return kForever;
  return now + units * 100;
}

}  // namespace

int64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return kForever;
  int64_t now = MonotonicNs();
  LONGLONG value = timeout->QuadPart;
  if (value < 0) {
    // -value overflows for the most negative number; that is "forever" anyway.
    if (value == INT64_MIN) return kForever;
    return AddHundredNs(now, -value);
  }
  if (value == 0) return now;
  return AddHundredNs(now, value - SystemTime100ns());
}

}  // namespace vsp::kernel

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  currentTime->QuadPart = vsp::kernel::SystemTime100ns();
}

ULONGLONG KeQueryInterruptTime() {
  return static_cast<ULONGLONG>((vsp::kernel::MonotonicNs() - vsp::kernel::kStartNs) / 100);
}

void KeQueryTickCount(PLARGE_INTEGER tickCount) {
  tickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / vsp::kernel::kTimeIncrement);
}

ULONG KeQueryTimeIncrement() {
  return vsp::kernel::kTimeIncrement;
}
