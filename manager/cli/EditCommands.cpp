/*
 * Carries out import, add and set on the session's working list. Each builds records, has
 * PlanImport compare them with the list, and acts on the steps that come back. import and add
 * append the accepted records through CarryOut, while set writes the accepted record over the
 * existing port. The list stays untouched until the plan has been judged, and each change is
 * followed by SetUnchanged(false) on the session.
 */
#include "manager/cli/EditCommands.h"

#include <set>

#include "manager/model/ImportPlan.h"
#include "manager/model/MappingFile.h"

namespace vsp::manager::cli {
namespace {

// Records from add carry no section name, so their text stays as it is.
std::string Prefixed(const std::string& section, const std::string& text) {
  return section.empty() ? text : "[" + section + "] " + text;
}

// Appends the ports the plan adds and says what became of each record.
void CarryOut(const std::vector<ImportStep>& steps, const std::string& prefix,
              MappingSession& session, Console& console) {
  // Only Add steps change the list. A refused step is reported and skipped, which lets the good
  // records of the same plan through.
  for (const ImportStep& step : steps) {
    const std::string text = prefix + Prefixed(step.entry.section, step.text) + "\n";
    if (step.kind == ImportStep::Kind::Refused) {
      console.err << text;
      continue;
    }
    console.out << text << std::flush;  // before what a later setup program prints
    if (step.kind == ImportStep::Kind::Add) {
      session.list().AddImportedPort(step.entry.record);
      session.SetUnchanged(false);
    }
  }
}

// A record that is mapped already counts as accepted, and so does an empty plan.
bool AllAccepted(const std::vector<ImportStep>& steps) {
  for (const ImportStep& step : steps) {
    if (step.kind == ImportStep::Kind::Refused) return false;
  }
  return true;
}

// The settings of the command line on `record`; false (with the reason on `err`) when the
// family's COM count refuses one (the command line checked the rest).
bool ApplySettings(const Command& command, TDsList& list, _COMINFO* record, bool* comGiven,
                   Console& console) {
  // A refusal midway leaves the earlier settings on `record`, so callers pass a copy and not a
  // port in the list.
  for (const auto& [key, value] : command.settings) {
    if (const auto refused = SetPortKey(record, key, value, list.MaxComCount())) {
      console.err << key << "=" << value << ": " << *refused << "\n";
      return false;
    }
    // Tells the plan that the COM number was asked for and is not just the default record's.
    if (key == "COMNO") *comGiven = true;
  }
  return true;
}

}  // namespace

ImportResult RunImport(const Command& command, MappingSession& session, Console& console) {
  const std::string file = command.file.string();
  const TCfgFile cfg(command.file);
  const MappingFileContents contents = ReadMappingFile(cfg, session.list().MaxComCount());
  for (const FileProblem& problem : contents.fileProblems) {
    console.err << ProblemText(command.file, problem) << "\n";
  }
  // Problems of the file as a whole stop the import even with --keep-going; that option only
  // forgives bad sections and refused steps.
  if (!contents.fileProblems.empty()) {
    console.err << file << ": nothing imported\n";
    return ImportResult::Refused;
  }
  for (const FileProblem& problem : contents.sectionProblems) {
    console.err << ProblemText(command.file, problem) << "\n";
  }
  // Planned even when sections were bad, so that one run reports the conflicts among the remaining
  // records too.
  const std::vector<ImportStep> steps = PlanImport(session.list(), contents.records);
  const bool clean = contents.sectionProblems.empty() && AllAccepted(steps);
  if (!clean && !command.keepGoing) {
    for (const ImportStep& step : steps) {
      if (step.kind == ImportStep::Kind::Refused) {
        console.err << file << ": " << Prefixed(step.entry.section, step.text) << "\n";
      }
    }
    console.err << file << ": nothing imported (--keep-going imports the good records)\n";
    return ImportResult::Refused;
  }
  CarryOut(steps, file + ": ", session, console);
  int added = 0;
  int already = 0;
  for (const ImportStep& step : steps) {
    // The comparison adds 1 or 0.
    added += step.kind == ImportStep::Kind::Add;
    already += step.kind == ImportStep::Kind::AlreadyMapped;
  }
  std::set<std::string> badSections;  // a section with two bad keys is one refused record
  for (const FileProblem& problem : contents.sectionProblems) badSections.insert(problem.section);
  // Bad sections never became steps, so they are added to the steps that were neither added nor
  // already mapped. With 2 bad sections and 5 steps, 3 added and 1 already mapped, that is 2 + 5 -
  // 3 - 1 = 3.
  const size_t refused = badSections.size() + steps.size() - added - already;
  (clean ? console.out : console.err)
      << file << ": " << added << " imported, " << already << " already mapped"
      << (clean ? std::string() : ", " + std::to_string(refused) + " refused") << "\n";
  return clean ? ImportResult::Imported : ImportResult::SomeRefused;
}

bool RunAdd(const Command& command, MappingSession& session, Console& console) {
  TDsList& list = session.list();
  FileRecord entry;
  entry.record = NewPortDefaults();
  entry.record.added = 1;
  if (!ApplySettings(command, list, &entry.record, &entry.comGiven, console)) return false;
  const std::vector<ImportStep> steps = PlanImport(list, {entry});
  CarryOut(steps, "", session, console);
  return AllAccepted(steps);
}

bool RunSet(const Command& command, MappingSession& session, Console& console) {
  TDsList& list = session.list();
  const int comNumber = command.comNumbers.front();
  size_t row = 0;
  // comIndex counts from 0, so COM5 is the port with comIndex 4.
  while (row < list.rows.size() && list.ports[list.rows[row].portIndex].comIndex + 1 != comNumber) {
    ++row;
  }
  if (row == list.rows.size()) {
    console.err << "COM" << comNumber << " is not in the list.\n";
    return false;
  }
  const size_t index = list.rows[row].portIndex;
  // A copy, because the comparison below needs the old values beside the new ones.
  const _COMINFO before = list.ports[index];
  FileRecord entry;
  entry.record = before;
  // The port keeps its present COM number unless a COMNO setting replaces it.
  entry.comGiven = true;
  if (!ApplySettings(command, list, &entry.record, &entry.comGiven, console)) return false;
  const std::string was = "COM" + std::to_string(comNumber) + " (" + ServerPortText(before) + ")";
  // Settled before planning, so a set that repeats the present values marks nothing as modified
  // and still succeeds.
  if (SameMapping(before, entry.record) && !FileOptionsDiffer(before, entry.record)) {
    console.out << was << ": nothing to change\n";
    return true;
  }
  // The old mapping is still in the list at this point, so the plan is given the index of the port
  // being changed.
  const std::vector<ImportStep> steps = PlanImport(list, {entry}, index);
  // Any other kind fails here, including AlreadyMapped, which import and add accept.
  if (steps.front().kind != ImportStep::Kind::Add) {
    console.err << steps.front().text << "\n";
    return false;
  }
  // A copy of the port with the new values: flags and hardware ID are the port's own.
  list.ports[index] = steps.front().entry.record;
  const _COMINFO& port = list.ports[index];
  list.MarkModified(index, row);
  // The change may have moved the port to another COM number, so the marks are cleared and set
  // again from the updated list.
  list.ClearAssigned();
  list.MarkAssigned();
  session.SetUnchanged(false);
  console.out << was << ": changed; now " << ServerPortText(port) << " -> COM" << port.comIndex + 1
              << "\n";
  return true;
}

}  // namespace vsp::manager::cli
