/*
 * Carries COM settings from a port record to plain dialog values and back to the list.
 * ChoiceFromPort brings stored values into a form the controls can show, CheckComSet tests the
 * edited choice and may change it, and ApplyComSet writes it to the selected ports. The check has
 * to come first, because ApplyComSet does not test the timeout or the family's COM limit again.
 */
#include "manager/ui/ComSetRules.h"

#include <algorithm>
#include <type_traits>

#include "manager/model/StringTable.h"

namespace vsp::manager::ui {

ComSetChoice ChoiceFromPort(const _COMINFO& first, size_t selectionCount, int maxComCount) {
  ComSetChoice c;
  c.comIndex = std::min<int>(first.comIndex, maxComCount - 1);
  c.txMode = first.txMode ? 1 : 0;
  c.fifo = first.fifo ? 1 : 0;
  c.baudIndex = SafeBaudIndex(first);
  c.parityIndex = SafeParityIndex(first);
  c.dataBitsIndex = SafeDataBitsIndex(first);
  c.stopBitsIndex = MatchStopBits(c.dataBitsIndex, SafeStopBitsIndex(first));
  c.flowIndex = SafeFlowIndex(first);
  const bool several = selectionCount >= 2;
  c.comAuto = c.advAuto = c.serAuto = c.secureAuto = several;
  // Only the value 1 turns this box on, while the flags below are on for any nonzero value.
  c.fastFlush = first.fastFlush == 1;
  c.netTimeout = first.netTimeout;
  c.reconnection = first.sessionRecovery != 0;
  c.returnError = first.returnError != 0;
  c.enableSecure = first.enableSecure != 0;
  c.keepSecureConn = first.keepSecureConn != 0;
  return c;
}

// Works on list indices: data bits 0 means 5 bits, and stop bits 0, 1, 2 mean 1, 1.5, 2. So 8 data
// bits (3) with 1.5 stop bits (1) gives 2, and 5 data bits (0) with 2 stop bits (2) gives 1.
uint32_t MatchStopBits(uint32_t dataBitsIndex, uint32_t stopBitsIndex) {
  const bool fiveDataBits = dataBitsIndex == 0;
  if (!fiveDataBits && stopBitsIndex == 1) return 2;
  if (fiveDataBits && stopBitsIndex == 2) return 1;
  return stopBitsIndex;
}

std::string ComItemText(const TDsList& list, int index, int currentIndex) {
  std::string text = LoadStr(kStrCom) + std::to_string(index + 1);
  if (index == currentIndex) text += " (" + LoadStr(kStrCurrent) + ")";
  if (list.IsComInUse(index)) {
    text += " (" + LoadStr(kStrInUse) + ")";
  } else if (list.IsComAssigned(index)) {
    text += " (" + LoadStr(kStrAssigned) + ")";
  }
  return text;
}

ComSetCheck CheckComSet(ComSetChoice* choice, size_t selectionCount, int maxComCount) {
  ComSetCheck check;
  if (choice->netTimeout < kMinNetTimeout || choice->netTimeout > kMaxNetTimeout) {
    check.refusal = kStrTimeoutRange;
    return check;
  }
  // The range check has already run, so a timeout below the general minimum is refused and not
  // raised. With encryption on, 3000 becomes 5000 in the caller's own struct.
  if (choice->enableSecure && choice->netTimeout < kSecureMinNetTimeout) {
    choice->netTimeout = kSecureMinNetTimeout;
    check.raisedToSecureMinimum = true;
  }
  // The last index needed is the start plus the count minus 1. With 256 COM numbers, start 250 and
  // 7 ports need index 256 and are refused; 6 ports end at 255 and fit. The sum is 64-bit so that
  // it cannot overflow an int.
  if (choice->comAuto &&
      static_cast<int64_t>(choice->comIndex) + static_cast<int64_t>(selectionCount) - 1 >=
          maxComCount) {
    check.refusal = kStrComLimitAbort;
  }
  return check;
}

void ApplyComSet(TDsList& list, const std::vector<size_t>& rows, const ComSetChoice& choice) {
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t row = rows[k];
    // A stale row is skipped, but k still counts it, so its COM number stays unused.
    if (row >= list.rows.size() || list.rows[row].portIndex >= list.ports.size()) continue;
    const size_t portIndex = list.rows[row].portIndex;
    bool changed = false;
    const auto set = [&changed](auto& field, auto value) {
      using Field = std::remove_reference_t<decltype(field)>;
      // The comparison uses the value as converted to the field's type, so a port is marked only
      // when its stored value really differs.
      if (field != static_cast<Field>(value)) changed = true;
      field = static_cast<Field>(value);
    };
    _COMINFO& p = list.ports[portIndex];
    const size_t comIndex = static_cast<size_t>(choice.comIndex) + k;
    // With start index 4, three rows get 4, 5 and 6. An index outside the COM table leaves the
    // port's number alone.
    if ((k == 0 || choice.comAuto) && comIndex < kComTableSize) set(p.comIndex, comIndex);
    if (k == 0 || choice.advAuto) {
      set(p.txMode, choice.txMode);
      set(p.fifo, choice.fifo);
      set(p.netTimeout, choice.netTimeout);
      set(p.sessionRecovery, choice.reconnection ? 1 : 0);
      set(p.returnError, choice.returnError ? 1 : 0);
    }
    if (k == 0 || choice.serAuto) {
      set(p.baudIndex, choice.baudIndex);
      set(p.parityIndex, choice.parityIndex);
      set(p.dataBitsIndex, choice.dataBitsIndex);
      set(p.stopBitsIndex, MatchStopBits(choice.dataBitsIndex, choice.stopBitsIndex));
      set(p.flowIndex, choice.flowIndex);
    }
    set(p.fastFlush, choice.fastFlush ? 1 : 0);
    if (k == 0 || choice.secureAuto) {
      set(p.enableSecure, choice.enableSecure ? 1 : 0);
      set(p.keepSecureConn, choice.keepSecureConn ? 1 : 0);
    }
    if (changed) list.MarkModified(portIndex, row);
  }
  // Old marks go first, or numbers the ports have just left would stay assigned. Both calls wait
  // until every row has its new number.
  list.ClearAssigned();
  list.MarkAssigned();
}

}  // namespace vsp::manager::ui
