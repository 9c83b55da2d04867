/*
 * Moves port mappings between _COMINFO records and the registry and profile, choosing the key
 * layout by Windows generation. ReadStore hands over to one reader per layout, which fills a local
 * record through ReadPortValues, then ReadComEntry, and gives it a slot in the caller's span only
 * if it passed the checks. ReadPortValues must come first, because the profile entry is looked up
 * by the COM number it sets. When saving, SaveNt4 numbers the port keys from the list, SaveWin9x
 * works from the difference to the loaded list, and the Plug and Play generations have nothing to
 * do.
 */
#include "manager/model/Store.h"

#include <algorithm>
#include <cstdio>

#include "manager/model/RegistryValues.h"

namespace vsp::manager {
namespace {

using registry::KeyId;
using registry::Status;

constexpr size_t kProfileEntryMax = 80;  // characters an entry is read with
constexpr char kDefaultComEntry[] = "9600,n,8,1";
constexpr size_t kHardwareIdReadMax = 1024;

std::string PortKeyName(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "Port%04d", index);
  return name;
}

// Any non-zero number becomes 1. A plain cast to uint8_t would turn 256 into 0.
uint8_t Flag(uint32_t value) {
  return value != 0 ? 1 : 0;
}

}  // namespace

MappingStore::MappingStore(WindowsGeneration generation, registry::Hive& hive,
                           profile::Profile& profile)
    : generation_(generation), hive_(hive), profile_(profile) {}

// The four values read first are required, and the record is untouched when one is missing. The
// others fall back to the default given with each read.
bool MappingStore::ReadPortValues(KeyId key, _COMINFO* r) {
  const std::optional<uint32_t> ip = ReadDword(hive_, key, "IPAddress");
  const std::optional<uint32_t> dataPort = ReadDword(hive_, key, "DataPort");
  const std::optional<uint32_t> commandPort = ReadDword(hive_, key, "CommandPort");
  const std::optional<uint32_t> comNo = ReadDword(hive_, key, "COMNO");
  if (!ip || !dataPort || !commandPort || !comNo) return false;
  r->ip = IpFromHostOrder(*ip);
  r->dataPort = PortToField(static_cast<uint16_t>(*dataPort));
  r->commandPort = PortToField(static_cast<uint16_t>(*commandPort));
  // COMNO 0 wraps to the last index: COM256.
  r->comIndex = static_cast<uint16_t>((*comNo - 1) & 0xFF);
  r->txMode = static_cast<uint8_t>(ReadDword(hive_, key, "TransmissionMode").value_or(0));
  r->fifo = static_cast<uint8_t>(ReadDword(hive_, key, "FIFO").value_or(0));
  r->fastFlush = static_cast<uint8_t>(ReadDword(hive_, key, "FastFlush").value_or(1));
  r->sessionRecovery = Flag(ReadDword(hive_, key, "SessionRecovery").value_or(1));
  r->returnError = Flag(ReadDword(hive_, key, "ReturnError").value_or(0));
  r->netTimeout = ReadDword(hive_, key, "NetTimeOut").value_or(5000);
  if (generation_ != WindowsGeneration::Win9x) {
    r->enableSecure = Flag(ReadDword(hive_, key, "EnableSecure").value_or(0));
    r->keepSecureConn = Flag(ReadDword(hive_, key, "KeepSecureConn").value_or(0));
  }
  return true;
}

void MappingStore::WritePortValues(KeyId key, const _COMINFO& r) {
  // One transaction, so that the driver never reads half a set.
  registry::Hive::Transaction transaction(hive_);
  // The index counts from 0 and COMNO from 1. A stored COMNO of 0 was read as (0 - 1) & 0xFF =
  // 255, so it is written back as 256.
  const uint32_t comNumber = r.comIndex + 1u;
  WriteDword(hive_, key, "IPAddress", IpToHostOrder(r.ip));
  WriteDword(hive_, key, "DataPort", PortFromField(r.dataPort));
  WriteDword(hive_, key, "CommandPort", PortFromField(r.commandPort));
  WriteDword(hive_, key, "COMNO", comNumber);
  WriteDword(hive_, key, "TransmissionMode", r.txMode);
  WriteDword(hive_, key, "FIFO", r.fifo);
  WriteDword(hive_, key, "FastFlush", r.fastFlush);
  // On Win9x the name belongs to the device key, where RewriteWin9xPort writes it.
  if (generation_ != WindowsGeneration::Win9x) {
    WriteSz(hive_, key, "PortName", "COM" + std::to_string(comNumber));
  }
  WriteDword(hive_, key, "SessionRecovery", r.sessionRecovery);
  WriteDword(hive_, key, "ReturnError", r.returnError);
  WriteDword(hive_, key, "NetTimeOut", r.netTimeout);
  if (generation_ != WindowsGeneration::Win9x) {
    WriteDword(hive_, key, "EnableSecure", r.enableSecure);
    WriteDword(hive_, key, "KeepSecureConn", r.keepSecureConn);
  }
  transaction.Commit();
}

