// Run-time library registry helpers: query tables, writing and deleting values by path.
#include <cstring>
#include <vector>

#include "driver/platform/Internal.h"
#include "driver/platform/RegistryInternal.h"
#include "driver/platform/pool.h"

using vsp::registry::Hive;
using vsp::registry::KeyId;
using vsp::registry::Status;

namespace vsp::kernel {
namespace {

// Provides the run-time library calls that name a key by a base and a path below it.
// ResolveRelative turns that pair into a hive path or, when a handle is given, into a key id, and
// OpenRelative adds the open. RtlQueryRegistryValues walks the caller's table with a current key
// that SUBKEY and TOPKEY entries move, and passes each value to StoreDirect or CallRoutine.
// Writing and creating can add the last level of a path through CreateLastComponent. The constant
// here marks a key id that is not set.
constexpr KeyId kNoKey = 0;

// Null gives an empty text, so a caller that must tell the two apart has to test the pointer
// itself.
std::u16string TextOf(PCWSTR text) {
  std::u16string result;
  if (text != nullptr) {
    while (*text != 0) result.push_back(*text++);
  }
  return result;
}

// The hive path that `relativeTo` and `path` name, or the key for RTL_REGISTRY_HANDLE.
NTSTATUS ResolveRelative(ULONG relativeTo, PCWSTR path, std::string* hivePath, KeyId* handleKey) {
  *handleKey = kNoKey;
  // The option bits are removed so that the rest can be compared with the base constants.
  ULONG base = relativeTo & ~(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE);
  if (relativeTo & RTL_REGISTRY_HANDLE) {
    // With the handle option the path argument is not text but the key handle itself, and
    // `hivePath` is left unwritten.
    return KeyFromHandle(const_cast<PWSTR>(path), 0, handleKey);
  }
  std::u16string text = TextOf(path);
  // A path that starts with '\' is a full kernel name whatever the base.
  if (base == RTL_REGISTRY_ABSOLUTE || (!text.empty() && text[0] == u'\\')) {
    if (text.empty() || text[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    if (!RegistryHivePathFromKernelName(text, hivePath)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
  }
  switch (base) {
    case RTL_REGISTRY_SERVICES:
      *hivePath = "SYSTEM\\CurrentControlSet\\Services";
      break;
    case RTL_REGISTRY_CONTROL:
      *hivePath = "SYSTEM\\CurrentControlSet\\Control";
      break;
    case RTL_REGISTRY_WINDOWS_NT:
      *hivePath = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
      break;
    case RTL_REGISTRY_DEVICEMAP:
      *hivePath = "HARDWARE\\DEVICEMAP";
      break;
    case RTL_REGISTRY_USER:
      // There is no user key to offer. Reported as not found, so a query with
      // RTL_REGISTRY_OPTIONAL still succeeds.
      return STATUS_OBJECT_NAME_NOT_FOUND;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // RTL_REGISTRY_SERVICES with "Foo" becomes "SYSTEM\CurrentControlSet\Services\Foo"; a null or
  // empty path names the base key itself.
  if (!text.empty()) *hivePath += "\\" + vsp::registry::Utf16ToUtf8(text);
  return STATUS_SUCCESS;
}

// Opens the key a relative path names.
NTSTATUS OpenRelative(ULONG relativeTo, PCWSTR path, KeyId* key) {
  std::string hivePath;
  KeyId handleKey = kNoKey;
  NTSTATUS status = ResolveRelative(relativeTo, path, &hivePath, &handleKey);
  if (!NT_SUCCESS(status)) return status;
  // A handle already led to a key, so there is nothing to look up.
  if (handleKey != kNoKey) {
    *key = handleKey;
    return STATUS_SUCCESS;
  }
  Hive* hive = KernelHive();
  if (hive == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return StatusFromHive(hive->OpenKey(vsp::registry::kMachineKey, hivePath, key));
}

// Decides the kind of a DIRECT destination: a counted string for these types, plain memory for the
// others.
bool IsString(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Bytes of the text of a string value: up to the first NUL (REG_SZ, REG_EXPAND_SZ) or up to the
// final terminator (REG_MULTI_SZ, which keeps the NULs between its items).
size_t StringBytes(ULONG type, const UCHAR* data, size_t size) {
  // Drops an odd last byte, which cannot be part of a UTF-16 unit. After that "AB" stored with its
  // NUL (6 bytes) gives 4, and the list "A", "B" stored in 10 bytes gives 6: A, NUL, B.
  size &= ~size_t{1};
  if (type == REG_MULTI_SZ) {
    while (size >= 2 && data[size - 2] == 0 && data[size - 1] == 0) size -= 2;
    return size;
  }
  for (size_t i = 0; i + 1 < size; i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) return i;
  }
  return size;
}

// Stores a value into the destination of a DIRECT entry.
NTSTATUS StoreDirect(ULONG type, const UCHAR* data, size_t size, PVOID destination) {
  if (IsString(type)) {
    auto* string = static_cast<PUNICODE_STRING>(destination);
    size_t bytes = StringBytes(type, data, size);
    // The lengths of a UNICODE_STRING are 16 bits wide. The text may take up to 0xFFFC bytes,
    // which with its terminator is 0xFFFE.
    if (bytes + sizeof(WCHAR) > 0xFFFE) return STATUS_BUFFER_OVERFLOW;
    // A null Buffer asks for one to be allocated from paged pool, and it then belongs to the
    // caller. Otherwise the caller's buffer is used and must also have room for the terminator.
    if (string->Buffer == nullptr) {
      auto* buffer = static_cast<PWSTR>(
          ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), POOL_TAG_STRING));
      if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      string->Buffer = buffer;
      string->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > string->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(string->Buffer, data, bytes);
    string->Buffer[bytes / sizeof(WCHAR)] = 0;
    // Length leaves out the NUL that MaximumLength has room for: an allocated "AB" has Length 4
    // and MaximumLength 6.
    string->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  // Up to 4 bytes are copied whatever the destination holds. A shorter value sets only its own
  // bytes, so the rest of a ULONG keeps what was there.
  if (size <= sizeof(ULONG)) {
    RtlCopyMemory(destination, data, size);
    return STATUS_SUCCESS;
  }
  // Longer data needs a buffer whose size is given as a negative LONG at its start. A ULONG
  // destination holds a positive number there: it is never overrun.
  LONG declared;
  std::memcpy(&declared, destination, sizeof(declared));
  // A leading -64 declares a 64-byte buffer, so 64 bytes of data pass and 65 do not. Widening
  // before the negation keeps the smallest LONG from overflowing.
  if (declared >= 0 || static_cast<size_t>(-static_cast<int64_t>(declared)) < size) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  // Copies over the declared size too, so the caller must write it again before using the buffer
  // for another query.
  RtlCopyMemory(destination, data, size);
  return STATUS_SUCCESS;
}

// Length of a default given with DefaultLength 0.
size_t DefaultSize(ULONG type, PVOID data, ULONG length) {
  // Only string defaults can be measured, since they end with a NUL; other types with length 0
  // count as empty.
  if (length != 0 || data == nullptr) return length;
  if (!IsString(type)) return 0;
  auto* text = static_cast<const WCHAR*>(data);
  size_t units = 0;
  if (type == REG_MULTI_SZ) {
    while (text[units] != 0 || text[units + 1] != 0) ++units;
    // For "A", "B" and the closing NUL the loop stops at unit 3, the first of two NULs, and 3 + 2
    // units make 10 bytes.
    return (units + 2) * sizeof(WCHAR);
  }
  while (text[units] != 0) ++units;
  return (units + 1) * sizeof(WCHAR);
}

// Calls an entry's routine with one value (each item of a REG_MULTI_SZ unless NOEXPAND).
NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                     const UCHAR* data, size_t size, PVOID context) {
  std::u16string valueName = name;  // a NUL-terminated copy the routine may keep using
  if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
    size_t bytes = StringBytes(REG_MULTI_SZ, data, size);
    // The extra zero unit ends the last item, whose own NUL StringBytes has removed. The list "A",
    // "B" becomes the four units A, 0, B, 0 and leads to two calls of 4 bytes each, terminator
    // included.
    std::vector<WCHAR> units(bytes / sizeof(WCHAR) + 1, 0);
    RtlCopyMemory(units.data(), data, bytes);
    size_t start = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      if (units[i] != 0) continue;
      // Empty items inside a list are skipped, but a list with no text at all still gets one call
      // with an empty string.
      if (i > start || units.size() == 1) {
        NTSTATUS status = entry.QueryRoutine(valueName.data(), REG_SZ, &units[start],
                                             static_cast<ULONG>((i - start + 1) * sizeof(WCHAR)),
                                             context, entry.EntryContext);
        if (!NT_SUCCESS(status)) return status;
      }
      start = i + 1;
    }
    return STATUS_SUCCESS;
  }
  std::vector<UCHAR> copy(data, data + size);
  copy.resize(size + sizeof(WCHAR), 0);  // strings arrive NUL-terminated even if stored without
  // `size` remains the stored size and does not count the terminator that was added.
  return entry.QueryRoutine(valueName.data(), type, copy.data(), static_cast<ULONG>(size), context,
                            entry.EntryContext);
}

}  // namespace
}  // namespace vsp::kernel

using vsp::kernel::StatusFromHive;

// Entries are handled in table order. A failing routine or a missing required item ends the walk
// at once, while a DIRECT value that does not suit its destination is only remembered and the walk
// goes on.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID /*environment*/) {
  if (queryTable == nullptr) return STATUS_INVALID_PARAMETER;
  KeyId top = vsp::kernel::kNoKey;
  NTSTATUS status = vsp::kernel::OpenRelative(relativeTo, path, &top);
  // The option forgives only a missing key; a malformed name or a bad handle is still an error.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND && (relativeTo & RTL_REGISTRY_OPTIONAL)) {
    return STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) return status;
  Hive* hive = KernelHive();
  KeyId current = top;
  NTSTATUS firstStoreError = STATUS_SUCCESS;

