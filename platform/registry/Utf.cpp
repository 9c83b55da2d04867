// UTF-8 <-> UTF-16 conversion. Malformed sequences become U+FFFD, one per maximal invalid
// subpart, so that conversion never fails and never reads past the input.
#include "platform/registry/Utf.h"

#include "platform/registry/Hive.h"

namespace vsp::registry {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[pos]`. Returns the number of bytes used (at least 1) and
// sets `ok` to false for a malformed sequence (then `cp` is U+FFFD).
size_t DecodeOne(std::string_view text, size_t pos, char32_t* cp, bool* ok) {
  // char may be signed, which would make bytes from 0x80 up negative and break the range checks
  // below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  *ok = true;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  size_t need = 0;
  char32_t value = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it, and only for the
  // byte right after them.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms, so they end in the last branch together with stray
  // continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    *ok = false;
    *cp = kReplacement;
    return 1;
  }
  size_t used = 1;
  for (size_t i = 0; i < need; ++i) {
    // The input may end in the middle of a sequence; the bytes seen so far then count as one
    // malformed part.
    if (pos + used >= text.size()) break;
    const unsigned char next = byte(pos + used);
    if (next < low || next > high) break;
    value = (value << 6) | (next & 0x3F);
    ++used;
    low = 0x80;
    high = 0xBF;
  }
  // For E2 82 41 the loop stops at 41 with `used` at 2 where 3 are needed. The caller gets one
  // U+FFFD and goes on at 41, which is decoded on its own.
  if (used != need + 1) {
    *ok = false;
    *cp = kReplacement;
    return used;
  }
  *cp = value;
  return used;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
    // DE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, as no sequence gives more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t cp = 0;
    bool ok = false;
    pos += DecodeOne(utf8, pos, &cp, &ok);
    AppendUtf16(cp, &out);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // Only a starting size: one unit can take three bytes, and the string then grows.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      // The low half was used up with the high one; left in place it would be read again as an
      // unpaired surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // unpaired surrogate
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

namespace detail {

bool IsValidUtf8(std::string_view text, size_t* utf16Length) {
  size_t units = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    bool ok = false;
    pos += DecodeOne(text, pos, &cp, &ok);
    // Tests `ok` and not `cp`, since a U+FFFD properly encoded in the text is valid. `utf16Length`
    // is not written on failure.
    if (!ok) return false;
    units += cp >= 0x10000 ? 2 : 1;
  }
  if (utf16Length) *utf16Length = units;
  return true;
}

}  // namespace detail
}  // namespace vsp::registry
