// The commands that change the working list from the command line: import, add and set. Each
// checks everything before it changes anything and says per port what it did: added, already
// mapped so (nothing to do), or refused with the reason. Information goes to the console's
// `out`, refusals to its `err`; none of them prints advice meant for the window.
#pragma once

#include "manager/apply/Session.h"
#include "manager/cli/CommandLine.h"
#include "manager/cli/Runner.h"

namespace vsp::manager::cli {

enum class ImportResult {
  Imported,     // every record imported or mapped so already
  SomeRefused,  // --keep-going: the good records were imported, others refused
  Refused,      // nothing imported
};
ImportResult RunImport(const Command& command, MappingSession& session, Console& console);
bool RunAdd(const Command& command, MappingSession& session, Console& console);
bool RunSet(const Command& command, MappingSession& session, Console& console);

}  // namespace vsp::manager::cli
