// Walking a key and everything below it.
#pragma once

#include <functional>

#include "platform/registry/Hive.h"

namespace vsp::vspreg {

// Calls `visit` for `top` and each key below it: depth first, a key before its sub-keys,
// sub-keys in enumeration order. Stops at the first status other than Ok. Sub-keys deleted
// meanwhile are skipped. Iterative, so that very deep trees cannot exhaust the stack.
registry::Status WalkTree(registry::Hive& hive, registry::KeyId top,
                          const std::function<registry::Status(registry::KeyId)>& visit);

}  // namespace vsp::vspreg
