/*
 * Splits a typed key name at its first backslash into a root and a path, and accepts only the two
 * spellings of the machine key as root. Matching ignores ASCII case, and the path keeps the
 * spelling it was typed with. DisplayKeyName does the reverse and uses the long root name, however
 * the key was typed.
 */
#include "tools/vspreg/KeyName.h"

namespace vsp::vspreg {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Whole names must match, so "HKLMX" is not taken for "HKLM".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kMachineNames[] = {"HKLM", "HKEY_LOCAL_MACHINE"};
constexpr std::string_view kOtherRoots[] = {"HKCU",
                                            "HKCR",
                                            "HKU",
                                            "HKCC",
                                            "HKEY_CURRENT_USER",
                                            "HKEY_CLASSES_ROOT",
                                            "HKEY_USERS",
                                            "HKEY_CURRENT_CONFIG",
                                            "HKEY_PERFORMANCE_DATA"};

}  // namespace

bool ParseKeyName(std::string_view text, std::string* path, std::string* error) {
  // Checked first, because such a name has an empty root and would otherwise get the general
  // message at the end.
  if (text.rfind("\\\\", 0) == 0) {
    *error = "Remote registries are not supported.";
    return false;
  }
  const size_t slash = text.find('\\');
  // Without a backslash `slash` is npos, and the whole text becomes the root.
  const std::string_view root = text.substr(0, slash);
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  for (std::string_view machine : kMachineNames) {
    if (!EqualsIgnoringCase(root, machine)) continue;
    // reg.exe accepts one trailing backslash ("HKLM\Software\").
    if (rest.size() > 1 && rest.back() == '\\') rest.remove_suffix(1);
    *path = std::string(rest);
    return true;
  }
  // Roots that exist on Windows but are not kept here get their own message, which repeats the
  // root as typed.
  for (std::string_view other : kOtherRoots) {
    if (EqualsIgnoringCase(root, other)) {
      *error =
          "Only HKEY_LOCAL_MACHINE (HKLM) is kept in this registry, not " + std::string(root) + ".";
      return false;
    }
  }
  *error = "Invalid key name \"" + std::string(text) +
           "\": it must start with HKLM\\ or HKEY_LOCAL_MACHINE\\.";
  return false;
}

std::string DisplayKeyName(std::string_view path) {
  std::string name = "HKEY_LOCAL_MACHINE";
  // The machine key has an empty path and is shown without a trailing backslash.
  if (!path.empty()) {
    name += '\\';
    name += path;
  }
  return name;
}

}  // namespace vsp::vspreg
