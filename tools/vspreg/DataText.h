// Value types and data as vspreg reads them from the command line and shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Hive.h"

namespace vsp::vspreg {

// The types `add /t` accepts (case-insensitive): REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE.
std::optional<registry::ValueType> ParseTypeName(std::string_view name);

// "REG_SZ" and so on; a type without a name shows as its number ("0x1F").
std::string TypeName(registry::ValueType type);

// Turns /d text into value data. REG_DWORD/REG_QWORD: decimal or 0x hex; REG_BINARY/REG_NONE:
// hex digits in pairs; REG_MULTI_SZ: items split at `separator` (empty: the two characters
// \0). False with a message (without "ERROR: ") when the text does not fit the type.
bool EncodeData(registry::ValueType type, std::string_view text, std::string_view separator,
                std::vector<uint8_t>* data, std::string* error);

// The data column of `query`: numbers in hex (0x...), binary as hex digits, string lists
// joined by \0. Data that does not fit its type (a 2-byte REG_DWORD) shows as hex digits.
// Control characters show as '?' so stored text cannot drive the terminal.
std::string DisplayData(registry::ValueType type, std::span<const uint8_t> data);

// A value name as shown: "(Default)" for the default value, control characters as '?'.
std::string DisplayValueName(std::string_view name);

}  // namespace vsp::vspreg