  for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable;
       entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = top;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      KeyId sub = vsp::kernel::kNoKey;
      std::string name = vsp::registry::Utf16ToUtf8(vsp::kernel::TextOf(entry->Name));
      // Subkeys are opened from the top key and not from the current one, so two SUBKEY entries in
      // a row name siblings.
      if (entry->Name == nullptr || hive->OpenKey(top, name, &sub) != Status::Ok) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        sub = vsp::kernel::kNoKey;  // the following values count as missing
      }
      current = sub;
      continue;
    }
    // An entry that only returns to the top key reads no value.
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) continue;

    bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    if (direct && (entry->Name == nullptr || entry->EntryContext == nullptr)) {
      return STATUS_INVALID_PARAMETER;
    }
    // The routine is called once without data, and the registry is not read for this entry.
    if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
      if (entry->QueryRoutine != nullptr) {
        status =
            entry->QueryRoutine(entry->Name, REG_NONE, nullptr, 0, context, entry->EntryContext);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }
    if (entry->Name == nullptr) {
      // Every value of the key, in order.
      if (current == vsp::kernel::kNoKey) continue;
      vsp::registry::Value value;
      // Ends at the first status other than Ok, so an error while enumerating looks like the end
      // of the list.
      for (uint32_t index = 0; hive->EnumValue(current, index, &value) == Status::Ok; ++index) {
        status = vsp::kernel::CallRoutine(*entry, vsp::registry::Utf8ToUtf16(value.name),
                                          static_cast<ULONG>(value.type), value.data.data(),
                                          value.data.size(), context);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }

    std::u16string name16 = vsp::kernel::TextOf(entry->Name);
    std::string name = vsp::registry::Utf16ToUtf8(name16);
    vsp::registry::Value value;
    bool found =
        current != vsp::kernel::kNoKey && hive->QueryValue(current, name, &value) == Status::Ok;
    ULONG defaultType = entry->DefaultType;
    // With TYPECHECK the top byte of DefaultType holds the expected type and the lower bits the
    // type of the default. (REG_DWORD << 24) | REG_NONE expects a REG_DWORD and supplies no
    // default.
    if (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) defaultType &= 0x00FFFFFF;
    ULONG type;
    const UCHAR* data;
    size_t size;
    if (found) {
      type = static_cast<ULONG>(value.type);
      data = value.data.data();
      size = value.data.size();
    } else {
      // REQUIRED is tested before the default, so a required value is never replaced by one.
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (defaultType == REG_NONE) continue;  // the destination keeps what it holds
      type = defaultType;
      data = static_cast<const UCHAR*>(entry->DefaultData);
      size = vsp::kernel::DefaultSize(defaultType, entry->DefaultData, entry->DefaultLength);
      if (data == nullptr) size = 0;
    }
    if (direct) {
      // A DefaultType says what the destination is: a counted string for string types, plain
      // memory otherwise. A value of the other kind would be written over something it does not
      // fit, so it leaves the destination alone.
      if (defaultType != REG_NONE &&
          vsp::kernel::IsString(defaultType) != vsp::kernel::IsString(type)) {
        if (NT_SUCCESS(firstStoreError)) firstStoreError = STATUS_OBJECT_TYPE_MISMATCH;
        continue;
      }
      if (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        // Stricter than the test above, which only separates strings from other data: here
        // REG_EXPAND_SZ does not pass for REG_SZ.
        if (type != expected) {
          if (NT_SUCCESS(firstStoreError)) firstStoreError = STATUS_OBJECT_TYPE_MISMATCH;
          continue;
        }
      }
      static const UCHAR kEmpty[2] = {0, 0};
      NTSTATUS stored = vsp::kernel::StoreDirect(type, data != nullptr ? data : kEmpty,
                                                 data != nullptr ? size : 0, entry->EntryContext);
      // Running out of pool is not a problem of one entry, so the walk ends here.
      if (stored == STATUS_INSUFFICIENT_RESOURCES) return stored;
      // A value that does not fit its destination leaves it alone; the other entries are
      // still read, and the call reports the first such problem.
      if (!NT_SUCCESS(stored) && NT_SUCCESS(firstStoreError)) firstStoreError = stored;
    } else if (entry->QueryRoutine != nullptr) {
      status = vsp::kernel::CallRoutine(*entry, name16, type, data, size, context);
      if (!NT_SUCCESS(status)) return status;
    }
    // Only a value found in the hive can be deleted; a default leaves nothing to remove.
    if (found && (entry->Flags & RTL_QUERY_REGISTRY_DELETE)) hive->DeleteValue(current, name);
  }
  return firstStoreError;
}

