// vspreg's commands: query, add, delete and export on the hive of a root directory.
#pragma once

#include <string>
#include <vector>

#include "tools/vspreg/Console.h"

namespace vsp::vspreg {

// Where the hive lives when neither --root nor VSPLINK_ROOT says otherwise.
inline constexpr const char* kDefaultRoot = "/var/lib/vsplink";

// Runs one vspreg command line (`args` without the program name). `environmentRoot` is the
// value of VSPLINK_ROOT (null when unset). Returns the exit code: 0 success, 1 failure or a
// question answered No. Errors go to `console.err` as "ERROR: ..." lines.
int Run(const std::vector<std::string>& args, const char* environmentRoot, Console& console);

}  // namespace vsp::vspreg
