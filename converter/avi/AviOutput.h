// The output file of one AVI track.
//
// The file is built under a temporary name beside its final name and renamed over it only when
// it is complete, so a conversion that fails half way leaves neither a broken AVI nor a lost
// earlier one. Writes go straight to the descriptor: a chunk is one gathered write of its header,
// its payload from the packet buffer and its pad byte. A failed write is remembered; the file
// is then removed instead of being renamed.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace vsp::converter {

class AviOutput {
 public:
  AviOutput() = default;
  ~AviOutput();  // discards an unfinished file
  AviOutput(const AviOutput&) = delete;
  AviOutput& operator=(const AviOutput&) = delete;

  // Creates the temporary file for `finalName`; false (errno set) when it cannot be created.
  bool Create(const std::string& finalName);
  bool IsOpen() const { return fd_ >= 0; }
  bool Failed() const { return failed_; }
  int64_t Position() const { return position_; }

  // Appends the buffers at the end of the file.
  bool Append(const iovec* parts, int count);
  bool Append(const void* data, size_t size);
  // Overwrites a little-endian 32-bit value at `pos` (before the end).
  bool Patch(int64_t pos, uint32_t value);
  // Overwrites `size` bytes at `pos` (before the end).
  bool PatchBytes(int64_t pos, const void* data, size_t size);

  // Closes the file and renames it to its final name. False when a write failed earlier,
  // when closing fails (error 0) or when the rename fails (error = errno); the temporary file
  // is removed then.
  bool Commit(int* error);
  // Closes and removes the temporary file.
  void Discard();

 private:
  int fd_ = -1;
  bool failed_ = false;
  int64_t position_ = 0;
  std::string finalName_;
  std::string tempName_;
};

}  // namespace vsp::converter
