/*
 * Answers where a program's file lies, either from the kernel's link to the running executable or
 * by trying the folders of PATH in order. A failed lookup shows in the return value (an empty path
 * or nullopt), since the filesystem calls take an error_code.
 */
#include "platform/process/ProgramPaths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vsp::process {

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path();
}

std::optional<std::filesystem::path> FindSystemProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr && *env != 0
                               ? env
                               : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // For "/a:/b" (size 5) `start` goes 0, 3, 6, and 6 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace vsp::process
