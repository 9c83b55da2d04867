// Feeds arbitrary bytes, as other programs may have stored them, through the value decoders
// and the UTF conversions, and checks that valid text survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/registry/Hive.h"
#include "platform/registry/Utf.h"

using namespace vsp::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)SzText(bytes);
  (void)MultiSzItems(bytes);

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = Utf8ToUtf16(text);
  if (detail::IsValidUtf8(text) && Utf16ToUtf8(wide) != text) std::abort();

  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  const std::string narrow = Utf16ToUtf8(units);
  if (!detail::IsValidUtf8(narrow)) std::abort();
  return 0;
}
