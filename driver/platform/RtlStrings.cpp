// Counted UTF-16 strings and GUID text.
#include <cstdio>

#include "driver/platform/Internal.h"
#include "driver/platform/pool.h"

namespace vsp::kernel {
namespace {

// With the NUL added, 0xFFFC bytes give a MaximumLength of 0xFFFE. Two more bytes would make it
// 0x10000, which a USHORT stores as 0.
constexpr SIZE_T kMaxStringBytes = 0xFFFC;  // the largest even length a USHORT can hold with a NUL

// Folds only A to Z: u'A' (65) becomes u'a' (97), while a letter such as U+00C9 stays as it is.
// Comparisons built on this remain case-sensitive outside ASCII.
char16_t Fold(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Counts UTF-16 units, not bytes, so callers multiply by sizeof(WCHAR). The text must be non-null
// and end in a NUL.
SIZE_T TextLength(PCWSTR text) {
  SIZE_T length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Appends bytes to a counted string if they fit; adds a NUL when room is left.
NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, SIZE_T bytes) {
  // Returning before Buffer is touched lets an empty append succeed even on a string with no
  // buffer.
  if (bytes == 0) return STATUS_SUCCESS;
  // The sum is kept in SIZE_T so that it cannot wrap at 16 bits: 0xFFF0 + 0x20 is compared as
  // 0x10010, not as 0x10.
  SIZE_T newLength = destination->Length + bytes;
  // The append is all or nothing: on failure the destination keeps its old text and length.
  if (newLength > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  // Length counts bytes, hence the UCHAR pointer. A move rather than a copy allows source and
  // destination to overlap, as when a string is appended to itself.
  RtlMoveMemory(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source, bytes);
  destination->Length = static_cast<USHORT>(newLength);
  // With MaximumLength 10 and Length 4, appending 4 bytes leaves room for a NUL at index 4.
  // Appending 6 bytes also succeeds but leaves no NUL, so readers must go by Length.
  if (newLength + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[newLength / sizeof(WCHAR)] = 0;
  }
  return STATUS_SUCCESS;
}

}  // namespace

std::u16string FoldCase(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = Fold(c);
  return folded;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Folding maps one unit to one unit, so texts of different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Copies a counted string after checking its fields. A null Buffer is accepted only with Length 0,
// and the result must be ignored when false is returned.
bool UnicodeText(const UNICODE_STRING* string, std::u16string* text) {
  if (string == nullptr) return false;
  if (string->Length % 2 != 0 || string->Length > string->MaximumLength) return false;
  if (string->Buffer == nullptr) {
    text->clear();
    return string->Length == 0;
  }
  // Length 6 gives 3 units. No terminating NUL is needed, and NULs inside the text are kept.
  text->assign(string->Buffer, string->Length / sizeof(WCHAR));
  return true;
}

// On success the caller owns the pool buffer and gives it back through RtlFreeUnicodeString. On
// failure the output string is left untouched.
NTSTATUS AllocateUnicodeString(std::u16string_view text, PUNICODE_STRING string) {
  SIZE_T bytes = text.size() * sizeof(WCHAR);
  // This check must precede the USHORT casts below, which would silently cut off a larger size.
  if (bytes > kMaxStringBytes) return STATUS_INVALID_PARAMETER;
  auto* buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), POOL_TAG_STRING));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(buffer, text.data(), bytes);
  // The NUL counts in MaximumLength but not in Length: u"abc" gets Length 6 and MaximumLength 8.
  buffer[text.size()] = 0;
  string->Buffer = buffer;
  string->Length = static_cast<USHORT>(bytes);
  string->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

std::u16string Utf16FromAscii(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (char c : text) result.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return result;
}

}  // namespace vsp::kernel

// Nothing is copied: the string points at the source, which must outlive it. Such a string must
// not go to RtlFreeUnicodeString, which would pass the borrowed pointer to ExFreePool.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  SIZE_T bytes = vsp::kernel::TextLength(source) * sizeof(WCHAR);
  // Longer text is cut without notice, and the unit after Length is then not a NUL.
  if (bytes > vsp::kernel::kMaxStringBytes) bytes = vsp::kernel::kMaxStringBytes;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

// Truncates silently to the destination's capacity, as there is no status to return. A missing
// source only empties the destination.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr || source->Buffer == nullptr) {
    destination->Length = 0;
    return;
  }
  USHORT bytes =
      source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  // Rounds down to whole units: a 10-byte source and MaximumLength 7 give 7, then 6 bytes, with no
  // room left for a NUL.
  bytes &= static_cast<USHORT>(~1u);
  RtlMoveMemory(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  if (bytes + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[bytes / sizeof(WCHAR)] = 0;
  }
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (source == nullptr) return STATUS_SUCCESS;
  return vsp::kernel::Append(destination, source, vsp::kernel::TextLength(source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr || source->Buffer == nullptr) return STATUS_SUCCESS;
  // Clearing the lowest bit drops half a unit, so Length 5 appends 4 bytes.
  return vsp::kernel::Append(destination, source->Buffer, source->Length & ~1u);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  // Base 2 is the longest case, with 32 digits for a 32-bit value.
  WCHAR digits[33];
  int count = 0;
  // Digits come out lowest first, so 26 in base 16 yields 'A' then '1', and the copy below
  // reverses them to "1A". Testing at the end makes 0 produce one digit.
  do {
    ULONG digit = value % base;
    digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
    value /= base;
  } while (value != 0);
  SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(WCHAR);
  // The size is checked before anything is written, so a string that is too small keeps its
  // content.
  if (bytes > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < count; ++i) string->Buffer[i] = digits[count - 1 - i];
  string->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= string->MaximumLength) string->Buffer[count] = 0;
  return STATUS_SUCCESS;
}

