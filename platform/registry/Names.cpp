/*
 * Checks, folds and splits names held as UTF-8. SplitKeyPath puts each component through
 * IsValidKeyName, which shares IsValidName with the value names. Length is counted in UTF-16
 * units, so a character past U+FFFF counts twice towards kMaxNameLength.
 */
#include "platform/registry/Names.h"

#include "platform/registry/Utf.h"

namespace vsp::registry::detail {
namespace {

bool IsValidName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  size_t length = 0;
  return IsValidUtf8(name, &length) && length <= kMaxNameLength;
}

}  // namespace

bool IsValidKeyName(std::string_view name) {
  return !name.empty() && name.find('\\') == std::string_view::npos && IsValidName(name);
}

bool IsValidValueName(std::string_view name) {
  return IsValidName(name);
}

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

Status SplitKeyPath(std::string_view path, std::vector<std::string_view>* components) {
  components->clear();
  if (path.empty()) return Status::Ok;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // For "A\" the second pass starts at 2, the size of the path, where substr still gives an
    // empty part, so a trailing backslash fails here.
    if (!IsValidKeyName(part)) return Status::InvalidName;
    components->push_back(part);
    if (end == std::string_view::npos) return Status::Ok;
    start = end + 1;
  }
}

}  // namespace vsp::registry::detail
