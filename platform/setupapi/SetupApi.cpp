/*
 * Keeps device information sets in memory and the registered devices in a registry hive. A
 * DeviceInfoData names an element by set handle and index, and Find turns it back into the
 * element. Properties of a new element collect in its pending map until RegisterDevice writes them
 * with the instance key; from then on reads and writes go to the hive. One mutex guards the sets,
 * and the private helpers rely on their caller holding it.
 */
#include "platform/setupapi/SetupApi.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "platform/setupapi/InfClass.h"

namespace vsp::setupapi {
namespace {

using registry::KeyId;
using registry::Status;
using registry::ValueType;

constexpr size_t kMaxInfBytes = 1 << 20;
constexpr size_t kMaxPropertyBytes = 1 << 16;
constexpr size_t kMaxIdComponent = 200;
constexpr std::string_view kDeviceParameters = "Device Parameters";

struct PropertyInfo {
  const char* valueName;
  ValueType type;
};

// Registration, later writes and reads all take the value name from here, so changing a name makes
// values already stored under the old one unreachable.
PropertyInfo InfoOf(Property property) {
  switch (property) {
    case Property::HardwareId:
      return {"HardwareID", ValueType::MultiSz};
    case Property::FriendlyName:
      return {"FriendlyName", ValueType::Sz};
    case Property::DeviceDesc:
      return {"DeviceDesc", ValueType::Sz};
    case Property::Service:
      return {"Service", ValueType::Sz};
    case Property::Class:
      return {"Class", ValueType::Sz};
    case Property::ClassGuid:
      return {"ClassGUID", ValueType::Sz};
  }
  return {"", ValueType::None};
}

// Folds ASCII letters only, so the result does not depend on the locale.
char Fold(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameId(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Accepts printable ASCII without space, comma or backslash. Bytes from 0x80 up fail on either
// kind of char: as negative numbers they are below the space, as positive ones above '~'.
bool ValidIdComponent(std::string_view part) {
  if (part.empty() || part.size() > kMaxIdComponent) return false;
  for (const char c : part) {
    if (c <= ' ' || c > '~' || c == ',' || c == '\\') return false;
  }
  return true;
}

// Needs exactly three valid parts: "ROOT\PORTS\0000" passes and "ROOT\PORTS" has only two. A
// leading, doubled or trailing backslash yields an empty part, which ValidIdComponent refuses.
bool ValidInstanceId(std::string_view id) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t end = id.find('\\', start);
    const std::string_view part =
        id.substr(start, end == std::string_view::npos ? id.npos : end - start);
    if (!ValidIdComponent(part)) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 3;
}

std::string EnumPath(std::string_view instanceId) {
  return std::string(kEnumKeyPath) + "\\" + std::string(instanceId);
}

}  // namespace

const char* ErrorText(Error error) {
  switch (error) {
    case Error::Ok:
      return "success";
    case Error::FileNotFound:
      return "the INF file cannot be read";
    case Error::InvalidInf:
      return "the INF file declares no valid class";
    case Error::InsufficientBuffer:
      return "the buffer is too small";
    case Error::InvalidHandle:
      return "no such device information set";
    case Error::InvalidParameter:
      return "invalid parameter";
    case Error::InvalidDeviceId:
      return "invalid device instance ID";
    case Error::DevinstAlreadyExists:
      return "the device instance exists already";
    case Error::ClassMismatch:
      return "the device's class differs from the set's class";
    case Error::NotRegistered:
      return "the device is not registered";
    case Error::NoSuchDevinst:
      return "no such device instance";
    case Error::InvalidData:
      return "the device has no such property";
    case Error::NoMoreItems:
      return "no more items";
    case Error::RegistryError:
      return "registry failure";
  }
  return "unknown error";
}

HiveSetupApi::HiveSetupApi(registry::Hive& hive) : hive_(hive) {}

Error HiveSetupApi::GetInfClass(const std::filesystem::path& inf, Guid* classGuid,
                                std::string* className, size_t classNameSize) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(inf, ec)) return Error::FileNotFound;
  const uintmax_t size = std::filesystem::file_size(inf, ec);
  // The size is checked before reading, so an oversized file is never loaded. Exactly 1,048,576
  // bytes is still accepted.
  if (ec || size > kMaxInfBytes) return Error::InvalidInf;
  std::ifstream in(inf, std::ios::binary);
  if (!in) return Error::FileNotFound;
  std::string bytes;
  try {
    // The stream buffer throws on a read error whatever the stream's exception mask.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return Error::FileNotFound;
  }
  // Parsed into locals so that a name too long for the caller leaves both outputs untouched.
  Guid guid;
  std::string name;
  if (ParseInfClass(bytes, &guid, &name) != InfClassResult::Ok) return Error::InvalidInf;
  // The added 1 is the terminator: with a size of 32, a name of 31 characters fits and one of 32
  // does not.
  if (name.size() + 1 > classNameSize) return Error::InsufficientBuffer;
  *classGuid = guid;
  *className = name;
  return Error::Ok;
}

