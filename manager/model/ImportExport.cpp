/*
 * Moves port records between an ini-style settings file and the working list, reporting the
 * outcome through the message sink. Import has the whole file checked into records first, then
 * gives a number to each record without one and appends the records one by one, gathering
 * conflicts for a summary at the end. Export walks the list in order and renders each port as a
 * numbered section under a header that carries the count, which import later checks the sections
 * against.
 */
#include "manager/model/ImportExport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "manager/model/CfgFile.h"
#include "manager/model/MappingFile.h"
#include "manager/model/StringTable.h"

namespace vsp::manager {
namespace {

constexpr char kParameters[] = "Parameters";

// The number is written without leading zeros because the reader refuses a section such as
// "Port01".
std::string PortSection(int index) {
  return "Port" + std::to_string(index);
}

}  // namespace

ImportOutcome ImportPorts(TDsList& list, const std::filesystem::path& file, MessageSink& messages) {
  ImportOutcome outcome;
  const TCfgFile cfg(file);
  if (!cfg.loadError().empty()) {
    messages.Show(MessageKind::Error, file.string() + ": " + cfg.loadError());
    return outcome;
  }
  // ReadMappingFile tests for this section too; testing here first shows the bare format error
  // without a problem list.
  if (!cfg.SectionExists(kParameters)) {
    messages.Show(MessageKind::Error, LoadStr(kStrFileFormatError));
    return outcome;
  }
  // Every record is checked before any is added; a file with a bad record adds nothing, and
  // the box names each problem under the format error.
  const MappingFileContents contents = ReadMappingFile(cfg, list.MaxComCount());
  // At most one of the two lists has entries, since ReadMappingFile returns before looking at port
  // sections once it has a file problem.
  if (!contents.fileProblems.empty() || !contents.sectionProblems.empty()) {
    std::string text = LoadStr(kStrFileFormatError);
    for (const auto* problems : {&contents.fileProblems, &contents.sectionProblems}) {
      for (const FileProblem& problem : *problems) text += "\n" + ProblemText(file, problem);
    }
    messages.Show(MessageKind::Error, text);
    return outcome;
  }
  outcome.fileRead = true;
  // One bit per COM index: index 9 is bit 1 of byte 1. A number that conflicts twice sets the same
  // bit, so the summary names it once.
  std::array<uint8_t, kComTableSize / 8> conflicts{};

  for (const FileRecord& entry : contents.records) {
    _COMINFO record = entry.record;
    if (!entry.comGiven) {
      // Refreshing wipes the assigned marks, so MarkAssigned has to follow. Both run again for
      // each such record, so that numbers taken by records appended earlier in this loop are
      // skipped.
      list.RefreshComTable();
      list.MarkAssigned();
      record.comIndex = static_cast<uint16_t>(list.FirstFreeCom());
    }
    const uint16_t dataPort = PortFromField(record.dataPort);
    const uint16_t commandPort = PortFromField(record.commandPort);

    // The result names only one conflict (a taken COM number wins), so the address is looked
    // up here as well: a port imported twice must show both warnings.
    if (list.FindServerPort(record.ip, dataPort, commandPort)) outcome.addressConflict = true;
    // The address lookup above has to come before this append, or the record would match itself.
    const int result = list.AddImportedPort(record);
    ++outcome.added;
    if (result == 1) outcome.addressConflict = true;
    if (result == 3) {
      const int index = record.comIndex;
      conflicts[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
      char text[64];
      // Shows the zero-based index and only the mask byte it falls in: a conflict on index 9 after
      // one on index 8 prints 0x3.
      std::snprintf(text, sizeof text, "com = %d, dup_commask=0x%x", index,
                    static_cast<unsigned>(conflicts[index / 8]));
      messages.Show(MessageKind::Error, text);
    }
  }

  for (size_t index = 0; index < kComTableSize; ++index) {
    if ((conflicts[index / 8] >> (index % 8)) & 1) {
      outcome.conflictComNumbers.push_back(static_cast<int>(index) + 1);
    }
  }
  if (outcome.addressConflict) messages.Show(MessageKind::Warning, LoadStr(kStrAddressTakenAbort));
  if (!outcome.conflictComNumbers.empty()) {
    std::string text = LoadStr(kStrComConflicts) + "\n";
    for (const int n : outcome.conflictComNumbers) text += "COM" + std::to_string(n) + "\n";
    messages.Show(MessageKind::Warning, text);
  }
  if (outcome.clean()) messages.Show(MessageKind::Information, LoadStr(kStrImportOk));
  return outcome;
}

bool ExportPorts(const TDsList& list, const std::filesystem::path& file, MessageSink& messages) {
  if (list.ports.empty()) return true;
  TCfgFile cfg(file, false);
  cfg.WriteNumber(kParameters, "Total_Ports", static_cast<int64_t>(list.ports.size()));
  cfg.WriteNumber(kParameters, "SessionRecovery", 1);
  // Sections count from 1 without gaps, whatever the COM numbers are, because import expects
  // exactly Port1 to Port<Total_Ports>.
  int index = 1;
  for (const _COMINFO& port : list.ports) {
    const std::string section = PortSection(index++);
    cfg.WriteIp(section, "IP", port.ip);
    cfg.WriteNumber(section, "DataPort", PortFromField(port.dataPort));
    cfg.WriteNumber(section, "CommandPort", PortFromField(port.commandPort));
    // The file holds the number the user sees: index 4 is written as 5, and SetPortKey takes the
    // one off again.
    cfg.WriteNumber(section, "COMNO", port.comIndex + 1);
    cfg.WriteNumber(section, "TransmissionMode", port.txMode);
    cfg.WriteNumber(section, "FIFO", port.fifo);
    cfg.WriteNumber(section, "FastFlush", port.fastFlush);
    cfg.WriteNumber(section, "NetworkTimeout", port.netTimeout);
    cfg.WriteNumber(section, "ReturnError", port.returnError);
    cfg.WriteNumber(section, "Reconnection", port.sessionRecovery);
  }
  std::string error;
  if (!cfg.UpdateFile(&error)) {
    messages.Show(MessageKind::Error, file.string() + ": " + error);
    return false;
  }
  messages.Show(MessageKind::Information, LoadStr(kStrExportOk));
  return true;
}

}  // namespace vsp::manager
