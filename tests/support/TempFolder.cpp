/*
 * Creates a uniquely named directory with mkdtemp on construction and removes the whole tree on
 * destruction.
 */
#include "tests/support/TempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vsp::testing {

TempFolder::TempFolder(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  std::string pattern = ((error ? std::filesystem::path("/tmp") : base) / prefix).string();
  pattern += "-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  path_ = std::filesystem::canonical(pattern, error);
  if (error) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code error;
  // The error_code overload reports a failed removal instead of throwing from the destructor.
  std::filesystem::remove_all(path_, error);
}

}  // namespace vsp::testing
