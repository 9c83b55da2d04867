// Kernel registry access on the hive: key handles, values and the Plug and Play keys.
#include <algorithm>
#include <cstring>

#include "driver/platform/Internal.h"
#include "driver/platform/RegistryInternal.h"
#include "driver/platform/rootbus.h"

using vsp::registry::Hive;
using vsp::registry::KeyId;
using vsp::registry::Status;

namespace vsp::kernel {
namespace {

// Serves the kernel-style key calls, and the opening of a device's own registry keys, from a hive
// object. An object-attributes name is turned into a parent key and a hive path, the hive resolves
// them to a KeyId, and OpenKeyHandle puts that id behind a handle. Later calls go back from handle
// to id with KeyFromHandle, call the hive and translate its status into an NTSTATUS. They share
// this one pointer, which SetKernelHive must set first: the opening routines test it for null, the
// handle-based ones do not.
Hive* theHive = nullptr;

// Body of the object behind a key handle. It holds the id and not the key itself, so a key can be
// deleted while handles to it are open; calls through such a handle then report
// STATUS_KEY_DELETED.
struct KeyObject {
  KeyId id;
};

// Delete routine handed to ObRegisterObject. It has to match the `new` in OpenKeyHandle.
void DeleteKeyObject(PVOID object) {
  delete static_cast<KeyObject*>(object);
}

// Adds the key rights behind each generic bit, then drops the four generic bits. GENERIC_READ |
// KEY_SET_VALUE comes out as KEY_READ | KEY_SET_VALUE. The MAXIMUM_ALLOWED bit is not in the final
// mask, so it stays set next to KEY_ALL_ACCESS.
ACCESS_MASK MapKeyAccess(ACCESS_MASK access) {
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (access & (GENERIC_ALL | 0x02000000 /* MAXIMUM_ALLOWED */)) access |= KEY_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Where the name of an OBJECT_ATTRIBUTES starts: the key it is relative to and the hive path
// below that key.
NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, KeyId* parent, std::string* path) {
  if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  // A null ObjectName is allowed and leaves the name empty. That only works together with a root
  // directory, because the absolute branch below refuses an empty name.
  if (attributes->ObjectName != nullptr && !UnicodeText(attributes->ObjectName, &name)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (attributes->RootDirectory != nullptr) {
    // Access 0 asks for no particular right, so a key handle opened for any purpose can serve as
    // the root.
    NTSTATUS status = KeyFromHandle(attributes->RootDirectory, 0, parent);
    if (!NT_SUCCESS(status)) return status;
    // A name below a root directory must be relative: "Parameters" is accepted, "\Parameters" is
    // not.
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
    *path = vsp::registry::Utf16ToUtf8(name);
    return STATUS_SUCCESS;
  }
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  // A well-formed absolute name outside \Registry\Machine, such as one under \Registry\User,
  // counts as a missing key and not as a bad name.
  if (!RegistryHivePathFromKernelName(name, path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  *parent = vsp::registry::kMachineKey;
  return STATUS_SUCCESS;
}

// Writes a ULONG at `offset` of an unaligned buffer.
void PutUlong(UCHAR* buffer, size_t offset, ULONG value) {
  std::memcpy(buffer + offset, &value, sizeof(value));
}

// Fills one of the value records. `fixed` is the size of the part before the name or data.
NTSTATUS FormatValue(KEY_VALUE_INFORMATION_CLASS informationClass, const std::u16string& name,
                     ULONG type, const std::vector<uint8_t>& data, PVOID information, ULONG length,
                     PULONG resultLength) {
  // These limits keep the ULONG sums below from wrapping: at most 0x7FFF0000 data bytes and 0xFFFE
  // name bytes plus a small header stay well under 4 GB.
  if (data.size() > 0x7FFF0000 || name.size() > 0x7FFF) return STATUS_INSUFFICIENT_RESOURCES;
  auto* out = static_cast<UCHAR*>(information);
  ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  ULONG dataBytes = static_cast<ULONG>(data.size());
  ULONG fixed;
  ULONG required;
  switch (informationClass) {
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      required = fixed + nameBytes;
      break;
    case KeyValueFullInformation:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // The data starts at the next multiple of 4 after the name. With a 20-byte header and a name
      // of 3 characters (6 bytes), (20 + 6 + 3) & ~3 gives 28, and 4 bytes of data make 32
      // required.
      required = ((fixed + nameBytes + 3) & ~3u) + dataBytes;
      break;
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      required = fixed + dataBytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // Set before the length is looked at, so that a caller can pass length 0, read the needed size
  // and call again with a large enough buffer.
  if (resultLength != nullptr) *resultLength = required;
  // Tested ahead of the null pointer: a size probe with no buffer ends as STATUS_BUFFER_TOO_SMALL,
  // and a null buffer is an error only when the length claims room for the header.
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  // Between `fixed` and `required` the header is still written, with the full lengths, and the
  // result is STATUS_BUFFER_OVERFLOW. A name is cut to what fits, but data is written whole or not
  // at all. For a partial record with 4 data bytes, lengths 12 to 15 get the header only.
  bool complete = length >= required;
  switch (informationClass) {
    case KeyValueBasicInformation:
      PutUlong(out, 0, 0);
      PutUlong(out, 4, type);
      PutUlong(out, 8, nameBytes);
      std::memcpy(out + fixed, name.data(), std::min(nameBytes, length - fixed));
      break;
    case KeyValueFullInformation: {
      ULONG dataOffset = (fixed + nameBytes + 3) & ~3u;
      PutUlong(out, 0, 0);
      PutUlong(out, 4, type);
      PutUlong(out, 8, dataOffset);
      PutUlong(out, 12, dataBytes);
      PutUlong(out, 16, nameBytes);
      std::memcpy(out + fixed, name.data(), std::min(nameBytes, length - fixed));
      if (complete) {
        // Clears the alignment gap so that it does not keep old buffer contents; in the
        // 3-character example these are the 2 bytes at offsets 26 and 27.
        if (dataOffset > fixed + nameBytes)
          std::memset(out + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
        if (dataBytes != 0) std::memcpy(out + dataOffset, data.data(), dataBytes);
      }
      break;
    }
    case KeyValuePartialInformation:
      PutUlong(out, 0, 0);
      PutUlong(out, 4, type);
      PutUlong(out, 8, dataBytes);
      // An empty vector may return a null data pointer, which memcpy must not be given even for 0
      // bytes.
      if (complete && dataBytes != 0) std::memcpy(out + fixed, data.data(), dataBytes);
      break;
  }
  return complete ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// NotFound from a value operation: the value is missing, or the key itself was deleted.
NTSTATUS ValueNotFound(KeyId key) {
  // The path is asked for only to learn whether the key still exists; its text is dropped.
  std::string path;
  if (theHive->KeyPath(key, &path) == Status::NotFound) return STATUS_KEY_DELETED;
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

// The pointer is stored, not owned: nothing here deletes the hive, so it must outlive the calls
// that use it.
void SetKernelHive(Hive* hive) {
  theHive = hive;
}

// NotFound becomes the "no such name" status here. Callers that already hold a key handle test for
// NotFound first, because for them it can mean that the key was deleted. A status outside the list
// ends as STATUS_UNSUCCESSFUL.
NTSTATUS StatusFromHive(Status status) {
  switch (status) {
    case Status::Ok:
      return STATUS_SUCCESS;
    case Status::NotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case Status::NoMoreItems:
      return STATUS_NO_MORE_ENTRIES;
    case Status::InvalidName:
      return STATUS_OBJECT_NAME_INVALID;
    case Status::ChildMustBeVolatile:
      return STATUS_CHILD_MUST_BE_VOLATILE;
    case Status::Corrupt:
      return STATUS_REGISTRY_CORRUPT;
    case Status::Busy:
    case Status::IoError:
      return STATUS_REGISTRY_IO_FAILED;
  }
  return STATUS_UNSUCCESSFUL;
}

// Wraps the id in a new object, registers it under the key type and opens a handle to it.
// Ownership moves at registration: before it the object is freed with delete, afterwards only by
// giving up references.
NTSTATUS OpenKeyHandle(KeyId key, ACCESS_MASK access, PHANDLE handle) {
  auto* object = new KeyObject{key};
  NTSTATUS status = ObRegisterObject(object, *CmKeyObjectType, DeleteKeyObject);
  if (!NT_SUCCESS(status)) {
    // Registration failed, so no reference count stands behind the object and it has to be freed
    // directly.
    delete object;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = ObOpenObjectHandle(object, MapKeyAccess(access), handle);
  // Needed on failure too: when no handle was opened, this gives up the creator's reference and
  // the object goes away through DeleteKeyObject.
  ObDereferenceObject(object);  // the handle holds the object now
  return status;
}

NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK neededAccess, KeyId* key) {
  PVOID object = nullptr;
  OBJECT_HANDLE_INFORMATION information{};
  // The type argument is what makes the cast to KeyObject below valid, since a handle to another
  // kind of object fails here.
  NTSTATUS status = ObReferenceObjectByHandle(handle, neededAccess, *CmKeyObjectType, KernelMode,
                                              &object, &information);
  if (!NT_SUCCESS(status)) return status;
  *key = static_cast<KeyObject*>(object)->id;
  // The reference is held just long enough to copy the id. Nothing keeps the hive key in place
  // afterwards, so each caller must be ready for NotFound from the hive.
  ObDereferenceObject(object);
  // Kernel handles are not access-checked: a key opened with STANDARD_RIGHTS_READ can be
  // queried, as drivers expect.
  static_cast<void>(neededAccess);
  return STATUS_SUCCESS;
}

bool Utf8FromUnicode(const UNICODE_STRING* string, std::string* text) {
  if (string == nullptr) {
    text->clear();
    return true;
  }
  std::u16string wide;
  // On failure `text` keeps its former contents.
  if (!UnicodeText(string, &wide)) return false;
  *text = vsp::registry::Utf16ToUtf8(wide);
  return true;
}

// Splits at the last backslash, opens what is before it and creates what is after it. "SYSTEM\A\B"
// opens "SYSTEM\A" from the machine key and creates "B" there; a path without a backslash is
// created directly under the machine key. If the upper part cannot be opened, that status is
// returned and nothing is created.
Status CreateLastComponent(Hive& hive, std::string_view path, bool isVolatile, KeyId* key,
                           bool* created) {
  size_t split = path.rfind('\\');
  KeyId parent = vsp::registry::kMachineKey;
  std::string_view last = path;
  if (split != std::string_view::npos) {
    if (Status s = hive.OpenKey(vsp::registry::kMachineKey, path.substr(0, split), &parent);
        s != Status::Ok) {
      return s;
    }
    last = path.substr(split + 1);
  }
  return hive.CreateKey(parent, last, isVolatile, key, created);
}

}  // namespace vsp::kernel

using vsp::kernel::KeyFromHandle;
using vsp::kernel::StatusFromHive;

// Null until SetKernelHive has supplied a hive, so callers must test the result.
Hive* KernelHive() {
  return vsp::kernel::theHive;
}

// Cuts the machine prefix, in any letter case: "\REGISTRY\Machine\SYSTEM\Select" gives
// "SYSTEM\Select", and the bare prefix gives an empty path. On false `hivePath` is not written.
bool RegistryHivePathFromKernelName(std::u16string_view kernelName, std::string* hivePath) {
  constexpr std::u16string_view kMachine = u"\\Registry\\Machine";
  if (!vsp::kernel::StartsWithIgnoreCase(kernelName, kMachine)) return false;
  std::u16string_view rest = kernelName.substr(kMachine.size());
  if (!rest.empty()) {
    // The prefix must end at a component border; without this test "\Registry\MachineX" would pass
    // as a path below the machine key.
    if (rest[0] != u'\\') return false;
    rest.remove_prefix(1);
  }
  *hivePath = vsp::registry::Utf16ToUtf8(rest);
  return true;
}

// The name is resolved before the hive is tested, so a malformed name gets its own error even with
// no hive set. A missing hive looks like a missing key.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes) {
  if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  KeyId parent = 0;
  std::string path;
  NTSTATUS status = vsp::kernel::ResolveName(objectAttributes, &parent, &path);
  if (!NT_SUCCESS(status)) return status;
  if (vsp::kernel::theHive == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  KeyId key = 0;
  Status opened = vsp::kernel::theHive->OpenKey(parent, path, &key);
  if (opened != Status::Ok) return StatusFromHive(opened);
  return vsp::kernel::OpenKeyHandle(key, desiredAccess, keyHandle);
}

// Opens the key if it exists and creates it otherwise, with `created` carrying the difference to
// the disposition. The title index and class name are ignored.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                     POBJECT_ATTRIBUTES objectAttributes, ULONG /*titleIndex*/,
                     PUNICODE_STRING /*className*/, ULONG createOptions, PULONG disposition) {
  if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  KeyId parent = 0;
  std::string path;
  NTSTATUS status = vsp::kernel::ResolveName(objectAttributes, &parent, &path);
  if (!NT_SUCCESS(status)) return status;
  Hive* hive = vsp::kernel::theHive;
  if (hive == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // With an empty path, which needs a root directory, the parent itself is opened again and
  // reported as REG_OPENED_EXISTING_KEY.
  KeyId key = parent;
  bool created = false;
  if (!path.empty()) {
    // Only the last component is created; the levels above it must exist.
    size_t split = path.rfind('\\');
    if (split != std::string::npos) {
      // For "A\B\C" this moves `parent` down to "A\B", leaving "C" for CreateKey.
      Status s = hive->OpenKey(parent, std::string_view(path).substr(0, split), &parent);
      if (s != Status::Ok) return StatusFromHive(s);
    }
    std::string_view last =
        std::string_view(path).substr(split == std::string::npos ? 0 : split + 1);
    Status s =
        hive->CreateKey(parent, last, (createOptions & REG_OPTION_VOLATILE) != 0, &key, &created);
    if (s != Status::Ok) return StatusFromHive(s);
  }
  status = vsp::kernel::OpenKeyHandle(key, desiredAccess, keyHandle);
  if (NT_SUCCESS(status) && disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return status;
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
  KeyId key = 0;
  NTSTATUS status = KeyFromHandle(keyHandle, DELETE, &key);
  if (!NT_SUCCESS(status)) return status;
  // The machine key is the root from which paths are resolved here, so it cannot be deleted.
  if (key == vsp::registry::kMachineKey) return STATUS_ACCESS_DENIED;
  Status s = vsp::kernel::theHive->DeleteKey(key, "");
  // The handle was valid, so NotFound means that the key behind it is already gone.
  return s == Status::NotFound ? STATUS_KEY_DELETED : StatusFromHive(s);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength) {
  KeyId key = 0;
  NTSTATUS status = KeyFromHandle(keyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::string name;
  if (!vsp::kernel::Utf8FromUnicode(valueName, &name)) return STATUS_INVALID_PARAMETER;
  vsp::registry::Value value;
  Status s = vsp::kernel::theHive->QueryValue(key, name, &value);
  // The hive gives the same status for a missing value and a deleted key; ValueNotFound tells them
  // apart.
  if (s == Status::NotFound) return vsp::kernel::ValueNotFound(key);
  if (s != Status::Ok) return StatusFromHive(s);
  // The record carries the name as the hive returned it, not as the caller spelled it.
  return vsp::kernel::FormatValue(keyValueInformationClass, vsp::registry::Utf8ToUtf16(value.name),
                                  static_cast<ULONG>(value.type), value.data, keyValueInformation,
                                  length, resultLength);
}

// Callers count the index up from 0 until STATUS_NO_MORE_ENTRIES, which comes from the hive's
// NoMoreItems.
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index,
                             KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                             PVOID keyValueInformation, ULONG length, PULONG resultLength) {
  KeyId key = 0;
  NTSTATUS status = KeyFromHandle(keyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  vsp::registry::Value value;
  Status s = vsp::kernel::theHive->EnumValue(key, index, &value);
  // Running past the last value has a status of its own, so NotFound can only concern the key.
  if (s == Status::NotFound) return STATUS_KEY_DELETED;
  if (s != Status::Ok) return StatusFromHive(s);
  return vsp::kernel::FormatValue(keyValueInformationClass, vsp::registry::Utf8ToUtf16(value.name),
                                  static_cast<ULONG>(value.type), value.data, keyValueInformation,
                                  length, resultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                        PVOID keyInformation, ULONG length, PULONG resultLength) {
  KeyId key = 0;
  NTSTATUS status = KeyFromHandle(keyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  // Only the basic record is supported, and other classes are refused before the hive is asked.
  if (keyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  std::string name8;
  Status s = vsp::kernel::theHive->EnumKey(key, index, &name8);
  if (s == Status::NotFound) return STATUS_KEY_DELETED;
  if (s != Status::Ok) return StatusFromHive(s);
  std::u16string name = vsp::registry::Utf8ToUtf16(name8);
  ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  // Follows the same size protocol as FormatValue. The header is 16 bytes, so a subkey "Enum"
  // needs 24; with length 20 the caller gets "En", the full name length and
  // STATUS_BUFFER_OVERFLOW.
  if (resultLength != nullptr) *resultLength = fixed + nameBytes;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  if (keyInformation == nullptr) return STATUS_INVALID_PARAMETER;
  auto* out = static_cast<UCHAR*>(keyInformation);
  std::memset(out, 0, 8);  // LastWriteTime is not kept
  vsp::kernel::PutUlong(out, 8, 0);
  vsp::kernel::PutUlong(out, 12, nameBytes);
  std::memcpy(out + fixed, name.data(), std::min(nameBytes, length - fixed));
  return length >= fixed + nameBytes ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Stores the type number as given, without checking that the data suits it. Null data is accepted
// with size 0 and stores an empty value.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG /*titleIndex*/,
                       ULONG type, PVOID data, ULONG dataSize) {
  KeyId key = 0;
  NTSTATUS status = KeyFromHandle(keyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
  std::string name;
  if (!vsp::kernel::Utf8FromUnicode(valueName, &name)) return STATUS_INVALID_PARAMETER;
  Status s = vsp::kernel::theHive->SetValue(
      key, name, static_cast<vsp::registry::ValueType>(type),
      std::span<const uint8_t>(static_cast<const uint8_t*>(data), dataSize));
  // Setting does not need the value to exist beforehand, so NotFound means that the key was
  // deleted.
  return s == Status::NotFound ? STATUS_KEY_DELETED : StatusFromHive(s);
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
  KeyId key = 0;
  NTSTATUS status = KeyFromHandle(keyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::string name;
  if (!vsp::kernel::Utf8FromUnicode(valueName, &name)) return STATUS_INVALID_PARAMETER;
  Status s = vsp::kernel::theHive->DeleteValue(key, name);
  if (s == Status::NotFound) return vsp::kernel::ValueNotFound(key);
  return StatusFromHive(s);
}

// Opens one of two keys of a device, creating it as a stable key if it is missing: "Device
// Parameters" below the instance key, or the driver's key below Control\Class, found through the
// instance's "Driver" value.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE devInstRegKey) {
  // A device object without a DeviceNode has no instance path to start from. IoCreateRootDevice
  // sets the node on the physical device objects it makes.
  if (deviceObject == nullptr || deviceObject->DeviceNode == nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (devInstRegKey == nullptr) return STATUS_INVALID_PARAMETER;
  Hive* hive = vsp::kernel::theHive;
  if (hive == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::string& instance = deviceObject->DeviceNode->InstanceKeyPath;
  std::string path;
  if (devInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
    path = instance + "\\Device Parameters";
  } else if (devInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
    KeyId instanceKey = 0;
    vsp::registry::Value driver;
    // The order of the tests matters: `instanceKey` is valid only after the open succeeded, and
    // `driver` only after the query.
    if (hive->OpenKey(vsp::registry::kMachineKey, instance, &instanceKey) != Status::Ok ||
        hive->QueryValue(instanceKey, "Driver", &driver) != Status::Ok ||
        (driver.type != vsp::registry::ValueType::Sz &&
         driver.type != vsp::registry::ValueType::ExpandSz)) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::string relative = vsp::registry::SzText(driver.data);
    // An empty value would otherwise lead to the Class key itself instead of one driver's key
    // below it.
    if (relative.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    path = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + relative;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  KeyId key = 0;
  Status s = hive->CreateKey(vsp::registry::kMachineKey, path, false, &key);
  if (s != Status::Ok) return StatusFromHive(s);
  return vsp::kernel::OpenKeyHandle(key, desiredAccess, devInstRegKey);
}
