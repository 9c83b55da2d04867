// One converter window per user: a lock file in the user's runtime folder, held (flock) for as
// long as the program runs. The system drops the lock when the program ends, however it ends.
#pragma once

#include <filesystem>
#include <string>

namespace vsp::converter {

// The user's runtime folder: $XDG_RUNTIME_DIR when it names a folder, else a private folder
// "ombconv-<uid>" in the temporary folder, created with mode 0700 and refused when another user
// owns it or others may write to it. Empty with *error set when there is none.
std::filesystem::path RuntimeFolder(std::string* error);

// The lock file's name in the runtime folder.
inline constexpr const char* kInstanceLockName = "ombconv.lock";

class SingleInstanceLock {
 public:
  enum class Result {
    Acquired,        // this program is the only window
    AlreadyRunning,  // another program holds the lock
    Failed,          // the lock file cannot be created or locked (Error() says why)
  };

  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Opens (creating it when needed) and locks `file` without waiting. The descriptor is not
  // inherited by programs started later, so a player opened from the window cannot keep it.
  Result Acquire(const std::filesystem::path& file);
  void Release();
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace vsp::converter
