// The part of SetupAPI the desktop programs use, on the registry hive.
//
// Device instances live under "SYSTEM\CurrentControlSet\Enum\<instance ID>", the instance ID
// being "<enumerator>\<device>\<instance>" ("ROOT\PORTS\0000"). A device information set holds
// elements; an element made by CreateDeviceInfo exists only in the set until RegisterDevice
// writes its instance key (with "ClassGUID" and the properties set so far), and it is forgotten
// when the set is destroyed unregistered. A device counts as present while its instance key
// exists. The hardware key of a device (global, device key) is the "Device Parameters" sub-key
// of its instance key.
//
// Windows' handles and flags keep their meaning; failures are returned as Error values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Hive.h"
#include "platform/setupapi/Guid.h"

namespace vsp::setupapi {

enum class Error {
  Ok,
  FileNotFound,          // the INF file is missing or unreadable
  InvalidInf,            // no [Version] class, or a malformed class GUID
  InsufficientBuffer,    // the buffer is too small; the required size is reported
  InvalidHandle,         // unknown or destroyed device information set
  InvalidParameter,      // bad element, flags or property data
  InvalidDeviceId,       // instance ID or device name that cannot name a device
  DevinstAlreadyExists,  // the instance ID is taken
  ClassMismatch,         // the element's class differs from the set's class
  NotRegistered,         // the element has not been registered yet
  NoSuchDevinst,         // the device's instance key is gone
  InvalidData,           // the device has no such property
  NoMoreItems,           // enumeration index past the end
  RegistryError,         // the hive failed
};

const char* ErrorText(Error error);

// Device registry properties (SPDRP_*) this subset knows, with the instance key value each is.
enum class Property { HardwareId, FriendlyName, DeviceDesc, Service, Class, ClassGuid };

using DeviceInfoSet = uint64_t;  // 0 is no set
struct DeviceInfoData {
  DeviceInfoSet set = 0;
  uint32_t member = 0;
  Guid classGuid;
};

// CreateDeviceInfo flag: the instance ID is generated ("ROOT\<NAME>\nnnn").
inline constexpr uint32_t DICD_GENERATE_ID = 0x1;
// GetClassDevs flags.
inline constexpr uint32_t DIGCF_PRESENT = 0x2;
inline constexpr uint32_t DIGCF_ALLCLASSES = 0x4;

// Longest class name including its terminator (MAX_CLASS_NAME_LEN).
inline constexpr size_t MAX_CLASS_NAME_LEN = 32;

class SetupApi {
 public:
  virtual ~SetupApi() = default;

  // The class an INF declares. `classNameSize` counts characters with the terminator; a
  // longer name fails with InsufficientBuffer.
  virtual Error GetInfClass(const std::filesystem::path& inf, Guid* classGuid,
                            std::string* className, size_t classNameSize) = 0;

  // An empty set, of one class when `classGuid` is given.
  virtual Error CreateDeviceInfoList(const Guid* classGuid, DeviceInfoSet* set) = 0;
  // The registered devices of `classGuid`, or of every class with DIGCF_ALLCLASSES.
  virtual Error GetClassDevs(const Guid* classGuid, uint32_t flags, DeviceInfoSet* set) = 0;
  virtual Error DestroyDeviceInfoList(DeviceInfoSet set) = 0;

  // A new element. With DICD_GENERATE_ID `deviceName` is a device name ("Ports") and the first
  // free "ROOT\<DEVICENAME>\nnnn" is taken; otherwise `deviceName` is the full instance ID.
  virtual Error CreateDeviceInfo(DeviceInfoSet set, std::string_view deviceName,
                                 const Guid& classGuid, uint32_t flags, DeviceInfoData* device) = 0;
  virtual Error EnumDeviceInfo(DeviceInfoSet set, uint32_t index, DeviceInfoData* device) = 0;
  virtual Error GetDeviceInstanceId(const DeviceInfoData& device, std::string* instanceId) = 0;