void MappingStore::WriteComEntry(const _COMINFO& record) {
  profile_.WriteString("Ports", ComEntryKey(record), ComEntryText(record));
}

void MappingStore::ReadComEntry(_COMINFO* record) {
  std::string text = profile_.GetString("Ports", ComEntryKey(*record), "");
  if (text.size() > kProfileEntryMax) text.resize(kProfileEntryMax);
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  // For one blank on either side of "9600,n,8,1", first is 1 and last is 10, which keeps 10
  // characters. All-blank text needs its own case because substr throws when it starts past the
  // end.
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // ParseComEntry does not take empty text, so the default stands in for it and is also stored;
  // reading can therefore change the profile.
  if (text.empty()) {
    text = kDefaultComEntry;
    profile_.WriteString("Ports", ComEntryKey(*record), text);
  }
  ParseComEntry(text, record);
}

size_t MappingStore::ReadStore(std::span<_COMINFO> records) {
  switch (generation_) {
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6:
      return ReadPlugAndPlay(records);
    case WindowsGeneration::NT4:
      return ReadNt4(records);
    case WindowsGeneration::Win9x:
      return ReadWin9x(records);
  }
  return 0;
}

size_t MappingStore::ReadPlugAndPlay(std::span<_COMINFO> records) {
  KeyId portsKey = 0;
  if (hive_.OpenKey(registry::kMachineKey, kPortsEnumKeyPath, &portsKey) != Status::Ok) return 0;
  size_t count = 0;
  std::string instance;
  // i walks the sub-keys while count moves on only for accepted ones, so skipped devices leave no
  // gaps in the span. A full span or the first failed enumeration ends the loop.
  for (uint32_t i = 0;
       count < records.size() && hive_.EnumKey(portsKey, i, &instance) == Status::Ok; ++i) {
    KeyId instanceKey = 0;
    KeyId parameters = 0;
    if (hive_.OpenKey(portsKey, instance, &instanceKey) != Status::Ok ||
        hive_.OpenKey(instanceKey, kDeviceParametersKeyName, &parameters) != Status::Ok) {
      continue;
    }
    _COMINFO record;
    if (!ReadPortValues(parameters, &record)) continue;
    registry::Value hardwareId;
    // HardwareID sits in the instance key itself, not in its Device Parameters sub-key.
    if (hive_.QueryValue(instanceKey, "HardwareID", &hardwareId) != Status::Ok ||
        hardwareId.data.size() > kHardwareIdReadMax) {
      continue;
    }
    const std::vector<std::string> ids = registry::MultiSzItems(hardwareId.data);
    if (ids.empty() || ids.front().empty()) continue;
    SetHardwareId(&record, ids.front());
    ReadComEntry(&record);
    records[count++] = std::move(record);
  }
  return count;
}

size_t MappingStore::ReadNt4(std::span<_COMINFO> records) {
  KeyId parameters = 0;
  if (hive_.OpenKey(registry::kMachineKey, kNt4ParametersKeyPath, &parameters) != Status::Ok) {
    return 0;
  }
  // Ports limits the search, so a missing or zero value yields no ports even when port keys exist.
  const size_t wanted =
      std::min<size_t>(ReadDword(hive_, parameters, "Ports").value_or(0), records.size());
  size_t count = 0;
  // Numbers may have gaps: with Ports at 2 and only Port0001 and Port0003 present, the loop passes
  // over 2 and returns both.
  for (int index = 1; index <= kMaxPortKeyIndex && count < wanted; ++index) {
    KeyId portKey = 0;
    if (hive_.OpenKey(parameters, PortKeyName(index), &portKey) != Status::Ok) continue;
    _COMINFO record;
    if (!ReadPortValues(portKey, &record)) continue;
    ReadComEntry(&record);
    records[count++] = std::move(record);
  }
  return count;
}

