// Data bits and parity of a port: the termios control flags a program uses for them, and the
// words of the host's `line` request and answer.
#pragma once

#include <termios.h>

#include <string_view>

namespace vsp::vsprun {

enum class Parity { None, Odd, Even, Mark, Space };

struct LineBits {
  int bits = 8;  // 5..8
  Parity parity = Parity::None;
  bool operator==(const LineBits&) const = default;
};

// The control-flag bits that LineBits stands for (CSIZE, PARENB, PARODD, CMSPAR).
inline constexpr tcflag_t kLineBitsMask = CSIZE | PARENB | PARODD | CMSPAR;

// What a program asks for with these control flags. Mark and space parity are CMSPAR with
// PARODD set (mark) or clear (space), as Linux serial drivers read them.
LineBits FromControlFlags(tcflag_t cflag);

// `cflag` with its line bits replaced by `line`; every other bit is kept.
tcflag_t WithLineBits(tcflag_t cflag, const LineBits& line);

// The word of the host's protocol: none, odd, even, mark, space.
std::string_view ParityWord(Parity parity);

// Reads the host's answer `line <bits> <parity> <stop>`; false when it is not one.
bool ParseLineAnswer(std::string_view text, LineBits* line);

}  // namespace vsp::vsprun
