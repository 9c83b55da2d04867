// Device interfaces: registration on physical device objects and their enabled state.
#include <cstdio>
#include <mutex>
#include <vector>

#include "driver/platform/Internal.h"
#include "driver/platform/io.h"
#include "driver/platform/rootbus.h"

namespace vsp::kernel {
namespace {

// Keeps one mutex-guarded list of device interfaces, in which the generated link name is the key.
// Registration builds the name from the device's instance ID, the class GUID and an optional
// reference string, and adds a disabled entry. Enabling and disabling find the entry by that name,
// and only enabled entries are reported to those asking by class. Entries go away with their
// device or at a full reset.
struct Interface {
  PDEVICE_OBJECT device;
  GUID guid;
  std::u16string name;
  bool enabled = false;
};

struct Interfaces {
  std::mutex mutex;
  std::vector<Interface> entries;
};

Interfaces& TheInterfaces() {
  static Interfaces interfaces;
  return interfaces;
}

// The text is 38 characters, so with its NUL it fits the 40-byte buffer.
std::u16string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return Utf16FromAscii(text);
}

}  // namespace

// Matches by device address, so it has to run while that address still belongs to the device; a
// later device at the same address would lose its interfaces too.
void RemoveDeviceInterfaces(PDEVICE_OBJECT physicalDeviceObject) {
  auto& interfaces = TheInterfaces();
  std::lock_guard lock(interfaces.mutex);
  std::erase_if(interfaces.entries,
                [&](const Interface& entry) { return entry.device == physicalDeviceObject; });
}

void ResetInterfaces() {
  auto& interfaces = TheInterfaces();
  std::lock_guard lock(interfaces.mutex);
  interfaces.entries.clear();
}

}  // namespace vsp::kernel

// Registering the same name again adds nothing and leaves its enabled state alone; the caller
// still gets a newly allocated copy of the name.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject,
                                   const GUID* interfaceClassGuid, PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName) {
  if (physicalDeviceObject == nullptr || physicalDeviceObject->DeviceNode == nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (interfaceClassGuid == nullptr || symbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string reference;
  if (referenceString != nullptr && !vsp::kernel::UnicodeText(referenceString, &reference)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string name =
      u"\\??\\" + vsp::kernel::Utf16FromAscii(physicalDeviceObject->DeviceNode->InstanceId);
  // The instance part is written in capitals with '#' for '\', as the system writes it.
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == u'\\') name[i] = u'#';
    if (name[i] >= u'a' && name[i] <= u'z') name[i] = static_cast<char16_t>(name[i] - 32);
  }
  name += u"#" + vsp::kernel::GuidText(*interfaceClassGuid);
  // The reference string is appended as given, and its backslash is what separates it from the
  // instance and GUID part.
  if (!reference.empty()) name += u"\\" + reference;

  auto& interfaces = vsp::kernel::TheInterfaces();
  {
    std::lock_guard lock(interfaces.mutex);
    bool known = false;
    for (const auto& entry : interfaces.entries) {
      if (vsp::kernel::EqualsIgnoreCase(entry.name, name)) known = true;
    }
    if (!known) {
      interfaces.entries.push_back({physicalDeviceObject, *interfaceClassGuid, name, false});
    }
  }
  return vsp::kernel::AllocateUnicodeString(name, symbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  std::u16string name;
  if (!vsp::kernel::UnicodeText(symbolicLinkName, &name)) return STATUS_INVALID_PARAMETER;
  auto& interfaces = vsp::kernel::TheInterfaces();
  std::lock_guard lock(interfaces.mutex);
  for (auto& entry : interfaces.entries) {
    if (!vsp::kernel::EqualsIgnoreCase(entry.name, name)) continue;
    if (enable) {
      // STATUS_OBJECT_NAME_EXISTS is informational and passes NT_SUCCESS, so enabling twice does
      // not look like a failure to the caller. Disabling twice returns an error status.
      if (entry.enabled) return STATUS_OBJECT_NAME_EXISTS;
      entry.enabled = true;
      return STATUS_SUCCESS;
    }
    if (!entry.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    entry.enabled = false;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Returns copies in registration order, which stay valid when entries are removed later.
std::vector<std::u16string> IoGetEnabledDeviceInterfaces(const GUID& interfaceClassGuid) {
  auto& interfaces = vsp::kernel::TheInterfaces();
  std::lock_guard lock(interfaces.mutex);
  std::vector<std::u16string> names;
  for (const auto& entry : interfaces.entries) {
    if (entry.enabled && entry.guid == interfaceClassGuid) names.push_back(entry.name);
  }
  return names;
}
