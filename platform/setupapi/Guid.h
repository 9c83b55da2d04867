// Class GUIDs in their registry text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsp::setupapi {

struct Guid {
  std::array<uint8_t, 16> bytes{};  // the text's hex digits in text order

  // Braces required, hex digits of either case; nullopt for anything else.
  static std::optional<Guid> Parse(std::string_view text);
  // Lower-case text with braces, the form Windows writes for ClassGUID.
  std::string ToString() const;

  bool operator==(const Guid&) const = default;
};

// The system's Ports (COM and LPT) class.
inline constexpr std::string_view kPortsClassGuidText = "{4d36e978-e325-11ce-bfc1-08002be10318}";

}  // namespace vsp::setupapi
