// UTF-8 checks used inside the hive (the conversions themselves are declared in Hive.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace vsp::registry::detail {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF). `utf16Length` (optional) receives the length in UTF-16 code units.
bool IsValidUtf8(std::string_view text, size_t* utf16Length = nullptr);

}  // namespace vsp::registry::detail
