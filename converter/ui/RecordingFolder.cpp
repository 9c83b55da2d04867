/*
 * Finds the recordings of one folder and maps the radio buttons to a conversion mode.
 * ListRecordings builds each path from the trimmed folder, so trailing slashes never double up in
 * a row's text.
 */
#include "converter/ui/RecordingFolder.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vsp::converter {

namespace fs = std::filesystem;

std::string TrimFolderPath(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

FolderListing ListRecordings(const std::string& folder) {
  FolderListing listing;
  const std::string base = TrimFolderPath(folder);
  // The trimmed root is empty and has to be turned back into "/" to be opened; an empty `folder`
  // therefore lists the root too.
  const fs::path dir = base.empty() ? fs::path("/") : fs::path(base);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 4) continue;  // ".pes" alone is a hidden file without a name
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // A separate error code: an entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code typeError;
    if (ext != ".pes" || !it->is_regular_file(typeError)) continue;
    listing.recordings.emplace_back(base + "/" + name);
  }
  // An error midway also ends the loop, so the partial list is discarded and the caller gets
  // either all recordings or a reason.
  if (ec) {
    listing.recordings.clear();
    listing.error = ec.message();
    return listing;
  }
  // Capitals sort before small letters: "C.PES" comes ahead of "a.pes".
  std::sort(listing.recordings.begin(), listing.recordings.end());
  return listing;
}

ConvertMode ModeOfButtons(bool videoAudio, bool videoOnly, bool audioOnly, ConvertMode previous) {
  if (videoAudio) return ConvertMode::VideoAudio;
  if (videoOnly) return ConvertMode::VideoOnly;
  if (audioOnly) return ConvertMode::AudioOnly;
  return previous;
}

}  // namespace vsp::converter
