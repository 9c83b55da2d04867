// The Windows profile of a root directory ("win.ini"): sections of "key=value" lines, names
// compared case-insensitively, read and written one entry at a time like GetProfileString and
// WriteProfileString.
//
// Every write reads the file again, changes the one line of the entry (or adds it at the end of
// its section) and replaces the file atomically (temporary file and rename) under an advisory
// lock, so that several processes may write at once without losing each other's entries. All
// other lines stay as they were. A file that cannot be read is never replaced.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vsp::profile {

class Profile {
 public:
  // The profile file inside a root directory.
  static std::filesystem::path PathInRoot(const std::filesystem::path& root);

  explicit Profile(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // The entry's text with blanks trimmed at both ends; `defaultText` when the file, the section
  // or the key is missing or the file cannot be read.
  std::string GetString(std::string_view section, std::string_view key,
                        std::string_view defaultText) const;

  // Sets the entry, creating the file and the section when missing. False when a name or the
  // text cannot be stored in a profile line (line breaks, '=' or ']' in names, empty names), or
  // the file cannot be read or written; nothing is changed then.
  bool WriteString(std::string_view section, std::string_view key, std::string_view text);

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;  // one writer of this object at a time; the file lock covers processes
};

}  // namespace vsp::profile
