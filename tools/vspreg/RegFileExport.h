// .reg files in the "Windows Registry Editor Version 5.00" format: UTF-16LE with a byte-order
// mark and CRLF line ends, one [key] section per key, one "name"=data line per value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Hive.h"

namespace vsp::vspreg {

struct ExportedKey {
  std::string path;  // below the machine key
  std::vector<registry::Value> values;
};

// The file's text (UTF-8). Data always goes out byte-exact: strings that would not come back
// the same from "..." form (no single final NUL, line breaks, unpaired surrogates) and numbers
// of the wrong size are written in hex(n) form.
std::string RegFileText(const std::vector<ExportedKey>& keys);

// The text as the file holds it: byte-order mark and UTF-16LE.
std::vector<uint8_t> RegFileBytes(std::string_view text);

// Replaces `file` with `bytes` all at once (a temporary file beside it, renamed over it), so
// that a failure leaves the old file as it was. False with a message on failure.
bool WriteFileReplacing(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                        std::string* error);

}  // namespace vsp::vspreg
