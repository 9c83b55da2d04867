/*
 * Builds a file under a temporary name, appending in order while earlier fields can be overwritten
 * in place, then either renames it into place or deletes it. Create must succeed before any write.
 * The first write error sets a flag that makes later writes return false and makes Commit delete
 * the file, so a caller may ignore single results and check once at the end.
 */
#include "converter/avi/AviOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vsp::converter {

AviOutput::~AviOutput() {
  Discard();
}

bool AviOutput::Create(const std::string& finalName) {
  Discard();
  finalName_ = finalName;
  // A unique temporary name in the same folder; created with the usual permissions (0666 less
  // the umask), like the file it becomes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName_ =
        finalName + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".part";
    fd_ = open(tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another attempt; other errors end the loop with errno
    // left for the caller.
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    tempName_.clear();
    return false;
  }
  failed_ = false;
  position_ = 0;
  return true;
}

bool AviOutput::Append(const iovec* parts, int count) {
  if (fd_ < 0 || failed_) return false;
  // Gathered write, resumed after a partial write.
  iovec local[8];
  // The caller's array is const and resuming edits the entries, hence the fixed local copy; more
  // than 8 parts counts as a failed write.
  if (count > 8) return failed_ = true, false;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    local[i] = parts[i];
    total += parts[i].iov_len;
  }
  iovec* v = local;
  int n = count;
  size_t left = total;
  while (left > 0) {
    const ssize_t wrote = writev(fd_, v, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    if (wrote == 0) {
      failed_ = true;
      return false;
    }
    left -= size_t(wrote);
    size_t skip = size_t(wrote);
    // Steps over fully written buffers, then trims the one cut short. With parts of 8 and 100
    // bytes and 50 written, skip drops to 42 and the second part keeps 58.
    while (n > 0 && skip >= v->iov_len) {
      skip -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + skip;
      v->iov_len -= skip;
    }
  }
  position_ += int64_t(total);
  return true;
}

bool AviOutput::Append(const void* data, size_t size) {
  iovec part{const_cast<void*>(data), size};
  return Append(&part, 1);
}

bool AviOutput::Patch(int64_t pos, uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                            uint8_t(value >> 24)};
  return PatchBytes(pos, bytes, 4);
}

bool AviOutput::PatchBytes(int64_t pos, const void* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // pwrite leaves the descriptor's offset alone, so the next Append still lands at the end and
    // position_ stays valid.
    const ssize_t wrote = pwrite(fd_, p, size, pos);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failed_ = true;
      return false;
    }
    p += wrote;
    pos += wrote;
    size -= size_t(wrote);
  }
  return true;
}

bool AviOutput::Commit(int* error) {
  *error = 0;
  if (fd_ < 0) return false;
  const bool wroteAll = !failed_;
  // close can report a late write error, so its result is checked before the rename replaces an
  // earlier file.
  const int closed = close(fd_);
  fd_ = -1;
  if (!wroteAll || closed != 0) {
    unlink(tempName_.c_str());
    tempName_.clear();
    return false;
  }
  if (std::rename(tempName_.c_str(), finalName_.c_str()) != 0) {
    *error = errno;
    unlink(tempName_.c_str());
    tempName_.clear();
    return false;
  }
  tempName_.clear();
  return true;
}

void AviOutput::Discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!tempName_.empty()) {
    unlink(tempName_.c_str());
    tempName_.clear();
  }
}

}  // namespace vsp::converter
