// The mapping store: the registry keys the driver reads, in the layout of the Windows family,
// plus one serial-parameter entry per COM number in the profile's "Ports" section.
//
//   NT5/NT6  one Plug and Play device per port under Enum\Root\PORTS, its values in the
//            instance key's "Device Parameters"; "SecureTCPPort" in the vsplink service's
//            Parameters key. Devices are made and removed by the apply steps, not here.
//   NT4      the lkser2 service's Parameters key: "Ports", "SecureTCPPort", sub-keys PortNNNN.
//   Win9x    "SoftWare\TARV\Lkser2\Parameters" with PortNNNN sub-keys, each with a device key,
//            a class key and a device map value of its own.
//
// Reading never fails: what cannot be read is absent. Write failures inside one port's values
// are ignored; the reload after an apply shows what the store really holds.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "manager/model/ComInfo.h"
#include "manager/model/WindowsGeneration.h"
#include "platform/profile/Profile.h"
#include "platform/registry/Hive.h"

namespace vsp::manager {

inline constexpr std::string_view kPortsEnumKeyPath =
    "System\\CurrentControlSet\\Enum\\Root\\PORTS";
inline constexpr std::string_view kDriverParametersKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\vsplink\\Parameters";
inline constexpr std::string_view kNt4ParametersKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\lkser2\\Parameters";
inline constexpr std::string_view kWin9xParametersKeyPath = "SoftWare\\TARV\\Lkser2\\Parameters";
inline constexpr std::string_view kWin9xEnumRootKeyPath = "Enum\\Root";
inline constexpr std::string_view kWin9xClassKeyPath = "System\\CurrentControlSet\\Services\\Class";
inline constexpr std::string_view kDeviceParametersKeyName = "Device Parameters";

inline constexpr uint32_t kDefaultSecureTcpPort = 40001;
inline constexpr size_t kMaxSavedPorts = 512;  // records the whole-list save handles
inline constexpr int kMaxPortKeyIndex = 511;   // PortNNNN keys the readers and Win9x look at

// The profile entry of a record's serial parameters ("9600,n,8,1 " for the defaults).
std::string ComEntryText(const _COMINFO& record);
// Parses an entry text into the record's five serial indices; empty text is not handled here.
void ParseComEntry(std::string_view text, _COMINFO* record);
// "COMn:" for the record's COM number.
std::string ComEntryKey(const _COMINFO& record);

class MappingStore {
 public:
  MappingStore(WindowsGeneration generation, registry::Hive& hive, profile::Profile& profile);

  WindowsGeneration generation() const { return generation_; }
  registry::Hive& hive() { return hive_; }

  // Reads the ports into `records` (its size is the capacity); returns how many were read.
  size_t ReadStore(std::span<_COMINFO> records);
  // Sets `secureTcpPort` from the store: 40001 when the value is missing, unchanged when the
  // key is missing or on Win9x.
  void ReadSecurePort(uint32_t* secureTcpPort);
  void WriteSecurePort(uint32_t secureTcpPort);

  // The port value set into an open key, in the family's order.
  void WritePortValues(registry::KeyId key, const _COMINFO& record);
  void WriteComEntry(const _COMINFO& record);
  // The five serial indices from the profile; a missing entry is written with the defaults.
  void ReadComEntry(_COMINFO* record);

  // The whole-list save after the per-port steps. NT5/NT6: nothing to do. NT4 and Win9x
  // rewrite their Parameters key; false only when it cannot be created.
  bool SaveAll(std::span<const _COMINFO> records, std::span<const _COMINFO> loaded);

  // Reads one port's value set from an open key; false when a required value is missing.
  bool ReadPortValues(registry::KeyId key, _COMINFO* record);

 private:
  size_t ReadPlugAndPlay(std::span<_COMINFO> records);
  size_t ReadNt4(std::span<_COMINFO> records);
  size_t ReadWin9x(std::span<_COMINFO> records);
  bool SaveNt4(std::span<const _COMINFO> records);
  bool SaveWin9x(std::span<const _COMINFO> records, std::span<const _COMINFO> loaded);

  // Win9x pieces (Win9xStore.cpp).
  bool FindWin9xPortKey(registry::KeyId parameters, const _COMINFO& record, std::string* name);
  void RemoveWin9xPort(registry::KeyId parameters, const _COMINFO& record);
  bool AddWin9xPort(registry::KeyId parameters, const _COMINFO& record);
  void RewriteWin9xPort(registry::KeyId portKey, const _COMINFO& record);
  void AddSerialCommValue(const _COMINFO& record);
  void DeleteSerialCommValue(const _COMINFO& record);

  WindowsGeneration generation_;
  registry::Hive& hive_;
  profile::Profile& profile_;
};

}  // namespace vsp::manager
