/*
 * Keeps the mappings as loaded next to an editable working list, and works out or carries out the
 * difference between the two. LoadFromStore fills both lists; the add, remove and modify methods
 * then change only the working list, ports. Each entry in rows points into ports by index and
 * holds a copy of its change flags, so SyncRow has to follow a flag change. comTable tracks which
 * COM numbers the system uses and which the working list has claimed. CompareAndApply finally
 * matches loadedPorts against ports and passes the differences to a PortApplier.
 */
#include "manager/model/DsList.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vsp::manager {
namespace {

using registry::KeyId;
using registry::Status;

// "COMn" -> n; 0 when the text does not continue with digits after its first three characters.
uint32_t ComNumberOfName(std::string_view text) {
  if (text.size() <= 3) return 0;
  uint32_t n = 0;
  for (size_t i = 3; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint32_t>(text[i] - '0');
    if (n > kComTableSize) return 0;  // also stops overflow
  }
  return n;
}

}  // namespace

TDsList::TDsList(WindowsGeneration generation, registry::Hive* hive)
    : generation_(generation), hive_(hive) {}

// The port has to be in ports already, because SyncRow reads its flags through the new row's
// index.
void TDsList::AppendRow(size_t portIndex) {
  _SVRPORTLIST row;
  row.row = static_cast<uint32_t>(rows.size());
  row.portIndex = static_cast<uint32_t>(portIndex);
  rows.push_back(row);
  SyncRow(rows.size() - 1);
}

void TDsList::SyncRow(size_t row) {
  _SVRPORTLIST& r = rows[row];
  const _COMINFO& port = ports[r.portIndex];
  r.removed = port.removed;
  r.current = port.current;
  r.modified = port.modified;
  r.added = port.added;
}

void TDsList::LoadFromStore(std::span<const _COMINFO> records) {
  // Both lists are emptied before records is read, so the span must not view this object's own
  // lists.
  ClearLists();
  for (const _COMINFO& record : records) {
    _COMINFO copy = record;
    copy.current = 1;
    copy.removed = copy.modified = copy.added = 0;
    loadedPorts.push_back(std::move(copy));
  }
  for (const _COMINFO& record : loadedPorts) {
    ports.push_back(record);
    AppendRow(ports.size() - 1);
  }
}

void TDsList::ClearLists() {
  loadedPorts.clear();
  ports.clear();
  rows.clear();
}

// Ports marked as removed still match until PurgeRemoved takes them out.
bool TDsList::FindServerPort(uint32_t ip, uint16_t dataPort, uint16_t commandPort) const {
  for (const _COMINFO& p : ports) {
    if (p.ip == ip && PortFromField(p.dataPort) == dataPort &&
        PortFromField(p.commandPort) == commandPort) {
      return true;
    }
  }
  return false;
}

// Returns 1 and changes nothing when the address and port triple is already listed, 0 when it was
// added. The COM number comes from comTable as it stands, without a refresh.
int TDsList::AddServerPort(uint32_t ip, uint16_t dataPort, uint16_t commandPort) {
  if (FindServerPort(ip, dataPort, commandPort)) return 1;
  _COMINFO record = NewPortDefaults();
  record.ip = ip;
  record.dataPort = PortToField(dataPort);
  record.commandPort = PortToField(commandPort);
  record.comIndex = static_cast<uint16_t>(FirstFreeCom());
  record.added = 1;
  // Claiming the number at once makes the next addition skip it: if COM3 and COM4 are free, two
  // calls take them in turn.
  comTable[record.comIndex] |= ComAssigned;
  ports.push_back(std::move(record));
  AppendRow(ports.size() - 1);
  return 0;
}

