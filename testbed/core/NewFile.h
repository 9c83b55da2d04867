// Creating a file that replaces nothing: snapshots and saved frames are named after the time
// in seconds, and a name already taken gets "_2", "_3", ... before its extension.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace vsp::testbed {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Creates "<folder>/<stem><ext>" or the first free "<folder>/<stem>_<n><ext>" for writing in
// binary mode. Null (errno kept) when the folder cannot take it; `created` gets the path.
UniqueFile CreateNewFile(const std::filesystem::path& folder, const std::string& stem,
                         const std::string& ext, std::filesystem::path* created);

// Writes `bytes` to a new file as above; an incomplete file is removed. False (errno kept) on
// failure.
bool WriteNewFile(const std::filesystem::path& folder, const std::string& stem,
                  const std::string& ext, std::span<const uint8_t> bytes,
                  std::filesystem::path* created);

// True when `name` can be used as a file name in a folder: not empty, no '/', no NUL, not "."
// or "..".
bool IsPlainFileName(const std::string& name);

}  // namespace vsp::testbed
