// Export of the working list to a settings file and import of such a file into it.
//
// Import reads every port section up to "Total_Ports". A section whose address, data port or
// command port is missing or 0 is skipped; so is one whose port number lies outside 1..65535.
// A present key whose text is not a decimal number reads as that key's default. A "COMNO" that
// is missing, 0 or above the family's COM count gets the first free COM number, as a newly
// added port would, so an imported port never lies outside the COM table.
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