Error HiveSetupApi::CreateDeviceInfoList(const Guid* classGuid, DeviceInfoSet* set) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Without a class GUID the optional stays empty, and CreateDeviceInfo then accepts elements of
  // any class.
  InfoSet info;
  if (classGuid != nullptr) info.classGuid = *classGuid;
  *set = nextSet_++;
  // Handles count up from 1 and are not reused, so 0 is never given out and a destroyed handle
  // does not come to mean a later set.
  sets_.emplace(*set, std::move(info));
  return Error::Ok;
}

Error HiveSetupApi::GetClassDevs(const Guid* classGuid, uint32_t flags, DeviceInfoSet* set) {
  if ((flags & DIGCF_ALLCLASSES) == 0 && classGuid == nullptr) return Error::InvalidParameter;
  InfoSet info;
  // With DIGCF_ALLCLASSES the filter stays empty, even when the caller also passes a class GUID.
  if ((flags & DIGCF_ALLCLASSES) == 0) info.classGuid = *classGuid;
  KeyId enumKey = 0;
  const Status opened = hive_.OpenKey(registry::kMachineKey, kEnumKeyPath, &enumKey);
  // A hive without the Enum key simply has no devices: the loop below is skipped and the caller
  // gets an empty set.
  if (opened != Status::Ok && opened != Status::NotFound) return Error::RegistryError;
  // Instance keys are three levels below Enum: enumerator, device, instance.
  std::string enumerator;
  for (uint32_t i = 0; opened == Status::Ok && hive_.EnumKey(enumKey, i, &enumerator) == Status::Ok;
       ++i) {
    KeyId enumeratorKey = 0;
    // A key that cannot be opened is skipped here and at the two deeper levels, so one bad entry
    // does not fail the whole listing.
    if (hive_.OpenKey(enumKey, enumerator, &enumeratorKey) != Status::Ok) continue;
    std::string device;
    for (uint32_t j = 0; hive_.EnumKey(enumeratorKey, j, &device) == Status::Ok; ++j) {
      KeyId deviceKey = 0;
      if (hive_.OpenKey(enumeratorKey, device, &deviceKey) != Status::Ok) continue;
      std::string instance;
      for (uint32_t k = 0; hive_.EnumKey(deviceKey, k, &instance) == Status::Ok; ++k) {
        KeyId instanceKey = 0;
        if (hive_.OpenKey(deviceKey, instance, &instanceKey) != Status::Ok) continue;
        Element element;
        element.instanceId = enumerator + "\\" + device + "\\" + instance;
        element.registered = true;
        registry::Value value;
        // A missing or malformed ClassGUID leaves the element with the default Guid. The device
        // still appears when all classes are listed, but a search for its intended class passes it
        // by.
        if (hive_.QueryValue(instanceKey, "ClassGUID", &value) == Status::Ok) {
          if (const std::optional<Guid> guid = Guid::Parse(registry::SzText(value.data))) {
            element.classGuid = *guid;
          }
        }
        if (info.classGuid && !(element.classGuid == *info.classGuid)) continue;
        info.elements.push_back(std::move(element));
      }
    }
  }
  // The scan filled only locals, so the lock is needed just to take a handle and publish the
  // finished set.
  std::lock_guard<std::mutex> guard(mutex_);
  *set = nextSet_++;
  sets_.emplace(*set, std::move(info));
  return Error::Ok;
}

Error HiveSetupApi::DestroyDeviceInfoList(DeviceInfoSet set) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Elements still unregistered are lost with the set, while instance keys in the hive stay.
  // Destroying the same handle twice gives InvalidHandle the second time.
  return sets_.erase(set) == 1 ? Error::Ok : Error::InvalidHandle;
}

// Looks in two places: unregistered elements of all sets, which the hive does not know yet, and
// then the hive itself. Registered elements are passed over because their key decides, so an ID
// becomes free again after RemoveDevice although the element is still in its set. The caller must
// hold mutex_.
bool HiveSetupApi::InstanceTaken(std::string_view instanceId) {
  for (const auto& [handle, info] : sets_) {
    for (const Element& element : info.elements) {
      if (!element.registered && SameId(element.instanceId, instanceId)) return true;
    }
  }
  KeyId key = 0;
  // Any status but NotFound counts as taken, so an ID is not handed out when the hive cannot tell.
  return hive_.OpenKey(registry::kMachineKey, EnumPath(instanceId), &key) != Status::NotFound;
}

