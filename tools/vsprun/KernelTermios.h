// The kernel's termios2 requests and where the control flags sit in the kernel's termios
// structures. The kernel header that declares them cannot share a file with <termios.h>;
// KernelTermios.cpp checks these values against it.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>

namespace vsp::vsprun {

// sizeof(struct termios2): four flag words, c_line, 19 control characters, two speeds.
inline constexpr size_t kTermios2Size = 44;
using Termios2Bytes = char[kTermios2Size];

inline constexpr unsigned long kTcgets2 = _IOR('T', 0x2A, Termios2Bytes);
inline constexpr unsigned long kTcsets2 = _IOW('T', 0x2B, Termios2Bytes);
inline constexpr unsigned long kTcsetsw2 = _IOW('T', 0x2C, Termios2Bytes);
inline constexpr unsigned long kTcsetsf2 = _IOW('T', 0x2D, Termios2Bytes);

// c_cflag (an unsigned int) follows c_iflag and c_oflag in the kernel's termios and termios2.
inline constexpr size_t kControlFlagsOffset = 2 * sizeof(unsigned int);

}  // namespace vsp::vsprun