// Creates the last level of the path when it is missing; the levels above must exist. A key given
// by handle goes straight to SetValue.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength) {
  if (valueData == nullptr && valueLength != 0) return STATUS_INVALID_PARAMETER;
  std::string hivePath;
  KeyId key = vsp::kernel::kNoKey;
  NTSTATUS status = vsp::kernel::ResolveRelative(relativeTo, path, &hivePath, &key);
  if (!NT_SUCCESS(status)) return status;
  Hive* hive = KernelHive();
  if (hive == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (key == vsp::kernel::kNoKey) {
    Status s = hive->OpenKey(vsp::registry::kMachineKey, hivePath, &key);
    if (s == Status::NotFound) {
      s = vsp::kernel::CreateLastComponent(*hive, hivePath, false, &key, nullptr);
      // A volatile parent cannot hold a stable key, so the creation is tried again as volatile.
      // The stable try comes first, which makes the new key stable wherever the parent allows it.
      if (s == Status::ChildMustBeVolatile) {
        s = vsp::kernel::CreateLastComponent(*hive, hivePath, true, &key, nullptr);
      }
    }
    if (s != Status::Ok) return StatusFromHive(s);
  }
  std::string name = vsp::registry::Utf16ToUtf8(vsp::kernel::TextOf(valueName));
  Status s =
      hive->SetValue(key, name, static_cast<vsp::registry::ValueType>(valueType),
                     std::span<const uint8_t>(static_cast<const uint8_t*>(valueData), valueLength));
  return StatusFromHive(s);
}