Error HiveSetupApi::CreateDeviceInfo(DeviceInfoSet set, std::string_view deviceName,
                                     const Guid& classGuid, uint32_t flags,
                                     DeviceInfoData* device) {
  if ((flags & ~DICD_GENERATE_ID) != 0) return Error::InvalidParameter;
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = sets_.find(set);
  if (it == sets_.end()) return Error::InvalidHandle;
  InfoSet& info = it->second;
  // A set made for one class takes only elements of that class.
  if (info.classGuid && !(*info.classGuid == classGuid)) return Error::ClassMismatch;
  std::string instanceId;
  if ((flags & DICD_GENERATE_ID) != 0) {
    if (!ValidIdComponent(deviceName)) return Error::InvalidDeviceId;
    std::string upper;
    for (const char c : deviceName) upper += Fold(c);
    // Tries 0000 to 9999 and keeps the first free number: for "Ports", with 0000 already in use,
    // the result is "ROOT\PORTS\0001".
    for (int n = 0; n <= 9999 && instanceId.empty(); ++n) {
      char number[16];
      std::snprintf(number, sizeof number, "%04d", n);
      const std::string candidate = "ROOT\\" + upper + "\\" + number;
      if (!InstanceTaken(candidate)) instanceId = candidate;
    }
    if (instanceId.empty()) return Error::DevinstAlreadyExists;
  } else {
    if (!ValidInstanceId(deviceName)) return Error::InvalidDeviceId;
    // The comparison ignores ASCII case for unregistered elements, so "root\ports\0000" collides
    // with a pending "ROOT\PORTS\0000".
    if (InstanceTaken(deviceName)) return Error::DevinstAlreadyExists;
    instanceId = std::string(deviceName);
  }
  Element element;
  element.instanceId = std::move(instanceId);
  element.classGuid = classGuid;
  // Elements are only appended and never erased from a set, so the index returned in `device`
  // stays right for as long as the set exists.
  info.elements.push_back(std::move(element));
  *device = {set, static_cast<uint32_t>(info.elements.size() - 1), classGuid};
  return Error::Ok;
}

Error HiveSetupApi::EnumDeviceInfo(DeviceInfoSet set, uint32_t index, DeviceInfoData* device) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = sets_.find(set);
  if (it == sets_.end()) return Error::InvalidHandle;
  if (index >= it->second.elements.size()) return Error::NoMoreItems;
  *device = {set, index, it->second.elements[index].classGuid};
  return Error::Ok;
}

// Null for an unknown set or an index past the end. The pointer goes into a vector that may move
// when an element is added, so use it only while mutex_ is held.
HiveSetupApi::Element* HiveSetupApi::Find(const DeviceInfoData& device) {
  const auto it = sets_.find(device.set);
  if (it == sets_.end() || device.member >= it->second.elements.size()) return nullptr;
  return &it->second.elements[device.member];
}

Error HiveSetupApi::GetDeviceInstanceId(const DeviceInfoData& device, std::string* instanceId) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  *instanceId = element->instanceId;
  return Error::Ok;
}

// Opens the key anew on each call, because the device may have been removed through another set.
// The element's registered flag does not show that; the failed open does, as NoSuchDevinst.
Error HiveSetupApi::InstanceKey(const Element& element, KeyId* key) {
  if (!element.registered) return Error::NotRegistered;
  const Status s = hive_.OpenKey(registry::kMachineKey, EnumPath(element.instanceId), key);
  if (s == Status::NotFound) return Error::NoSuchDevinst;
  return s == Status::Ok ? Error::Ok : Error::RegistryError;
}

Error HiveSetupApi::GetDeviceRegistryProperty(const DeviceInfoData& device, Property property,
                                              ValueType* type, std::span<uint8_t> buffer,
                                              uint32_t* requiredSize) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  const PropertyInfo info = InfoOf(property);
  registry::Value value;
  if (element->registered) {
    KeyId key = 0;
    if (const Error e = InstanceKey(*element, &key); e != Error::Ok) return e;
    const Status s = hive_.QueryValue(key, info.valueName, &value);
    if (s == Status::NotFound) return Error::InvalidData;
    if (s != Status::Ok) return Error::RegistryError;
  } else {
    const auto it = element->pending.find(property);
    if (it == element->pending.end()) return Error::InvalidData;
    // Pending data is stored without a type, so the type comes from the table. For a registered
    // device it is the type found in the hive.
    value.type = info.type;
    value.data = it->second;
  }
  // Type and size are reported before the buffer is checked, so a caller can pass an empty buffer
  // to learn the size and then call again.
  if (type != nullptr) *type = value.type;
  if (requiredSize != nullptr) *requiredSize = static_cast<uint32_t>(value.data.size());
  if (buffer.size() < value.data.size()) return Error::InsufficientBuffer;
  std::copy(value.data.begin(), value.data.end(), buffer.begin());
  return Error::Ok;
}

