// Invariants of the driver: conditions its own code keeps (never a matter of outside input). A
// broken one stops the process with the file and line, as a kernel halts rather than run on with
// corrupt state; the tests see the abort. Checked in every build.
#pragma once

[[noreturn]] void KeInvariantFailed(const char* file, int line, const char* condition);

#define VSP_INVARIANT(condition) \
  ((condition) ? static_cast<void>(0) : KeInvariantFailed(__FILE__, __LINE__, #condition))
