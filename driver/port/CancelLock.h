// The cancel spin lock for a scope: `CancelLock lock;` holds it until the end of the block, and
// UnderCancelLock(f) returns what f computes while it is held. For code that takes the lock, does
// its work and lets go in one place; code that releases it elsewhere (cancel routines, hand-overs
// to a completion) keeps the acquire/release pair.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

class CancelLock {
 public:
  CancelLock() { IoAcquireCancelSpinLock(&irql_); }
  ~CancelLock() { IoReleaseCancelSpinLock(irql_); }
  CancelLock(const CancelLock&) = delete;
  CancelLock& operator=(const CancelLock&) = delete;

 private:
  KIRQL irql_;
};

template <typename F>
auto UnderCancelLock(F compute) {
  CancelLock lock;
  return compute();
}

}  // namespace vsplink
