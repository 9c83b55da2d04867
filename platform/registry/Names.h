// Key and value names: validation, case folding and splitting of key paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Hive.h"

namespace vsp::registry::detail {

// A key name: 1..kMaxNameLength characters of valid UTF-8, no '\' and no NUL.
bool IsValidKeyName(std::string_view name);
// A value name: 0..kMaxNameLength characters of valid UTF-8, no NUL ("" is the default value).
bool IsValidValueName(std::string_view name);

// The form names are compared and sorted by: ASCII letters in upper case, everything else as
// it is (upper case sorts "_" after the letters, as Windows does).
std::string FoldName(std::string_view name);

// Splits "A\B\C" into its components. "" gives no components. Fails with InvalidName when a
// component is empty or not a valid key name.
Status SplitKeyPath(std::string_view path, std::vector<std::string_view>* components);

}  // namespace vsp::registry::detail
