// A fresh temporary folder for a test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vsp::testing {

class TempFolder {
 public:
  // Makes $TMPDIR/<prefix>-XXXXXX (/tmp without TMPDIR); stops the process, saying why, when
  // it cannot: no test can run without it.
  explicit TempFolder(std::string_view prefix = "vsp-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, without symbolic links in it.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vsp::testing