Error HiveSetupApi::SetDeviceRegistryProperty(const DeviceInfoData& device, Property property,
                                              std::span<const uint8_t> data) {
  // Registry strings are made of 2-byte units, so an odd length would cut one in half. Up to
  // 65,536 bytes are accepted; whether the text is terminated is not checked.
  if (data.empty() || data.size() % 2 != 0 || data.size() > kMaxPropertyBytes) {
    return Error::InvalidParameter;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  const PropertyInfo info = InfoOf(property);
  if (!element->registered) {
    // Setting a property again before registration replaces the earlier data.
    element->pending[property].assign(data.begin(), data.end());
    return Error::Ok;
  }
  KeyId key = 0;
  if (const Error e = InstanceKey(*element, &key); e != Error::Ok) return e;
  return hive_.SetValue(key, info.valueName, info.type, data) == Status::Ok ? Error::Ok
                                                                            : Error::RegistryError;
}

Error HiveSetupApi::RegisterDevice(const DeviceInfoData& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  // Registering twice is harmless: the second call writes nothing and returns Ok.
  if (element->registered) return Error::Ok;
  // The key and its values are written within one transaction, so Commit must come after the last
  // of them.
  registry::Hive::Transaction transaction(hive_);
  KeyId key = 0;
  bool created = false;
  if (hive_.CreateKey(registry::kMachineKey, EnumPath(element->instanceId), false, &key,
                      &created) != Status::Ok) {
    return Error::RegistryError;
  }
  // The ID was free when the element was made, but nothing reserved it in the hive. A key that has
  // appeared since is reported and not filled with this device's values.
  if (!created) return Error::DevinstAlreadyExists;
  bool ok = hive_.SetValue(key, "ClassGUID", ValueType::Sz,
                           registry::SzData(element->classGuid.ToString())) == Status::Ok;
  // These come after the class GUID above, so a pending ClassGuid property replaces the value just
  // written. Once a write fails, `ok` stops the remaining ones.
  for (const auto& [property, data] : element->pending) {
    const PropertyInfo info = InfoOf(property);
    ok = ok && hive_.SetValue(key, info.valueName, info.type, data) == Status::Ok;
  }
  if (!ok || transaction.Commit() != Status::Ok) return Error::RegistryError;
  // Changed only after a successful commit: from here on properties are read from the hive. After
  // a failure the element keeps its pending data, so the call can be repeated.
  element->registered = true;
  element->pending.clear();
  return Error::Ok;
}

Error HiveSetupApi::RemoveDevice(const DeviceInfoData& device) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  if (!element->registered) return Error::NotRegistered;
  // The element itself stays in the set, which keeps the other indexes valid; later property calls
  // on it find no key and return NoSuchDevinst.
  const Status s = hive_.DeleteKey(registry::kMachineKey, EnumPath(element->instanceId));
  if (s == Status::NotFound) return Error::NoSuchDevinst;
  return s == Status::Ok ? Error::Ok : Error::RegistryError;
}

Error HiveSetupApi::CreateDevRegKey(const DeviceInfoData& device, KeyId* key) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  KeyId instance = 0;
  // The instance key is opened, not created, so asking for the hardware key of a removed device
  // fails and does not bring the device back.
  if (const Error e = InstanceKey(*element, &instance); e != Error::Ok) return e;
  return hive_.CreateKey(instance, kDeviceParameters, false, key) == Status::Ok
             ? Error::Ok
             : Error::RegistryError;
}

Error HiveSetupApi::OpenDevRegKey(const DeviceInfoData& device, KeyId* key) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Element* element = Find(device);
  if (element == nullptr) return Error::InvalidParameter;
  KeyId instance = 0;
  if (const Error e = InstanceKey(*element, &instance); e != Error::Ok) return e;
  const Status s = hive_.OpenKey(instance, kDeviceParameters, key);
  // The same error covers two cases: InstanceKey returns it when the device is gone, and this line
  // when the device exists but has no hardware key yet.
  if (s == Status::NotFound) return Error::NoSuchDevinst;
  return s == Status::Ok ? Error::Ok : Error::RegistryError;
}

}  // namespace vsp::setupapi
