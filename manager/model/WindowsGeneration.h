// The Windows family the manager behaves as. Store layout and apply steps follow it; it is
// decided once at start.
#pragma once

#include <optional>
#include <string_view>

namespace vsp::manager {

enum class WindowsGeneration : int {
  Win9x = 1,
  NT4 = 2,  // also any unknown platform, and the value before detection
  NT5 = 3,
  NT6 = 4,
};

// Operating system version as the version query reports it.
struct OsVersion {
  enum class Platform { Win32s = 0, Windows = 1, NT = 2 } platform = Platform::NT;
  unsigned major = 0;
};

// The family of a reported version; nullopt (the query failed) gives NT4.
WindowsGeneration GenerationFromVersion(const std::optional<OsVersion>& version);

// The family of this host: the newest one.
WindowsGeneration DetectWindowsGeneration();

// "win9x", "nt4", "nt5", "nt6" (any case); nullopt otherwise.
std::optional<WindowsGeneration> ParseWindowsGeneration(std::string_view text);
const char* GenerationName(WindowsGeneration generation);

// COM numbers the family offers: 128 on Win9x, 256 otherwise.
int MaxComCount(WindowsGeneration generation);

inline bool IsPlugAndPlayGeneration(WindowsGeneration g) {
  return g == WindowsGeneration::NT5 || g == WindowsGeneration::NT6;
}

}  // namespace vsp::manager
