// Kernel registry access on the hive.
//
// Kernel key names are absolute ("\Registry\Machine\SYSTEM\CurrentControlSet\Services\vsplink",
// case-insensitive) or relative to an open key (OBJECT_ATTRIBUTES.RootDirectory). The part after
// "\Registry\Machine\" is the hive path. Key handles are kernel handles closed with ZwClose.
// Without a hive (KernelStart(nullptr)) keys are never found.
#pragma once

#include "driver/platform/io.h"
#include "driver/platform/ntdef.h"
#include "driver/platform/ob.h"

namespace vsp::registry {
class Hive;
}

// Value types
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
inline constexpr ULONG REG_LINK = 6;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_RESOURCE_LIST = 8;
inline constexpr ULONG REG_QWORD = 11;

// Key access rights. Kernel handles are not access-checked: the mask is recorded, nothing more.
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
inline constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
inline constexpr ACCESS_MASK KEY_READ = 0x00020019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
inline constexpr ACCESS_MASK KEY_EXECUTE = 0x00020019;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

// ZwCreateKey options and dispositions
inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr ULONG REG_OPTION_VOLATILE = 0x00000001;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

// STATUS_OBJECT_NAME_NOT_FOUND when the key does not exist.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes);
// Creates the last component of the name; its parent must exist (STATUS_OBJECT_NAME_NOT_FOUND
// otherwise). A stable key below a volatile one gives STATUS_CHILD_MUST_BE_VOLATILE.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                     POBJECT_ATTRIBUTES objectAttributes, ULONG titleIndex,
                     PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
// Deletes the key (with its sub-keys); the handle stays open and must still be closed.
NTSTATUS ZwDeleteKey(HANDLE keyHandle);

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not NUL-terminated
};

struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;  // from the start of the record; the name's end rounded up to 4 bytes
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not NUL-terminated; the data follows at DataOffset
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// Reads one value (the name "" or a null name is the default value). `resultLength` always
// receives the size the whole record needs. A buffer shorter than the fixed part of the record
// gives STATUS_BUFFER_TOO_SMALL and nothing is written; a buffer that holds the fixed part but
// not everything gives STATUS_BUFFER_OVERFLOW with the fixed part (and as much of the name as
// fits) written and no data. A missing value gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength);
// Same records for the value at `index` (creation order); STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index,
                             KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                             PVOID keyValueInformation, ULONG length, PULONG resultLength);

enum KEY_INFORMATION_CLASS { KeyBasicInformation = 0 };
struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);
// Sub-key at `index`; STATUS_NO_MORE_ENTRIES past the end. Overflow rules as ZwQueryValueKey.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                        PVOID keyInformation, ULONG length, PULONG resultLength);

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);

// ---------------------------------------------------------------------------------------------
// Run-time library registry helpers

// Where a relative path starts.
inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;    // the path is a full kernel key name
inline constexpr ULONG RTL_REGISTRY_SERVICES = 1;    // SYSTEM\CurrentControlSet\Services
inline constexpr ULONG RTL_REGISTRY_CONTROL = 2;     // SYSTEM\CurrentControlSet\Control
inline constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;  // SOFTWARE\Microsoft\Windows NT\CurrentVersion
inline constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;   // HARDWARE\DEVICEMAP
inline constexpr ULONG RTL_REGISTRY_USER = 5;        // not available: STATUS_OBJECT_NAME_NOT_FOUND
inline constexpr ULONG RTL_REGISTRY_MAXIMUM = 6;
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;    // the path is a key handle
inline constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;  // a missing key is not an error

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                 ULONG valueLength, PVOID context,
                                                 PVOID entryContext);

// RTL_QUERY_REGISTRY_TABLE.Flags
inline constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;    // Name is a sub-key to enter
inline constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;    // back to the starting key
inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;  // missing value: error
inline constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;   // call the routine without value
inline constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;  // REG_MULTI_SZ as one value
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;    // store into EntryContext
inline constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;    // delete the value after reading
// With TYPECHECK a DIRECT entry names the type it expects in the top byte of DefaultType
// ((REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE); a value of another type gives
// STATUS_OBJECT_TYPE_MISMATCH and the destination is left alone.
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

// One entry of a query table; the table ends with an entry whose QueryRoutine and Name are null.
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;  // 0 for a string default: its length is measured
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Reads the values a table names below `relativeTo` + `path`.
// DIRECT entries store into EntryContext:
// - string values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) into a UNICODE_STRING: with a null
//   Buffer one is allocated (free with RtlFreeUnicodeString); otherwise the text must fit in
//   MaximumLength with its NUL (STATUS_BUFFER_TOO_SMALL and the string unchanged if not);
// - other values of at most 4 bytes into the ULONG at EntryContext (only the data's bytes);
// - longer values into a buffer whose size is given as a negative LONG at EntryContext
//   (STATUS_BUFFER_TOO_SMALL when it does not fit).
// A DefaultType other than REG_NONE also says what the destination is: a value of the other
// kind (a string for a REG_DWORD entry, a number for a REG_SZ entry) leaves it alone, as does a
// value that does not fit. Such entries do not stop the query: the remaining entries are read
// and the call returns the first problem (STATUS_OBJECT_TYPE_MISMATCH, STATUS_BUFFER_TOO_SMALL).
// A missing value with DefaultType REG_NONE leaves the destination as it was; with another
// DefaultType the default is stored as if it had been read; with RTL_QUERY_REGISTRY_REQUIRED it
// is STATUS_OBJECT_NAME_NOT_FOUND (and the query ends). Entries with a QueryRoutine get it called
// with the value (a null Name: for every value of the key), and a failure of the routine ends the
// query.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable,
                                PVOID context, PVOID environment);
// Writes a value, creating the key's last component when missing (volatile when its parent is).
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName);
// Creates the key's last component (parents must exist).
NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path);
// STATUS_SUCCESS when the key exists, STATUS_OBJECT_NAME_NOT_FOUND when it does not.
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path);

// ---------------------------------------------------------------------------------------------
// Plug and Play keys

inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Opens a key of a physical device object: PLUGPLAY_REGKEY_DEVICE is the "Device Parameters"
// key below the device's instance key (created when missing, together with the instance key);
// PLUGPLAY_REGKEY_DRIVER is the key the instance key's "Driver" value names below
// "SYSTEM\CurrentControlSet\Control\Class" (STATUS_OBJECT_NAME_NOT_FOUND without that value).
// Another device gives STATUS_INVALID_DEVICE_REQUEST, another key type STATUS_INVALID_PARAMETER.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, PHANDLE devInstRegKey);

// ---------------------------------------------------------------------------------------------
// Ours: the hive the kernel works on (set by KernelStart), and path helpers.

vsp::registry::Hive* KernelHive();
// Hive path for a kernel key name ("\Registry\Machine\SYSTEM\X" → "SYSTEM\X"); false when the
// name is not below "\Registry\Machine".
bool RegistryHivePathFromKernelName(std::u16string_view kernelName, std::string* hivePath);
