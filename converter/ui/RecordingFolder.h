// The converter window's file search and the names it derives from a row.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "converter/job/ConvertFile.h"

namespace vsp::converter {

// The chosen folder without its trailing "/" characters ("/" itself becomes "").
std::string TrimFolderPath(std::string folder);

struct FolderListing {
  std::vector<std::filesystem::path> recordings;  // full paths, sorted by name
  std::string error;                              // why the folder could not be read
};

// The files matching "*.pes" (extension in any case) directly in `folder`, not in its
// sub-folders; folders and other non-regular entries are left out. Each path is the trimmed
// folder, "/", and the file name, so the root folder gives "/name.pes".
FolderListing ListRecordings(const std::string& folder);

// The conversion mode of the three radio buttons, read in order; the first checked one
// decides, and with none checked `previous` stays.
ConvertMode ModeOfButtons(bool videoAudio, bool videoOnly, bool audioOnly, ConvertMode previous);

}  // namespace vsp::converter
