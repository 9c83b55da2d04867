// Compile-time check of KernelTermios.h against the kernel's own header (no code).
#include <asm/termbits.h>

#include <cstddef>

#include "tools/vsprun/KernelTermios.h"

namespace vsp::vsprun {

static_assert(sizeof(termios2) == kTermios2Size);
static_assert(kTcgets2 == TCGETS2 && kTcsets2 == TCSETS2);
static_assert(kTcsetsw2 == TCSETSW2 && kTcsetsf2 == TCSETSF2);
static_assert(sizeof(termios2::c_cflag) == sizeof(unsigned int));
static_assert(offsetof(termios2, c_cflag) == kControlFlagsOffset);
static_assert(offsetof(termios, c_cflag) == kControlFlagsOffset);

}  // namespace vsp::vsprun
