// The COM port settings dialog without its widgets: what it shows for the first selected port,
// the checks of OK, and how the choice is applied to every selected port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/model/DsList.h"
#include "manager/model/MappingFile.h"  // kMinNetTimeout, kMaxNetTimeout
#include "manager/model/StringTable.h"

namespace vsp::manager::ui {

inline constexpr uint32_t kSecureMinNetTimeout = 5000;

// The dialog's controls as values.
struct ComSetChoice {
  int comIndex = 0;
  // "Auto Enumerating COM Number…" and the three "Apply All Selected Ports" boxes.
  bool comAuto = false;
  bool advAuto = false;
  bool serAuto = false;
  bool secureAuto = false;
  // Advanced.
  uint8_t txMode = 0;
  uint8_t fifo = 0;
  uint32_t netTimeout = 0;
  bool reconnection = false;
  bool returnError = false;
  bool fastFlush = false;
  // Serial parameters (indices).
  uint32_t baudIndex = 0;
  uint32_t parityIndex = 0;
  uint32_t dataBitsIndex = 0;
  uint32_t stopBitsIndex = 0;
  uint32_t flowIndex = 0;
  // Security.
  bool enableSecure = false;
  bool keepSecureConn = false;
};

// The values the dialog opens with for the first selected port `first` of `selectionCount`
// ports. With one port the "apply to all" boxes are off; with several they are on. A COM index
// beyond the family's COM count shows as the last one.
ComSetChoice ChoiceFromPort(const _COMINFO& first, size_t selectionCount, int maxComCount);

// Stop bits that go with the data bits: 1.5 only with 5 data bits, 2 only with more.
uint32_t MatchStopBits(uint32_t dataBitsIndex, uint32_t stopBitsIndex);

// The item of COM index `index` in the COM number list: "COM7", then " (current)" for the
// first port's own number, then " (in use)" or else " (assigned)".
std::string ComItemText(const TDsList& list, int index, int currentIndex);

struct ComSetCheck {
  StrId refusal = kStrNone;  // kStrTimeoutRange, kStrComLimitAbort; kStrNone when OK may close
  bool raisedToSecureMinimum = false;  // with encryption on, the timeout was raised to 5000
};
// OK's checks, in order: the timeout range; with encryption on, a timeout below 5000 becomes
// 5000 (the caller tells the user); auto-enumeration must not run past the last COM number.
ComSetCheck CheckComSet(ComSetChoice* choice, size_t selectionCount, int maxComCount);

// Applies the choice to the ports of `rows` (row indices, in list order): the first takes it
// all; the others take the COM number (successive ones), the advanced settings, the serial
// parameters and the security values when the matching "apply to all" box is on, and Fast
// Flush always. A port that changes is marked modified. The assigned marks are rebuilt.
void ApplyComSet(TDsList& list, const std::vector<size_t>& rows, const ComSetChoice& choice);

}  // namespace vsp::manager::ui