// Skips blanks, takes one optional sign, then reads digits up to the first character that does not
// fit the base. Text without digits yields 0 and STATUS_SUCCESS.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  std::u16string text;
  if (!vsp::kernel::UnicodeText(string, &text)) return STATUS_INVALID_PARAMETER;
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  // A prefix is recognized only when base is 0: "0x1F" then selects 16, skips two characters and
  // gives 31. With base 16 passed in, the same text stops at 'x' and gives 0.
  if (base == 0) {
    base = 10;
    if (i + 1 < text.size() && text[i] == u'0') {
      char16_t p = vsp::kernel::Fold(text[i + 1]);
      if (p == u'x') base = 16;
      if (p == u'o') base = 8;
      if (p == u'b') base = 2;
      if (base != 10) i += 2;
    }
  } else if (base != 2 && base != 8 && base != 10 && base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG result = 0;
  for (; i < text.size(); ++i) {
    char16_t c = vsp::kernel::Fold(text[i]);
    ULONG digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else {
      break;
    }
    // In base 8, "128" stops at the 8 and gives 1 * 8 + 2 = 10.
    if (digit >= base) break;
    result = result * base + digit;
  }
  *value = negative ? static_cast<ULONG>(-static_cast<int64_t>(result)) : result;
  return STATUS_SUCCESS;
}

// Clearing the fields makes a second call on the same string harmless, since the null Buffer is
// skipped.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer != nullptr) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2,
                             BOOLEAN caseInsensitive) {
  size_t length1 = string1->Length / sizeof(WCHAR);
  size_t length2 = string2->Length / sizeof(WCHAR);
  for (size_t i = 0; i < length1 && i < length2; ++i) {
    WCHAR a = string1->Buffer[i];
    WCHAR b = string2->Buffer[i];
    // Folding goes to lower case, which also affects order: '_' (0x5F) sorts after 'A' (0x41) but
    // before its folded form (0x61).
    if (caseInsensitive) {
      a = vsp::kernel::Fold(a);
      b = vsp::kernel::Fold(b);
    }
    if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
  }
  // When one string is a prefix of the other, the shorter sorts first: "ab" against "abcd" gives
  // -2.
  return static_cast<LONG>(length1) - static_cast<LONG>(length2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2,
                              BOOLEAN caseInsensitive) {
  if (string1->Length != string2->Length) return FALSE;
  return RtlCompareUnicodeString(string1, string2, caseInsensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING string) {
  // The text takes 38 characters with braces and dashes, plus the NUL.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // The caller must release the result with RtlFreeUnicodeString. An allocation failure is passed
  // on as it is.
  return vsp::kernel::AllocateUnicodeString(vsp::kernel::Utf16FromAscii(text), string);
}
