// TCfgFile: a memory ini file (the whole file is read when the object is made and written back
// by UpdateFile) with the address and number writers of the mapping export file. Reading and
// checking the values is MappingFile's part.
#pragma once

#include <SimpleIni.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsp::manager {

class TCfgFile {
 public:
  // Files larger than this are refused rather than read into memory.
  static constexpr uintmax_t kMaxFileBytes = 16u << 20;

  // Reads `file`; a missing file reads as empty. With `load` false the file is not read (the
  // object starts empty and UpdateFile replaces the file).
  explicit TCfgFile(std::filesystem::path file, bool load = true);

  // Why the file could not be read; empty when it was read (or is missing).
  const std::string& loadError() const { return loadError_; }

  bool SectionExists(std::string_view section) const;
  std::vector<std::string> Sections() const;
  // The keys of a section, in the order of the file.
  std::vector<std::string> Keys(std::string_view section) const;

  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  void WriteString(std::string_view section, std::string_view key, std::string_view text);

  void WriteNumber(std::string_view section, std::string_view key, int64_t value);

  // FormatIp of the address (empty for 0 and 255.255.255.255).
  void WriteIp(std::string_view section, std::string_view key, uint32_t ip);

  // Writes the whole file (CRLF line ends) by replacing it atomically. False with the reason
  // in `error` when it cannot be written.
  bool UpdateFile(std::string* error);

 private:
  std::filesystem::path file_;
  CSimpleIniA ini_;
  std::string loadError_;
};

}  // namespace vsp::manager
