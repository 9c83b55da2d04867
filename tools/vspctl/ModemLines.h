// The modem lines as vspctl names them, with their bits in the host's modem masks (Linux TIOCM_*).
#pragma once

#include <sys/ioctl.h>

namespace vsp::vspctl {

struct ModemLine {
  const char* name;
  unsigned bit;
  bool input;  // set by the far end; only these can be waited for
};

// In the order vspctl shows them.
inline constexpr ModemLine kModemLines[] = {
    {"DTR", TIOCM_DTR, false}, {"RTS", TIOCM_RTS, false}, {"CTS", TIOCM_CTS, true},
    {"DSR", TIOCM_DSR, true},  {"DCD", TIOCM_CAR, true},  {"RI", TIOCM_RNG, true},
};

}  // namespace vsp::vspctl
