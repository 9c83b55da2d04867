/*
 * Reads and edits an ini file as a list of raw lines, so that untouched lines keep their spelling
 * and blanks. GetString loads the file, narrows the search to one section's range, finds the key's
 * line there and trims what follows the '='. WriteString takes the same path while holding the
 * object's mutex and a lock file, then changes or adds a line and hands the joined text to
 * ReplaceFile. Nothing is cached between calls, so each one works on what other processes last
 * wrote.
 */
#include "platform/profile/Profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace vsp::profile {
namespace {

// Profiles are small; anything beyond this is not one and is left alone.
constexpr size_t kMaxFileBytes = 4u << 20;
// '\r' counts as a blank because lines are split at '\n' alone, which leaves it at the end of each
// line of a CRLF file.
constexpr char kBlanks[] = " \t\r";

// The result is a view into the caller's text and lives no longer than it; text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The length 3 is needed: built from the bare literal, the view would stop before the NUL and let
// one through.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A ']' would end the name early on reading: "[Po]rts]" reads back as section "Po".
bool ValidSection(std::string_view section) {
  return !Trim(section).empty() && !HasLineBreak(section) &&
         section.find(']') == std::string_view::npos;
}

// Refuses keys that would read back as something else: "[evil]=x" is a section header, ";k=x" a
// comment, and "a=b=x" the key "a". The first character is checked after trimming, as the readers
// do.
bool ValidKey(std::string_view key) {
  const std::string_view trimmed = Trim(key);
  return !trimmed.empty() && !HasLineBreak(key) && key.find('=') == std::string_view::npos &&
         trimmed.front() != '[' && trimmed.front() != ';';
}

// The file's bytes; empty when it does not exist; nullopt when it cannot be read. A symbolic
// link is not followed (it could lead a program run as root to another file): it is unreadable.
std::optional<std::string> ReadWhole(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check then
  // turns it away.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
  struct stat info {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<size_t>(info.st_size) <= kMaxFileBytes) {
    // Set before the first read, so that an empty regular file gives an empty string and not
    // nullopt.
    bytes.emplace();
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Counted again while reading, because the file may grow after fstat.
      if (n < 0 || bytes->size() + static_cast<size_t>(n) > kMaxFileBytes) {
        bytes.reset();
        break;
      }
      if (n == 0) break;
      bytes->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return bytes;
}

// A profile as lines, with the places of its sections and keys.
struct Lines {
  std::vector<std::string> lines;  // without their '\n'
  bool crlf = false;

  // A final '\n' adds no empty line: "a\n\nb\n" gives "a", "", "b".
  explicit Lines(const std::string& bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      lines.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    // The first line alone decides the ending used for added lines.
    crlf = !lines.empty() && !lines.front().empty() && lines.front().back() == '\r';
  }

  // Text after the first ']' is ignored, so "[ Ports ] x" names "Ports"; a '[' without a ']' is an
  // ordinary line.
  static std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') return std::nullopt;
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return Trim(t.substr(1, close - 1));
  }

  // [first line after the header, end) of the first section named `section`.
  std::optional<std::pair<size_t, size_t>> FindSection(std::string_view section) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::optional<std::string_view> name = SectionName(lines[i]);
      if (!name || !SameName(*name, section)) continue;
      size_t end = i + 1;
      while (end < lines.size() && !SectionName(lines[end])) ++end;
      return std::make_pair(i + 1, end);
    }
    return std::nullopt;
  }

  // The first match in the range wins. A line without '=' is passed over, so "LPT1:" alone is not
  // an entry.
  std::optional<size_t> FindKey(std::pair<size_t, size_t> range, std::string_view key) const {
    for (size_t i = range.first; i < range.second; ++i) {
      const std::string_view line = lines[i];
      const std::string_view t = Trim(line);
      if (t.empty() || t.front() == ';') continue;
      const size_t equals = line.find('=');
      if (equals != std::string_view::npos && SameName(Trim(line.substr(0, equals)), key)) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Lines still carry their '\r', so adding '\n' restores CRLF; a last line that had no '\n' gains
  // one.
  std::string Join() const {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
};

// Locks a separate file because ReplaceFile puts a new inode under the profile's name, and a lock
// on the old one would not stop a writer opening the new. The lock file stays behind, so that
// later writers meet on the same inode.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file) {
    const std::string lockPath = file.string() + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes `bytes` beside `file` and renames it over the file.
bool ReplaceFile(const std::filesystem::path& file, const std::string& bytes) {
  // The temporary file sits in the same folder because rename cannot cross file systems.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, which would shut other users out of the profile.
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; otherwise the loop could spin.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

std::filesystem::path Profile::PathInRoot(const std::filesystem::path& root) {
  return root / "win.ini";
}

Profile::Profile(std::filesystem::path file) : file_(std::move(file)) {}

std::string Profile::GetString(std::string_view section, std::string_view key,
                               std::string_view defaultText) const {
  // Read without a lock: the rename in ReplaceFile means a reader opens either the whole old file
  // or the whole new one.
  const std::optional<std::string> bytes = ReadWhole(file_);
  if (!bytes) return std::string(defaultText);
  const Lines lines(*bytes);
  const auto range = lines.FindSection(Trim(section));
  if (!range) return std::string(defaultText);
  const std::optional<size_t> line = lines.FindKey(*range, Trim(key));
  if (!line) return std::string(defaultText);
  const std::string& text = lines.lines[*line];
  // FindKey matched this line, so it has an '='. "COM1: = 9600 \r" gives "9600".
  return std::string(Trim(std::string_view(text).substr(text.find('=') + 1)));
}

bool Profile::WriteString(std::string_view section, std::string_view key, std::string_view text) {
  // Checked before locking, so a refused entry does not even create the lock file.
  if (!ValidSection(section) || !ValidKey(key) || HasLineBreak(text)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  FileLock lock(file_);
  if (!lock.held()) return false;
  // Read only once the lock is held; bytes read earlier could lack another writer's entry, and
  // writing them back would drop it. A missing file arrives here as empty text and is created
  // below.
  const std::optional<std::string> bytes = ReadWhole(file_);
  if (!bytes) return false;
  Lines lines(*bytes);
  const std::string_view sectionName = Trim(section);
  const std::string_view keyName = Trim(key);
  const std::string cr = lines.crlf ? "\r" : "";
  const std::string entry = std::string(keyName) + "=" + std::string(text) + cr;
  if (const auto range = lines.FindSection(sectionName)) {
    if (const std::optional<size_t> line = lines.FindKey(*range, keyName)) {
      // The whole line is replaced, so the key takes the caller's spelling.
      lines.lines[*line] = entry;
    } else {
      // After the section's last non-blank line.
      size_t at = range->second;
      while (at > range->first && Trim(lines.lines[at - 1]).empty()) --at;
      // With "[Ports]", "a=1", "", "[fonts]" the range is [1, 3); `at` steps from 3 to 2 and the
      // blank line stays before "[fonts]".
      lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    }
  } else {
    lines.lines.push_back("[" + std::string(sectionName) + "]" + cr);
    lines.lines.push_back(entry);
  }
  return ReplaceFile(file_, lines.Join());
}

}  // namespace vsp::profile
