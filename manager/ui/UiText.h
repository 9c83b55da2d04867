// Number and text helpers of the manager's windows.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vsp::manager::ui {

// A whole number as the windows' number fields take it: an optional sign and decimal digits,
// blanks allowed around them, within 32 bits. nullopt for any other text.
std::optional<int32_t> ParseWholeNumber(std::string_view text);

// The number the leading decimal digits of `text` make (0 without any), saturated at
// UINT32_MAX.
uint32_t LeadingNumber(std::string_view text);

// `pattern` with each "%d" or "%s" replaced by the next of `values`, in order, and "%%" by "%".
std::string FillTemplate(std::string_view pattern, std::initializer_list<std::string> values);

// The message for a number field whose text is no whole number.
std::string NotANumberMessage(std::string_view text);

}  // namespace vsp::manager::ui
