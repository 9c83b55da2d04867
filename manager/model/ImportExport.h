// Export of the working list to a settings file and import of such a file into it.
//
// The window's import checks the whole file first (MappingFile): a file with any section or
// value it cannot take adds nothing and shows "File format error." with each problem named.
// A port section without "COMNO" gets the first free COM number, as a newly added port would.
// The ports of a good file are added even when they conflict, with the window's warnings.
#pragma once

#include <filesystem>
#include <vector>

#include "manager/model/DsList.h"
#include "manager/model/Messages.h"

namespace vsp::manager {

struct ImportOutcome {
  bool fileRead = false;  // the file was read and has a "Parameters" section
  int added = 0;          // ports appended to the working list
  bool addressConflict = false;
  std::vector<int> conflictComNumbers;  // COM numbers taken already, increasing

  bool clean() const { return fileRead && !addressConflict && conflictComNumbers.empty(); }
};

// Adds the file's ports to `list.ports` (marked added) and shows the messages the window shows.
ImportOutcome ImportPorts(TDsList& list, const std::filesystem::path& file, MessageSink& messages);

// Writes the working list to `file`, replacing it. An empty list writes nothing and shows
// nothing (true). False when the file cannot be written (an error is shown).
bool ExportPorts(const TDsList& list, const std::filesystem::path& file, MessageSink& messages);

}  // namespace vsp::manager