// The record is added whatever the result: 0 means no conflict, 1 a triple already listed, and 3 a
// COM number already taken, which overrides 1. Its change flags are kept as given.
int TDsList::AddImportedPort(const _COMINFO& record) {
  int result = 0;
  bool comTaken = false;
  for (const _COMINFO& p : ports) {
    if (SameServerPort(p, record)) result = 1;
    if (p.comIndex == record.comIndex) comTaken = true;
  }
  RefreshComTable();
  // The refresh drops the assigned marks; later additions must still skip these numbers.
  MarkAssigned();
  if (IsComInUse(record.comIndex)) comTaken = true;
  if (comTaken) result = 3;
  _COMINFO copy = record;
  if (copy.comIndex < kComTableSize) comTable[copy.comIndex] |= ComAssigned;
  ports.push_back(std::move(copy));
  AppendRow(ports.size() - 1);
  return result;
}

// The port stays in the list, only flagged, so the indices in other rows remain valid.
void TDsList::MarkRemoved(size_t row) {
  if (row >= rows.size() || rows[row].portIndex >= ports.size()) return;
  _COMINFO& port = ports[rows[row].portIndex];
  port.removed = 1;
  port.current = 0;
  SyncRow(row);
}

void TDsList::PurgeRemoved() {
  std::vector<_COMINFO> kept;
  for (_COMINFO& p : ports) {
    if (!p.removed) kept.push_back(std::move(p));
  }
  ports = std::move(kept);
  // Dropping ports shifts the later indices, so all rows are rebuilt. The assigned marks are
  // rebuilt too, which releases the numbers of the purged ports.
  rows.clear();
  ClearAssigned();
  MarkAssigned();
  for (size_t i = 0; i < ports.size(); ++i) AppendRow(i);
}

// The flags change even when row does not show this port; in that case no row is synchronised.
void TDsList::MarkModified(size_t port, size_t row) {
  if (port >= ports.size()) return;
  ports[port].current = 0;
  ports[port].modified = 1;
  if (row < rows.size() && rows[row].portIndex == port) SyncRow(row);
}

// Collects the COM numbers in use from two places: the names listed under the serial key and the
// bits of the arbiter's ComDB value. A failure to open the first key leaves the table untouched,
// while a later failure keeps what was gathered so far.
Status TDsList::RefreshComTable() {
  if (hive_ == nullptr) return Status::NotFound;
  KeyId serialComm = 0;
  const Status opened = hive_->OpenKey(registry::kMachineKey, kSerialCommKeyPath, &serialComm);
  if (opened != Status::Ok) return opened;
  // This also wipes the assigned marks, so a caller that still needs them has to run MarkAssigned
  // afterwards.
  comTable.fill(0);
  registry::Value value;
  for (uint32_t i = 0; hive_->EnumValue(serialComm, i, &value) == Status::Ok; ++i) {
    const uint32_t n = ComNumberOfName(registry::SzText(value.data));
    if (n != 0 && n <= kComTableSize) comTable[n - 1] |= ComInUse;
  }
  KeyId arbiter = 0;
  if (const Status s = hive_->OpenKey(registry::kMachineKey, kComNameArbiterKeyPath, &arbiter);
      s != Status::Ok) {
    return s;
  }
  if (const Status s = hive_->QueryValue(arbiter, "ComDB", &value); s != Status::Ok) return s;
  const size_t bytes = std::min(value.data.size(), kComTableSize / 8);
  for (size_t b = 0; b < bytes * 8; ++b) {
    // Bit 0 of byte 0 stands for COM1; b = 9 reads bit 1 of byte 1 and marks COM10.
    if ((value.data[b / 8] >> (b % 8)) & 1) comTable[b] |= ComInUse;
  }
  return Status::Ok;
}

void TDsList::MarkAssigned() {
  for (const _COMINFO& p : ports) {
    if (p.comIndex < kComTableSize) comTable[p.comIndex] |= ComAssigned;
  }
}

void TDsList::ClearAssigned() {
  for (uint8_t& entry : comTable) entry &= static_cast<uint8_t>(~ComAssigned);
}

int TDsList::FirstFreeCom() const {
  return NextFreeCom(-1);
}

