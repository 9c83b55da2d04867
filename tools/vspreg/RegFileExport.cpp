/*
 * Turns a list of keys and their values into .reg text, encodes that text for the file, and puts
 * the file in place. RegFileText builds UTF-8 through ValueLine, which picks the readable form of
 * a value only if it gives back the same bytes, and hex otherwise. RegFileBytes then makes the
 * UTF-16LE form, and WriteFileReplacing stores it through a temporary file and a rename.
 */
#include "tools/vspreg/RegFileExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/vspreg/KeyName.h"

namespace vsp::vspreg {

using registry::ValueType;

namespace {

constexpr size_t kMaxLine = 80;

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Backslash and quote have a meaning inside the quotes, so a\b is written as a\\b.
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// True when `data` is exactly what SzData makes of its text and the text fits on one line.
bool IsPlainString(std::span<const uint8_t> data, std::string* text) {
  *text = registry::SzText(data);
  // Encoding the text again shows whether anything was lost: "COM5" stored without its final NUL
  // differs here and goes out as hex(1).
  return text->find_first_of("\r\n") == std::string::npos &&
         registry::SzData(*text) == std::vector<uint8_t>(data.begin(), data.end());
}

// "hex:01,02,..." or "hex(7):...", continued on further lines ("\" then two spaces) so that no
// line passes 80 characters.
void AppendHex(std::string_view prefix, std::span<const uint8_t> data, size_t column,
               std::string* line) {
  static const char kDigits[] = "0123456789abcdef";
  line->append(prefix);
  column += prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    const bool last = i + 1 == data.size();
    // Room is needed for two digits, the comma unless this is the last byte, and the "\" of a
    // possible break. After "@=hex:" the column is 6, so 24 bytes bring it to 78; the next would
    // need 82, and the line ends with "\" at 79 characters.
    if (column + (last ? 2 : 3) + 1 > kMaxLine) {
      line->append("\\\r\n  ");
      column = 2;
    }
    line->push_back(kDigits[data[i] >> 4]);
    line->push_back(kDigits[data[i] & 0xF]);
    column += 2;
    if (!last) {
      line->push_back(',');
      ++column;
    }
  }
}

std::string ValueLine(const registry::Value& value) {
  std::string line = value.name.empty() ? "@" : Quoted(value.name);
  line += '=';
  const size_t column = line.size();
  std::string text;
  const auto type = static_cast<uint32_t>(value.type);
  if (value.type == ValueType::Sz && IsPlainString(value.data, &text)) {
    line += Quoted(text);
  } else if (value.type == ValueType::Dword && value.data.size() == 4) {
    char dword[20];
    // The top byte is widened first because a uint8_t promotes to int, where shifting 0x80 or more
    // by 24 reaches the sign bit.
    const uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                       (uint32_t{value.data[3]} << 24);
    std::snprintf(dword, sizeof dword, "dword:%08" PRIx32, n);
    line += dword;
  } else if (value.type == ValueType::Binary) {
    AppendHex("hex:", value.data, column, &line);
  } else {
    char prefix[24];
    // The type number is in hex, so REG_QWORD (11) gives "hex(b):". Strings that are not plain and
    // REG_DWORDs of the wrong size come here too.
    std::snprintf(prefix, sizeof prefix, "hex(%" PRIx32 "):", type);
    AppendHex(prefix, value.data, column, &line);
  }
  line += "\r\n";
  return line;
}

}  // namespace

std::string RegFileText(const std::vector<ExportedKey>& keys) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const ExportedKey& key : keys) {
    text += "[" + DisplayKeyName(key.path) + "]\r\n";
    for (const registry::Value& value : key.values) text += ValueLine(value);
    text += "\r\n";
  }
  return text;
}

std::vector<uint8_t> RegFileBytes(std::string_view text) {
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  for (char16_t unit : registry::Utf8ToUtf16(text)) {
    // Low byte first, matching the FF FE mark: 'A' becomes 41 00.
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

bool WriteFileReplacing(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                        std::string* error) {
  const auto fail = [&](const std::string& what) {
    *error = "Cannot write " + file.string() + ": " + what;
    return false;
  };
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return fail("it is a directory.");
  // The temporary file lies in the same directory, since rename cannot cross file systems.
  std::string temporary = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(std::strerror(errno));
  // umask can only be read by setting it, so it is set and put straight back. mkstemp creates the
  // file for its owner alone; with a mask of 022 the next step makes it 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  // write may take only part of the data, so the loop goes on from `done`; an interrupted call is
  // repeated.
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes it the real file.
  ok = ok && ::fsync(fd) == 0;
  // Kept because close may overwrite errno.
  const int savedErrno = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
  // If `ok` still holds, it was rename that failed and errno is its own. The text is fetched
  // before unlink can change errno.
  const std::string reason = std::strerror(ok ? errno : savedErrno);
  ::unlink(temporary.c_str());
  return fail(reason);
}

}  // namespace vsp::vspreg