// A missing key and a missing value give the same STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
  KeyId key = vsp::kernel::kNoKey;
  NTSTATUS status = vsp::kernel::OpenRelative(relativeTo, path, &key);
  if (!NT_SUCCESS(status)) return status;
  std::string name = vsp::registry::Utf16ToUtf8(vsp::kernel::TextOf(valueName));
  return StatusFromHive(KernelHive()->DeleteValue(key, name));
}

// Creates only the last level and only as a stable key. Unlike RtlWriteRegistryValue it does not
// try again as volatile, so a volatile parent gives STATUS_CHILD_MUST_BE_VOLATILE.
NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path) {
  std::string hivePath;
  KeyId key = vsp::kernel::kNoKey;
  NTSTATUS status = vsp::kernel::ResolveRelative(relativeTo, path, &hivePath, &key);
  if (!NT_SUCCESS(status)) return status;
  // A handle already stands for an existing key, so there is nothing to create.
  if (key != vsp::kernel::kNoKey) return STATUS_SUCCESS;
  Hive* hive = KernelHive();
  if (hive == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return StatusFromHive(vsp::kernel::CreateLastComponent(*hive, hivePath, false, &key, nullptr));
}

// Resolves the key and drops the id. No handle is opened, so the caller has nothing to close.
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path) {
  KeyId key = vsp::kernel::kNoKey;
  return vsp::kernel::OpenRelative(relativeTo, path, &key);
}