// Searches after index, so 4 starts at index 5, which is COM6, and -1 starts at COM1. With nothing
// free it returns the last index, so the result alone does not prove that the number is free.
int TDsList::NextFreeCom(int index) const {
  // Only the family's COM numbers: on Win9x a number above COM128 would be no COM port at all.
  for (int i = index < -1 ? 0 : index + 1; i < MaxComCount(); ++i) {
    if ((comTable[i] & (ComInUse | ComAssigned)) == 0) return i;
  }
  return MaxComCount() - 1;
}

bool TDsList::IsComInUse(int index) const {
  return index >= 0 && index < static_cast<int>(kComTableSize) && (comTable[index] & ComInUse);
}

bool TDsList::IsComAssigned(int index) const {
  return index >= 0 && index < static_cast<int>(kComTableSize) && (comTable[index] & ComAssigned);
}

// Returns 0 when the lists agree, 1 when something differs or was changed, and -1 on a reported
// failure. Without apply it only compares. It leaves both lists as they are, so loadedPorts has to
// be reloaded before a later comparison can reflect the applied state.
int TDsList::CompareAndApply(bool apply, PortApplier* applier, ProgressSink* progress) {
  // A missing applier turns the call into a plain comparison, so the branches below can use the
  // pointer without checking it.
  apply = apply && applier != nullptr;
  const int loadedCount = static_cast<int>(loadedPorts.size());
  const int workingCount = static_cast<int>(ports.size());
  // The three extra steps keep progress below 100: with 2 loaded and 3 working ports the last
  // report is 500 / 8 = 62.
  const int steps = loadedCount + workingCount + 3;
  int result = 0;
  bool failed = false;

  // Pass 1: loaded mappings that are gone are removed; kept ones with changed options updated.
  for (int i = 0; i < loadedCount; ++i) {
    if (progress != nullptr) progress->SetProgress((i * 100 + 100) / steps);
    const _COMINFO loaded = loadedPorts[i];
    const _COMINFO* partner = nullptr;
    for (const _COMINFO& p : ports) {
      // The COM number is part of the match, so a port that moved to another COM is removed here
      // and added again in pass 2.
      if (SameMapping(loaded, p)) {
        partner = &p;
        break;
      }
    }
    if (partner != nullptr) {
      if (SettingsDiffer(loaded, *partner)) {
        result = 1;
        if (apply) {
          const _COMINFO working = *partner;
          applier->UpdatePort(loaded, working);
        }
      }
    } else if (!apply) {
      result = 1;
    } else if (applier->RemovePort(loaded)) {
      result = 1;
    } else {
      // A failed removal is remembered while the other mappings are still processed; a failed add
      // or completion in pass 2 ends the call at once.
      failed = true;
    }
  }

  if (apply) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Pass 2: working mappings that were not loaded are added; a port that only changed its COM
  // number gets its old device number back.
  for (int i = 0; i < workingCount; ++i) {
    if (progress != nullptr) progress->SetProgress(((loadedCount + i) * 100 + 100) / steps);
    const _COMINFO working = ports[i];
    const _COMINFO* alreadyThere = nullptr;
    int reuseNumber = -1;
    for (const _COMINFO& loaded : loadedPorts) {
      if (!SameServerPort(loaded, working)) continue;
      if (loaded.comIndex == working.comIndex) {
        alreadyThere = &loaded;
      } else {
        // Same server port under another COM number: a loaded ID ending in 007 passes 7 on to
        // AddPort, and an ID without a valid number leaves -1.
        reuseNumber = DeviceNumberFromHardwareId(loaded.hardwareId);
      }
    }
    if (alreadyThere != nullptr) {
      // An apply killed between making a device and installing its driver left it behind.
      bool completed = false;
      if (apply && !applier->CompletePort(*alreadyThere, &completed)) return -1;
      if (completed) result = 1;
      continue;
    }
    if (!apply) {
      result = 1;
    } else if (applier->AddPort(working, reuseNumber)) {
      result = 1;
    } else {
      return -1;
    }
  }
  return failed ? -1 : result;
}

}  // namespace vsp::manager
