/*
 * Creates files under names that are still free and can fill one in a single call. CreateNewFile
 * hands the open stream to its caller; WriteNewFile builds on it to store a whole buffer and
 * deletes what a failed write leaves behind. Both give the reason for a failure through errno.
 */
#include "testbed/core/NewFile.h"

#include <cerrno>
#include <system_error>

namespace vsp::testbed {

namespace fs = std::filesystem;

namespace {
constexpr int kMaxTries = 1000;
}

UniqueFile CreateNewFile(const fs::path& folder, const std::string& stem, const std::string& ext,
                         fs::path* created) {
  if (!IsPlainFileName(stem + ext)) {
    errno = EINVAL;
    return nullptr;
  }
  for (int n = 1; n <= kMaxTries; ++n) {
    const fs::path path = folder / (n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext);
    // "x": never open a file that exists.
    UniqueFile file(std::fopen(path.c_str(), "wbx"));
    if (file) {
      if (created) *created = path;
      return file;
    }
    // Only a taken name is worth another try; other errors would not go away with the next number.
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

bool WriteNewFile(const fs::path& folder, const std::string& stem, const std::string& ext,
                  std::span<const uint8_t> bytes, fs::path* created) {
  fs::path path;
  UniqueFile file = CreateNewFile(folder, stem, ext, &path);
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  int error = ok ? 0 : errno;
  // Buffered bytes may fail to reach the file until it is closed, so this result counts too.
  // release() keeps the deleter from closing the stream twice.
  if (std::fclose(file.release()) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    // Removing the file can change errno, so the first error is put back.
    errno = error != 0 ? error : EIO;
    return false;
  }
  if (created) *created = path;
  return true;
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace vsp::testbed
