/*
 * Translates a port's data bits and parity between termios control flags and the words of the
 * host's protocol, with LineBits as the form in between. Flags become LineBits on the way to the
 * host; a parsed answer is merged back into the flags on the way to the program. Both directions
 * share the same two tables.
 */
#include "tools/vsprun/LineBits.h"

#include <algorithm>
#include <array>

namespace vsp::vsprun {
namespace {

// In the order of Parity, whose values are the indexes here: reordering one without the other
// would swap parities.
constexpr std::array<std::string_view, 5> kParityWords = {"none", "odd", "even", "mark", "space"};
constexpr std::array<tcflag_t, 4> kSizes = {CS5, CS6, CS7, CS8};

// Splits off the next word of `text` (words are separated by single spaces).
std::string_view NextWord(std::string_view& text) {
  const size_t end = std::min(text.find(' '), text.size());
  const std::string_view word(text.data(), end);
  text.remove_prefix(end == text.size() ? end : end + 1);
  return word;
}

}  // namespace

LineBits FromControlFlags(tcflag_t cflag) {
  LineBits line;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    if ((cflag & CSIZE) == kSizes[i]) line.bits = static_cast<int>(5 + i);
  }
  if ((cflag & PARENB) == 0) {
    line.parity = Parity::None;
  } else if ((cflag & CMSPAR) != 0) {
    line.parity = (cflag & PARODD) != 0 ? Parity::Mark : Parity::Space;
  } else {
    line.parity = (cflag & PARODD) != 0 ? Parity::Odd : Parity::Even;
  }
  return line;
}

tcflag_t WithLineBits(tcflag_t cflag, const LineBits& line) {
  // CSIZE spans several bits, so the old size must be cleared before the new one is ORed in.
  cflag &= ~kLineBitsMask;
  if (line.bits >= 5 && line.bits <= 8) cflag |= kSizes[static_cast<size_t>(line.bits - 5)];
  switch (line.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      cflag |= PARENB;
      break;
    case Parity::Mark:
      cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::Space:
      cflag |= PARENB | CMSPAR;
      break;
  }
  return cflag;
}

std::string_view ParityWord(Parity parity) {
  return kParityWords[static_cast<size_t>(parity)];
}

bool ParseLineAnswer(std::string_view text, LineBits* line) {
  if (NextWord(text) != "line") return false;
  const std::string_view bits = NextWord(text);
  if (bits.size() != 1 || bits[0] < '5' || bits[0] > '8') return false;
  const std::string_view parity = NextWord(text);
  size_t index = 0;
  while (index < kParityWords.size() && kParityWords[index] != parity) ++index;
  if (index == kParityWords.size()) return false;
  const std::string_view stop = NextWord(text);
  if ((stop != "1" && stop != "1.5" && stop != "2") || !text.empty()) return false;
  line->bits = bits[0] - '0';
  line->parity = static_cast<Parity>(index);
  return true;
}

}  // namespace vsp::vsprun
