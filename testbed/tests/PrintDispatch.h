// Dispatch values and calls in test failure messages, in words rather than bytes.
#pragma once

#include <ostream>

#include "testbed/core/Dispatch.h"

namespace vsp::testbed {

inline void PrintTo(const DispValue& value, std::ostream* os) {
  *os << Describe(value);
}

}  // namespace vsp::testbed
