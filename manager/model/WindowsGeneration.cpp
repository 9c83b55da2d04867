/*
 * Maps a reported operating system version, or a name typed as text, to the Windows family the
 * manager behaves as, and gives the limits that depend on it. Detection runs through the same
 * version mapping as a real query result would, so both follow one set of rules.
 */
#include "manager/model/WindowsGeneration.h"

#include <cctype>
#include <string>

namespace vsp::manager {

WindowsGeneration GenerationFromVersion(const std::optional<OsVersion>& version) {
  if (!version) return WindowsGeneration::NT4;
  switch (version->platform) {
    case OsVersion::Platform::Windows:
      return WindowsGeneration::Win9x;
    case OsVersion::Platform::NT:
      // NT majors other than 5 and 6 fall through to NT4, so 4 and 10 give the same family.
      if (version->major == 5) return WindowsGeneration::NT5;
      if (version->major == 6) return WindowsGeneration::NT6;
      return WindowsGeneration::NT4;
    case OsVersion::Platform::Win32s:
      break;
  }
  return WindowsGeneration::NT4;
}

WindowsGeneration DetectWindowsGeneration() {
  return GenerationFromVersion(OsVersion{OsVersion::Platform::NT, 6});
}

std::optional<WindowsGeneration> ParseWindowsGeneration(std::string_view text) {
  std::string lower;
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "win9x") return WindowsGeneration::Win9x;
  if (lower == "nt4") return WindowsGeneration::NT4;
  if (lower == "nt5") return WindowsGeneration::NT5;
  if (lower == "nt6") return WindowsGeneration::NT6;
  return std::nullopt;
}

const char* GenerationName(WindowsGeneration generation) {
  switch (generation) {
    case WindowsGeneration::Win9x:
      return "win9x";
    case WindowsGeneration::NT4:
      return "nt4";
    case WindowsGeneration::NT5:
      return "nt5";
    case WindowsGeneration::NT6:
      return "nt6";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer.
  return "nt4";
}

int MaxComCount(WindowsGeneration generation) {
  return generation == WindowsGeneration::Win9x ? 128 : 256;
}

}  // namespace vsp::manager
