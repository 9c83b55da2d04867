/*
 * Recognises and builds the small fixed-size messages of the two services and keeps no state of
 * its own. The caller gathers the bytes and passes everything received so far, from the first
 * byte, on each call to the parser.
 */
#include "tools/devsim/Greeting.h"

#include <algorithm>
#include <cstring>

#include "tools/devsim/CommandProtocol.h"

namespace vsp::devsim {

namespace {
constexpr uint8_t kMagic[4] = {'T', 'A', 'R', 'V'};
}

GreetingResult ParseGreeting(const uint8_t* data, size_t size, uint32_t* comNumber,
                             std::string* error) {
  if (size == 0) return GreetingResult::NeedMore;
  // Compares just the bytes that have arrived: "TA" passes and waits for more, while "TX" is
  // malformed after two bytes.
  const size_t magicBytes = size < 4 ? size : 4;
  if (std::memcmp(data, kMagic, magicBytes) != 0) {
    *error = "not a greeting: starts " + HexBytes(data, magicBytes);
    return GreetingResult::Malformed;
  }
  // Bytes 4 to 7 may hold any COM number, so checking resumes at byte 8; bytes beyond the twelfth
  // are ignored.
  for (size_t i = 8; i < size && i < kGreetingSize; ++i) {
    if (data[i] != 0) {
      *error = "greeting with non-zero bytes 8-11: " +
               HexBytes(data + 8, std::min(size, kGreetingSize) - 8);
      return GreetingResult::Malformed;
    }
  }
  if (size < kGreetingSize) return GreetingResult::NeedMore;
  *comNumber = ReadLe32(data + 4);
  return GreetingResult::Ok;
}

std::vector<uint8_t> MakeGreeting(uint32_t comNumber) {
  return {'T',
          'A',
          'R',
          'V',
          static_cast<uint8_t>(comNumber),
          static_cast<uint8_t>(comNumber >> 8),
          static_cast<uint8_t>(comNumber >> 16),
          static_cast<uint8_t>(comNumber >> 24),
          0,
          0,
          0,
          0};
}

std::array<uint8_t, 8> MakeNameAnswer(uint32_t address) {
  return {'O',
          'K',
          0,
          0,
          static_cast<uint8_t>(address),
          static_cast<uint8_t>(address >> 8),
          static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 24)};
}

}  // namespace vsp::devsim
