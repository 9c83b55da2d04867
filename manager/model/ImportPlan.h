// What adding checked port records to the working list would do, decided before anything is
// added: each record is added, is already mapped exactly so (nothing to do), or is refused for
// a conflict, worded for the user. The command line's import, add and set use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "manager/model/DsList.h"
#include "manager/model/MappingFile.h"

namespace vsp::manager {

struct ImportStep {
  enum class Kind { Add, AlreadyMapped, Refused };
  Kind kind = Kind::Refused;
  FileRecord entry;  // its COM number chosen when the record gave none
  std::string text;  // what happens, without the section: "10.0.0.5:950/966 -> COM6: added"
};

// "10.0.0.5:950/966": address, data port and command port.
std::string ServerPortText(const _COMINFO& port);

// Checks the records in order against the working list and against the records before them;
// `ignorePort` (an index into `list.ports`) is left out of the comparison, for a port being
// changed. A COM number counts as taken when a port of the list has it, or when the system
// uses it for anything but a loaded port (whose number is free again once a removal of it is
// applied). A record without a COM number gets the lowest one that is not taken.
std::vector<ImportStep> PlanImport(TDsList& list, const std::vector<FileRecord>& records,
                                   std::optional<size_t> ignorePort = std::nullopt);

// The options the mapping file carries differ (what the list's Mode and the file show).
bool FileOptionsDiffer(const _COMINFO& a, const _COMINFO& b);

}  // namespace vsp::manager