size_t MappingStore::ReadWin9x(std::span<_COMINFO> records) {
  KeyId parameters = 0;
  if (hive_.OpenKey(registry::kMachineKey, kWin9xParametersKeyPath, &parameters) != Status::Ok) {
    return 0;
  }
  const size_t wanted =
      std::min<size_t>(ReadDword(hive_, parameters, "Ports").value_or(0), records.size());
  size_t count = 0;
  std::string name;
  // Unlike the NT4 reader, this takes the sub-keys in enumeration order and under any name; those
  // without the required values do not count towards wanted.
  for (uint32_t i = 0; count < wanted && hive_.EnumKey(parameters, i, &name) == Status::Ok; ++i) {
    KeyId portKey = 0;
    if (hive_.OpenKey(parameters, name, &portKey) != Status::Ok) continue;
    _COMINFO record;
    if (!ReadPortValues(portKey, &record)) continue;
    ReadComEntry(&record);
    records[count++] = std::move(record);
  }
  return count;
}

void MappingStore::ReadSecurePort(uint32_t* secureTcpPort) {
  std::string_view path;
  if (IsPlugAndPlayGeneration(generation_)) {
    path = kDriverParametersKeyPath;
  } else if (generation_ == WindowsGeneration::NT4) {
    path = kNt4ParametersKeyPath;
  } else {
    return;
  }
  KeyId key = 0;
  if (hive_.OpenKey(registry::kMachineKey, path, &key) != Status::Ok) return;
  *secureTcpPort = ReadDword(hive_, key, "SecureTCPPort").value_or(kDefaultSecureTcpPort);
}

void MappingStore::WriteSecurePort(uint32_t secureTcpPort) {
  KeyId key = 0;
  if (IsPlugAndPlayGeneration(generation_)) {
    // Opened but not created: without the service's key nothing is written. The NT4 branch below
    // creates its key instead.
    if (hive_.OpenKey(registry::kMachineKey, kDriverParametersKeyPath, &key) != Status::Ok) return;
  } else if (generation_ == WindowsGeneration::NT4) {
    if (hive_.CreateKey(registry::kMachineKey, kNt4ParametersKeyPath, false, &key) != Status::Ok) {
      return;
    }
  } else {
    return;
  }
  WriteDword(hive_, key, "SecureTCPPort", secureTcpPort);
}

bool MappingStore::SaveAll(std::span<const _COMINFO> records, std::span<const _COMINFO> loaded) {
  switch (generation_) {
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6:
      return true;
    case WindowsGeneration::NT4:
      return SaveNt4(records);
    case WindowsGeneration::Win9x:
      return SaveWin9x(records, loaded);
  }
  return false;
}

bool MappingStore::SaveNt4(std::span<const _COMINFO> records) {
  const size_t count = std::min(records.size(), kMaxSavedPorts);
  KeyId parameters = 0;
  if (hive_.CreateKey(registry::kMachineKey, kNt4ParametersKeyPath, false, &parameters) !=
      Status::Ok) {
    return false;
  }
  WriteDword(hive_, parameters, "Ports", static_cast<uint32_t>(count));
  uint32_t written = 0;
  // Runs to 512 whatever the list length, so that keys of an earlier, longer list go away: with 3
  // records, Port0004 to Port0512 are deleted where they can be opened.
  for (size_t index = 1; index <= kMaxSavedPorts; ++index) {
    const std::string name = PortKeyName(static_cast<int>(index));
    if (index <= count) {
      KeyId portKey = 0;
      if (hive_.CreateKey(parameters, name, false, &portKey) != Status::Ok) continue;
      WritePortValues(portKey, records[index - 1]);
      ++written;
      WriteComEntry(records[index - 1]);
    } else {
      KeyId portKey = 0;
      if (hive_.OpenKey(parameters, name, &portKey) == Status::Ok)
        hive_.DeleteKey(parameters, name);
    }
  }
  // Replaces the planned count with the number of keys really written. If Port0002 of 3 could not
  // be created, this stores 2, and ReadNt4 skips the gap and still finds Port0001 and Port0003.
  WriteDword(hive_, parameters, "Ports", written);
  return true;
}

}  // namespace vsp::manager