  // Copies the property's data into `buffer`. When the buffer is too small: InsufficientBuffer
  // and `requiredSize` set; `type` and `requiredSize` may be null.
  virtual Error GetDeviceRegistryProperty(const DeviceInfoData& device, Property property,
                                          registry::ValueType* type, std::span<uint8_t> buffer,
                                          uint32_t* requiredSize) = 0;
  // Data in the registry form of the property: REG_MULTI_SZ for HardwareId, REG_SZ otherwise.
  virtual Error SetDeviceRegistryProperty(const DeviceInfoData& device, Property property,
                                          std::span<const uint8_t> data) = 0;

  // DIF_REGISTERDEVICE: writes the element's instance key.
  virtual Error RegisterDevice(const DeviceInfoData& device) = 0;
  // DIF_REMOVE: deletes a registered device's instance key with everything below it.
  virtual Error RemoveDevice(const DeviceInfoData& device) = 0;

  // The hardware key (DICS_FLAG_GLOBAL, DIREG_DEV) of a registered device: created when
  // missing / opened when present. The key belongs to hive().
  virtual Error CreateDevRegKey(const DeviceInfoData& device, registry::KeyId* key) = 0;
  virtual Error OpenDevRegKey(const DeviceInfoData& device, registry::KeyId* key) = 0;

  virtual registry::Hive& hive() = 0;
};

// Key of all device instances, relative to the machine key.
inline constexpr std::string_view kEnumKeyPath = "SYSTEM\\CurrentControlSet\\Enum";

class HiveSetupApi : public SetupApi {
 public:
  explicit HiveSetupApi(registry::Hive& hive);

  Error GetInfClass(const std::filesystem::path& inf, Guid* classGuid, std::string* className,
                    size_t classNameSize) override;
  Error CreateDeviceInfoList(const Guid* classGuid, DeviceInfoSet* set) override;
  Error GetClassDevs(const Guid* classGuid, uint32_t flags, DeviceInfoSet* set) override;
  Error DestroyDeviceInfoList(DeviceInfoSet set) override;
  Error CreateDeviceInfo(DeviceInfoSet set, std::string_view deviceName, const Guid& classGuid,
                         uint32_t flags, DeviceInfoData* device) override;
  Error EnumDeviceInfo(DeviceInfoSet set, uint32_t index, DeviceInfoData* device) override;
  Error GetDeviceInstanceId(const DeviceInfoData& device, std::string* instanceId) override;
  Error GetDeviceRegistryProperty(const DeviceInfoData& device, Property property,
                                  registry::ValueType* type, std::span<uint8_t> buffer,
                                  uint32_t* requiredSize) override;
  Error SetDeviceRegistryProperty(const DeviceInfoData& device, Property property,
                                  std::span<const uint8_t> data) override;
  Error RegisterDevice(const DeviceInfoData& device) override;
  Error RemoveDevice(const DeviceInfoData& device) override;
  Error CreateDevRegKey(const DeviceInfoData& device, registry::KeyId* key) override;
  Error OpenDevRegKey(const DeviceInfoData& device, registry::KeyId* key) override;
  registry::Hive& hive() override { return hive_; }

 private:
  struct Element {
    std::string instanceId;
    Guid classGuid;
    bool registered = false;
    std::map<Property, std::vector<uint8_t>> pending;  // properties set before registration
  };
  struct InfoSet {
    std::optional<Guid> classGuid;
    std::vector<Element> elements;
  };

  Element* Find(const DeviceInfoData& device);
  bool InstanceTaken(std::string_view instanceId);
  Error InstanceKey(const Element& element, registry::KeyId* key);

  registry::Hive& hive_;
  std::mutex mutex_;
  std::map<DeviceInfoSet, InfoSet> sets_;
  DeviceInfoSet nextSet_ = 1;
};

}  // namespace vsp::setupapi
