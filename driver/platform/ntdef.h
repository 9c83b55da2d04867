// Basic kernel types and the run-time library helpers for strings, memory and lists.
//
// The driver is written in the kernel's C style: global names, Windows spellings, plain structures
// that may be zero-filled. WCHAR is char16_t here (wchar_t is 4 bytes on Linux): write string
// literals as u"..." and use RTL_CONSTANT_STRING(u"...") for constant counted strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/platform/ntstatus.h"

using UCHAR = uint8_t;
using CHAR = char;
using CCHAR = char;
using USHORT = uint16_t;
using CSHORT = int16_t;
using SHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using PVOID = void*;
using PCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;
using KPRIORITY = LONG;

using PUCHAR = UCHAR*;
using PCHAR = CHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PULONG_PTR = ULONG_PTR*;
using PBOOLEAN = BOOLEAN*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;
inline constexpr ULONG MAXULONG = 0xFFFFFFFF;

#ifndef VOID
#define VOID void
#endif

// 64-bit value with the Windows field names. QuadPart is the one to use.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
};

// ---------------------------------------------------------------------------------------------
// Counted UTF-16 strings. Length and MaximumLength are in bytes; Buffer need not be NUL-terminated.

struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// A counted string over a string literal: RTL_CONSTANT_STRING(u"\\Device\\Tcp").
#define RTL_CONSTANT_STRING(s)                                                       \
  UNICODE_STRING {                                                                   \
    static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), \
        const_cast<PWSTR>(s)                                                         \
  }

// Points `destination` at `source` (not copied). Length excludes the NUL, MaximumLength includes
// it; a null source gives an empty string with a null buffer. Sources longer than 32766
// characters are cut to that length.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// Copies as much of `source` as fits into destination's buffer; adds a NUL when room is left.
// A null source empties the destination.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// Append to `destination`: STATUS_BUFFER_TOO_SMALL (destination unchanged) when the result does
// not fit in MaximumLength. A NUL is added after the text when room is left.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// Writes `value` in `base` (0 means 10; 2, 8, 10 and 16 allowed, else STATUS_INVALID_PARAMETER)
// into the string's buffer, replacing its contents. STATUS_BUFFER_OVERFLOW when the digits do
// not fit; a NUL is added when room is left.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);

// Parses an unsigned decimal (or 0x/0o/0b-prefixed, or `base`) number with optional sign.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);

// Frees a buffer that the kernel allocated for the caller (RtlQueryRegistryValues, interface
// names, RtlStringFromGUID) and empties the string. A null buffer is ignored.
void RtlFreeUnicodeString(PUNICODE_STRING string);

// Case-insensitive comparison folds ASCII letters only.
LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2,
                             BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2,
                              BOOLEAN caseInsensitive);

// ---------------------------------------------------------------------------------------------
// Memory

inline void RtlZeroMemory(void* destination, SIZE_T length) {
  if (length != 0) std::memset(destination, 0, length);
}
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
  if (length != 0) std::memset(destination, fill, length);
}
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  if (length != 0) std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  if (length != 0) std::memmove(destination, source, length);
}
// Number of leading bytes that are equal.
inline SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length) {
  auto a = static_cast<const UCHAR*>(source1);
  auto b = static_cast<const UCHAR*>(source2);
  SIZE_T i = 0;
  while (i < length && a[i] == b[i]) ++i;
  return i;
}
inline bool RtlEqualMemory(const void* source1, const void* source2, SIZE_T length) {
  return length == 0 || std::memcmp(source1, source2, length) == 0;
}

#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define UNREFERENCED_PARAMETER(p) (static_cast<void>(p))

// ---------------------------------------------------------------------------------------------
// GUIDs

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID& a, const GUID& b) {
  return IsEqualGUID(a, b);
}

// "{86E0D1E0-8089-11D0-9CE4-08003E301F73}" in a newly allocated buffer; free with
// RtlFreeUnicodeString. STATUS_INSUFFICIENT_RESOURCES when the buffer cannot be allocated.
NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING string);

// ---------------------------------------------------------------------------------------------
// Doubly linked lists with a head entry. A broken link (an entry removed twice, a head never
// initialised) aborts with a message instead of corrupting memory.

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

[[noreturn]] void RtlFailListEntry(const LIST_ENTRY* entry);

inline void InitializeListHead(PLIST_ENTRY head) {
  head->Flink = head->Blink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) {
  return head->Flink == head;
}

inline void RtlCheckListEntry(PLIST_ENTRY entry) {
  if (entry->Flink == nullptr || entry->Blink == nullptr || entry->Flink->Blink != entry ||
      entry->Blink->Flink != entry) {
    RtlFailListEntry(entry);
  }
}

// Returns TRUE when the list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  RtlCheckListEntry(entry);
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY previous = entry->Blink;
  previous->Flink = next;
  next->Blink = previous;
  return next == previous ? TRUE : FALSE;
}
// The head itself when the list is empty.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  if (entry != head) RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  if (entry != head) RemoveEntryList(entry);
  return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  RtlCheckListEntry(head);
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  RtlCheckListEntry(head);
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

// Singly linked list entry (used inside some system records).
struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};
