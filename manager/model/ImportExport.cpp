#include "manager/model/ImportExport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "manager/model/CfgFile.h"
#include "manager/model/StringTable.h"

namespace vsp::manager {
namespace {

constexpr char kParameters[] = "Parameters";

std::string PortSection(int index) {
  return "Port" + std::to_string(index);
}

// The numbers n of the sections named "Port<n>" (any case), increasing. Reading only these
// gives what reading every section up to "Total_Ports" gives (a missing section is a port
// without address, which is skipped), without walking through a count that a damaged file
// may put in the billions.
std::vector<int> PortSectionNumbers(const TCfgFile& file) {
  std::vector<int> numbers;
  for (const std::string& name : file.Sections()) {
    if (name.size() <= 4 || name.size() > 14) continue;
    if ((name[0] | 0x20) != 'p' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'r' ||
        (name[3] | 0x20) != 't') {
      continue;
    }
    long long n = 0;
    bool digits = true;
    for (size_t i = 4; i < name.size() && digits; ++i) {
      digits = name[i] >= '0' && name[i] <= '9';
      n = n * 10 + (name[i] - '0');
    }
    // "Port01" is not the section of port 1.
    if (digits && name[4] != '0' && n <= INT32_MAX) numbers.push_back(static_cast<int>(n));
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

bool ValidPort(int32_t port) {
  return port >= 1 && port <= 65535;
}

}  // namespace

ImportOutcome ImportPorts(TDsList& list, const std::filesystem::path& file, MessageSink& messages) {
  ImportOutcome outcome;
  const TCfgFile cfg(file);
  if (!cfg.loadError().empty()) {
    messages.Show(MessageKind::Error, file.string() + ": " + cfg.loadError());
    return outcome;
  }
  if (!cfg.SectionExists(kParameters)) {
    messages.Show(MessageKind::Error, LoadStr(201));
    return outcome;
  }
  outcome.fileRead = true;
  const int total = cfg.ReadNumber(kParameters, "Total_Ports", 0);
  std::array<uint8_t, kComTableSize / 8> conflicts{};

  for (const int i : PortSectionNumbers(cfg)) {
    if (i > total) break;
    const std::string section = PortSection(i);
    _COMINFO record;
    record.ip = cfg.ReadIp(section, "IP", 0);
    const int32_t dataPort = cfg.ReadNumber(section, "DataPort", 0);
    const int32_t commandPort = cfg.ReadNumber(section, "CommandPort", 0);
    if (record.ip == 0 || !ValidPort(dataPort) || !ValidPort(commandPort)) continue;
    record.dataPort = PortToField(static_cast<uint16_t>(dataPort));
    record.commandPort = PortToField(static_cast<uint16_t>(commandPort));
    ApplyOptionDefaults(&record);
    record.txMode = static_cast<uint8_t>(cfg.ReadNumber(section, "TransmissionMode", 0));
    record.fifo = static_cast<uint8_t>(cfg.ReadNumber(section, "FIFO", 0));
    record.fastFlush = static_cast<uint8_t>(cfg.ReadNumber(section, "FastFlush", 0));
    record.netTimeout = static_cast<uint32_t>(cfg.ReadNumber(section, "NetworkTimeout", 5000));
    record.returnError = cfg.ReadNumber(section, "ReturnError", 0) != 0 ? 1 : 0;
    record.sessionRecovery = cfg.ReadNumber(section, "Reconnection", 1) != 0 ? 1 : 0;
    const int32_t comNumber = cfg.ReadNumber(section, "COMNO", 0);
    if (comNumber >= 1 && comNumber <= list.MaxComCount()) {
      record.comIndex = static_cast<uint16_t>(comNumber - 1);
    } else {
      list.RefreshComTable();
      list.MarkAssigned();
      record.comIndex = static_cast<uint16_t>(list.FirstFreeCom());
    }
    record.added = 1;

    // The result names only one conflict (a taken COM number wins), so the address is looked
    // up here as well: a port imported twice must show both warnings.
    if (list.FindServerPort(record.ip, static_cast<uint16_t>(dataPort),
                            static_cast<uint16_t>(commandPort))) {
      outcome.addressConflict = true;
    }
    const int result = list.AddImportedPort(record);
    ++outcome.added;
    if (result == 1) outcome.addressConflict = true;
    if (result == 3) {
      const int index = record.comIndex;
      conflicts[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
      char text[64];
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
  if (outcome.addressConflict) messages.Show(MessageKind::Warning, LoadStr(202));
  if (!outcome.conflictComNumbers.empty()) {
    std::string text = LoadStr(230) + "\n";
    for (const int n : outcome.conflictComNumbers) text += "COM" + std::to_string(n) + "\n";
    messages.Show(MessageKind::Warning, text);
  }
  if (outcome.clean()) messages.Show(MessageKind::Information, LoadStr(204));
  return outcome;
}

bool ExportPorts(const TDsList& list, const std::filesystem::path& file, MessageSink& messages) {
  if (list.ports.empty()) return true;
  TCfgFile cfg(file, false);
  cfg.WriteNumber(kParameters, "Total_Ports", static_cast<int64_t>(list.ports.size()));
  cfg.WriteNumber(kParameters, "SessionRecovery", 1);
  int index = 1;
  for (const _COMINFO& port : list.ports) {
    const std::string section = PortSection(index++);
    cfg.WriteIp(section, "IP", port.ip);
    cfg.WriteNumber(section, "DataPort", PortFromField(port.dataPort));
    cfg.WriteNumber(section, "CommandPort", PortFromField(port.commandPort));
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
  messages.Show(MessageKind::Information, LoadStr(200));
  return true;
}

}  // namespace vsp::manager
