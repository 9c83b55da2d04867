/*
 * Loads an ini file into memory, lets callers query and change it there, and writes it back whole
 * through a temporary file and a rename. Reads and writes of values act on ini_ alone, so nothing
 * reaches the disk until UpdateFile runs. The number and address writers format their value and go
 * through WriteString. A failed load leaves its reason in loadError_, which UpdateFile does not
 * consult, so a caller has to check loadError() before saving.
 */
#include "manager/model/CfgFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "manager/model/IpText.h"

namespace vsp::manager {
namespace {

// A line feed that already follows a carriage return is left alone, so mixed input comes out
// uniform: "a\nb\r\n" becomes "a\r\nb\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

TCfgFile::TCfgFile(std::filesystem::path file, bool load) : file_(std::move(file)) {
  ini_.SetSpaces(false);
  ini_.SetMultiKey(false);
  if (!load) return;
  std::error_code ec;
  // For a missing file exists returns false with ec clear, which counts as an empty file; ec is
  // set when the check itself failed.
  if (!std::filesystem::exists(file_, ec)) {
    if (ec) loadError_ = ec.message();
    return;
  }
  if (!std::filesystem::is_regular_file(file_, ec)) {
    loadError_ = "not a regular file";
    return;
  }
  const uintmax_t size = std::filesystem::file_size(file_, ec);
  if (ec) {
    loadError_ = ec.message();
    return;
  }
  if (size > kMaxFileBytes) {
    loadError_ = "file too large";
    return;
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    loadError_ = std::strerror(errno);
    return;
  }
  std::string bytes;
  try {
    // The stream buffer throws on a read error whatever the stream's exception mask.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    loadError_ = e.what();
    return;
  }
  if (in.bad()) {
    loadError_ = "read error";
    return;
  }
  if (ini_.LoadData(bytes) < 0) loadError_ = "cannot be parsed";
}

bool TCfgFile::SectionExists(std::string_view section) const {
  // The size is -1 for an unknown section and 0 for one without keys, so an empty section still
  // exists.
  return ini_.GetSectionSize(std::string(section).c_str()) >= 0;
}

std::vector<std::string> TCfgFile::Sections() const {
  CSimpleIniA::TNamesDepend names;
  ini_.GetAllSections(names);
  // The names arrive in SimpleIni's own sort order; LoadOrder puts them back in file order.
  names.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> result;
  for (const CSimpleIniA::Entry& e : names) result.emplace_back(e.pItem);
  return result;
}

std::vector<std::string> TCfgFile::Keys(std::string_view section) const {
  CSimpleIniA::TNamesDepend names;
  ini_.GetAllKeys(std::string(section).c_str(), names);
  names.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> result;
  for (const CSimpleIniA::Entry& e : names) result.emplace_back(e.pItem);
  return result;
}

std::optional<std::string> TCfgFile::ReadString(std::string_view section,
                                                std::string_view key) const {
  const char* value =
      ini_.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
  // A key with an empty value gives an empty string; nullopt means that the section or key is
  // missing.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void TCfgFile::WriteString(std::string_view section, std::string_view key, std::string_view text) {
  ini_.SetValue(std::string(section).c_str(), std::string(key).c_str(), std::string(text).c_str());
}

void TCfgFile::WriteNumber(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TCfgFile::WriteIp(std::string_view section, std::string_view key, uint32_t ip) {
  WriteString(section, key, FormatIp(ip, true));
}

bool TCfgFile::UpdateFile(std::string* error) {
  std::string text;
  if (ini_.Save(text) < 0) {
    *error = "cannot format the file";
    return false;
  }
  text = WithCrLf(text);
  // The temporary file shares the target's folder because rename cannot move a file across file
  // systems.
  const std::filesystem::path folder =
      file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  std::string temp = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // mkostemp has put the real name into temp and made the file accessible to its owner only, so
  // the mode is widened before the rename.
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may accept only part of the data, so each round continues from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  int savedErrno = ok ? 0 : errno;
  // close can report a late write error. An earlier error takes precedence, and savedErrno keeps
  // it from being overwritten by close or unlink.
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(temp.c_str(), file_.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *error = std::strerror(savedErrno != 0 ? savedErrno : EIO);
  }
  return ok;
}

}  // namespace vsp::manager
