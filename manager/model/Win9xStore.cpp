// The Win9x layout: a port key per port under the Parameters key, each naming a device key
// under "Enum\Root" ("PortDriver"), which names a class key ("Driver"), plus a device map value.
#include <cstdio>
#include <vector>

#include "manager/model/DsList.h"
#include "manager/model/RegistryValues.h"
#include "manager/model/Store.h"

namespace vsp::manager {
namespace {

using registry::KeyId;
using registry::Status;

// Highest number tried, which makes 1024 candidates from 0000 to 1023, all within the four digits
// IsDeviceReference asks for.
constexpr int kMaxDeviceIndex = 1023;
// Room for the written form: Ports\0012 is 10 characters, so 22 bytes of UTF-16 with the
// terminator.
constexpr size_t kPortDriverMaxBytes = 30;
constexpr size_t kDriverMaxBytes = 260;

std::string Numbered(const char* format, int n) {
  char text[64];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

// "Ports\nnnn", the only form this layout writes. A reference of another form is never
// followed: an empty or odd one would name a whole branch of the registry to delete.
bool IsDeviceReference(std::string_view text) {
  constexpr std::string_view kPrefix = "ports\\";
  // The exact length, 10, rules out trailing text and keeps the indexing below inside the string:
  // PORTS\0012 passes, Ports\12 does not.
  if (text.size() != kPrefix.size() + 4) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // Folds ASCII capitals to match the lower-case prefix, so Ports and ports are equal; the
    // locale plays no part.
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != kPrefix[i]) return false;
  }
  for (size_t i = kPrefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string ComName(const _COMINFO& record) {
  return "COM" + std::to_string(record.comIndex + 1);
}

}  // namespace

void MappingStore::AddSerialCommValue(const _COMINFO& record) {
  KeyId key = 0;
  // The device map is volatile, as Windows keeps it.
  if (hive_.CreateKey(registry::kMachineKey, kSerialCommKeyPath, true, &key) != Status::Ok) return;
  WriteSz(hive_, key, ComName(record), ComName(record));
}

// Deletes by the COM number in the record, so after a renumbering the caller has to pass the old
// record.
void MappingStore::DeleteSerialCommValue(const _COMINFO& record) {
  KeyId key = 0;
  if (hive_.OpenKey(registry::kMachineKey, kSerialCommKeyPath, &key) != Status::Ok) return;
  hive_.DeleteValue(key, ComName(record));
}

// Identifies a port by its address, data port and command port, not by key name or COM number, so
// it is still found after its COM number changed. The first match wins, and name is left alone
// when there is none.
bool MappingStore::FindWin9xPortKey(KeyId parameters, const _COMINFO& record, std::string* name) {
  std::string candidate;
  for (uint32_t i = 0; hive_.EnumKey(parameters, i, &candidate) == Status::Ok; ++i) {
    KeyId key = 0;
    if (hive_.OpenKey(parameters, candidate, &key) != Status::Ok) continue;
    const std::optional<uint32_t> ip = ReadDword(hive_, key, "IPAddress");
    const std::optional<uint32_t> dataPort = ReadDword(hive_, key, "DataPort");
    const std::optional<uint32_t> commandPort = ReadDword(hive_, key, "CommandPort");
    // The registry holds host-order numbers, so the record's fields are converted before
    // comparing.
    if (ip && dataPort && commandPort && *ip == IpToHostOrder(record.ip) &&
        *dataPort == PortFromField(record.dataPort) &&
        *commandPort == PortFromField(record.commandPort)) {
      *name = candidate;
      return true;
    }
  }
  return false;
}

// Walks from the port key to the device key to the class key, then deletes them in the opposite
// order. Each reference has to be read while the key holding it still exists, or the next key
// could no longer be found.
void MappingStore::RemoveWin9xPort(KeyId parameters, const _COMINFO& record) {
  std::string name;
  if (!FindWin9xPortKey(parameters, record, &name)) return;
  KeyId portKey = 0;
  if (hive_.OpenKey(parameters, name, &portKey) == Status::Ok) {
    const std::optional<std::string> portDriver =
        ReadSz(hive_, portKey, "PortDriver", kDriverMaxBytes);
    if (portDriver && IsDeviceReference(*portDriver)) {
      const std::string devicePath = std::string(kWin9xEnumRootKeyPath) + "\\" + *portDriver;
      KeyId deviceKey = 0;
      if (hive_.OpenKey(registry::kMachineKey, devicePath, &deviceKey) == Status::Ok) {
        const std::optional<std::string> driver =
            ReadSz(hive_, deviceKey, "Driver", kDriverMaxBytes);
        if (driver && IsDeviceReference(*driver)) {
          hive_.DeleteKey(registry::kMachineKey, std::string(kWin9xClassKeyPath) + "\\" + *driver);
        }
        hive_.DeleteKey(registry::kMachineKey, devicePath);
      }
    }
  }
  // Outside the checks above, so the port key and its map value are deleted even when the device
  // reference is missing or malformed.
  hive_.DeleteKey(parameters, name);
  DeleteSerialCommValue(record);
}

// Updates an existing port in place. The device key is reached through PortDriver, so AddWin9xPort
// has to write that value and create the device key before it calls this.
void MappingStore::RewriteWin9xPort(KeyId portKey, const _COMINFO& record) {
  WritePortValues(portKey, record);
  const std::optional<std::string> portDriver =
      ReadSz(hive_, portKey, "PortDriver", kPortDriverMaxBytes);
  if (portDriver && IsDeviceReference(*portDriver)) {
    KeyId deviceKey = 0;
    const std::string com = ComName(record);
    // The && chain stops at the first failure, so FriendlyName is written only after both other
    // names.
    if (hive_.OpenKey(registry::kMachineKey,
                      std::string(kWin9xEnumRootKeyPath) + "\\" + *portDriver,
                      &deviceKey) == Status::Ok &&
        WriteSz(hive_, deviceKey, "DeviceDesc", "Serivo Communication Port (" + com + ")") &&
        WriteSz(hive_, deviceKey, "PortName", com)) {
      WriteSz(hive_, deviceKey, "FriendlyName", "Serivo Commnuication Port (" + com + ")");
    }
  }
  WriteComEntry(record);
}

// Picks the lowest free port name, device number and class number before creating anything, so
// running out of any of them leaves the registry as it was.
bool MappingStore::AddWin9xPort(KeyId parameters, const _COMINFO& record) {
  std::string portName;
  for (int index = 1; index <= kMaxPortKeyIndex && portName.empty(); ++index) {
    KeyId existing = 0;
    const std::string candidate = Numbered("Port%04d", index);
    // Only NotFound makes a name free; a key that exists but cannot be opened is passed over.
    if (hive_.OpenKey(parameters, candidate, &existing) == Status::NotFound) portName = candidate;
  }
  if (portName.empty()) return false;
  int deviceIndex = -1;
  int classIndex = -1;
  // Device and class numbers are searched separately and may differ, for example Ports\0002 and
  // Ports\0005. PortDriver and Driver record which ones belong together.
  for (int n = 0; n <= kMaxDeviceIndex && deviceIndex < 0; ++n) {
    if (!KeyExists(hive_, std::string(kWin9xEnumRootKeyPath) + Numbered("\\Ports\\%04d", n))) {
      deviceIndex = n;
    }
  }
  for (int m = 0; m <= kMaxDeviceIndex && classIndex < 0; ++m) {
    if (!KeyExists(hive_, std::string(kWin9xClassKeyPath) + Numbered("\\Ports\\%04d", m))) {
      classIndex = m;
    }
  }
  if (deviceIndex < 0 || classIndex < 0) return false;
  KeyId portKey = 0;
  if (hive_.CreateKey(parameters, portName, false, &portKey) != Status::Ok) return false;

  const std::string deviceRef = Numbered("Ports\\%04d", deviceIndex);
  const std::string classRef = Numbered("Ports\\%04d", classIndex);
  WriteSz(hive_, portKey, "PortDriver", deviceRef);

  KeyId deviceKey = 0;
  if (hive_.CreateKey(registry::kMachineKey,
                      std::string(kWin9xEnumRootKeyPath) + Numbered("\\ports\\%04d", deviceIndex),
                      false, &deviceKey) == Status::Ok) {
    WriteSz(hive_, deviceKey, "Class", "ports");
    // The link that RemoveWin9xPort later follows to the class key.
    WriteSz(hive_, deviceKey, "Driver", classRef);
    WriteSz(hive_, deviceKey, "Mfg", "Tarv");
    WriteSz(hive_, deviceKey, "HardwareID", "TRLKSER2");
    WriteSz(hive_, deviceKey, "ClassGUID", "{4d36e978-e325-11ce-bfc1-08002be10318}");
    WriteBinary(hive_, deviceKey, "ConfigFlags", {0x00, 0x00, 0x00, 0x00});
    WriteBinary(hive_, deviceKey, "Capabilities", {0x14, 0x00, 0x00, 0x00});
  }
  KeyId classKey = 0;
  if (hive_.CreateKey(registry::kMachineKey, std::string(kWin9xClassKeyPath) + "\\" + classRef,
                      false, &classKey) == Status::Ok) {
    WriteSz(hive_, classKey, "Enumerator", "serenum.vxd");
    WriteSz(hive_, classKey, "ConfigDialog", "serialui.dll");
    // 9600 baud, 8 data bits, no parity, one stop bit.
    WriteBinary(hive_, classKey, "DCB",
                {0x1c, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x11, 0x33, 0x00, 0x00, 0x00,
                 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00});
    WriteSz(hive_, classKey, "DevLoader", "*vcomm");
    WriteSz(hive_, classKey, "DriverDesc", "LKser");
    WriteSz(hive_, classKey, "InfPath", "TRLKSER2.INF");
    WriteSz(hive_, classKey, "InfSection", "LKser2");
    WriteSz(hive_, classKey, "PortDriver", "lkser2.vxd");
    WriteBinary(hive_, classKey, "PortSubClass", {0x01});
    WriteSz(hive_, classKey, "MatchingDeviceId", "TRLKSER2");
    WriteSz(hive_, classKey, "ProviderName", "Tarv Technologies Co., Ltd.");
  }
  RewriteWin9xPort(portKey, record);
  AddSerialCommValue(record);
  return true;
}

// Sorts ports into removed, added and kept by comparing both lists, and handles them in that
// order. Removing first frees key names and numbers that AddWin9xPort can then reuse.
bool MappingStore::SaveWin9x(std::span<const _COMINFO> records, std::span<const _COMINFO> loaded) {
  KeyId parameters = 0;
  const bool haveParameters = hive_.CreateKey(registry::kMachineKey, kWin9xParametersKeyPath, false,
                                              &parameters) == Status::Ok;
  const auto matchIn = [](const _COMINFO& record, std::span<const _COMINFO> list) {
    for (const _COMINFO& other : list) {
      if (SameServerPort(record, other)) return &other;
    }
    // The cast gives both returns the same type, which the lambda's deduced return type requires.
    return static_cast<const _COMINFO*>(nullptr);
  };
  if (haveParameters) {
    for (const _COMINFO& old : loaded) {
      if (matchIn(old, records) == nullptr) RemoveWin9xPort(parameters, old);
    }
    for (const _COMINFO& record : records) {
      if (matchIn(record, loaded) == nullptr) AddWin9xPort(parameters, record);
    }
    for (const _COMINFO& record : records) {
      const _COMINFO* old = matchIn(record, loaded);
      if (old == nullptr) continue;
      // The old record names the COM number to release. If A goes from COM3 to COM4 and B from
      // COM4 to COM3, A's turn deletes COM3 and adds COM4, then B's turn deletes COM4 again and
      // adds COM3; the last loop restores COM4.
      DeleteSerialCommValue(*old);
      AddSerialCommValue(record);
      std::string name;
      KeyId portKey = 0;
      if (FindWin9xPortKey(parameters, record, &name) &&
          hive_.OpenKey(parameters, name, &portKey) == Status::Ok) {
        RewriteWin9xPort(portKey, record);
      }
    }
    // A port's device map value may have been deleted above on behalf of another port that
    // gave up that COM number (two ports swapping numbers, or a new port taking a freed one).
    for (const _COMINFO& record : records) AddSerialCommValue(record);
  }
  if (hive_.CreateKey(registry::kMachineKey, kWin9xParametersKeyPath, false, &parameters) !=
      Status::Ok) {
    return false;
  }
  // ReadWin9x stops at this count or at the end of the sub-keys, whichever comes first.
  WriteDword(hive_, parameters, "Ports", static_cast<uint32_t>(records.size()));
  return true;
}

}  // namespace vsp::manager
