/*
 * Builds the display texts of a port from its record alone, taking words from the string table and
 * names from the fixed arrays below.
 */
#include "manager/model/ListText.h"

#include "manager/model/IpText.h"
#include "manager/model/StringTable.h"

namespace vsp::manager {
namespace {

// The position in each of these arrays is the stored setting's index, so the order must not
// change.
constexpr const char* kParityNames[] = {"None", "Odd", "Even", "Mark", "Space"};
constexpr const char* kDataBitsNames[] = {"5", "6", "7", "8"};
constexpr const char* kStopBitsNames[] = {"1", "1.5", "2"};
constexpr const char* kFlowNames[] = {"None", "RTS/CTS", "XON/XOFF"};

}  // namespace

std::string RowText(const _COMINFO& port) {
  std::string text = LoadStr(kStrCom) + std::to_string(port.comIndex + 1);
  // A current port shows no marks even if its other flags are set; otherwise both marks can appear
  // together.
  if (!port.current) {
    if (port.added) text += LoadStr(kStrAddedMark);
    if (port.modified) text += LoadStr(kStrModifiedMark);
  }
  return text;
}

std::string AddressText(const _COMINFO& port) {
  const int dataPort = PortFromField(port.dataPort);
  const int commandPort = PortFromField(port.commandPort);
  std::string text =
      FormatIp(port.ip, true) + "  " + std::to_string(dataPort) + ":" + std::to_string(commandPort);
  // Two ranges of 16 data ports map to serial ports: 950..965 give Port1..Port16 and 982..997 give
  // Port17..Port32, so 982 - 965 = 17. Other data ports get no suffix.
  if (dataPort >= 950 && dataPort <= 965) {
    text += " (Port" + std::to_string(dataPort - 949) + ")";
  } else if (dataPort >= 982 && dataPort <= 997) {
    text += " (Port" + std::to_string(dataPort - 965) + ")";
  }
  return text;
}

std::string ModeText(const _COMINFO& port) {
  std::string text = LoadStr(port.txMode ? kStrClassical : kStrHiPerformance);
  // The `fifo` flag reads inverted: nonzero shows as disabled.
  text += ", " + LoadStr(kStrFifo) + " " + LoadStr(port.fifo ? kStrDisable : kStrEnable);
  text +=
      ", " + LoadStr(kStrFastFlush) + " " + LoadStr(port.fastFlush == 1 ? kStrEnable : kStrDisable);
  if (port.enableSecure) {
    text += ", " + LoadStr(kStrSecure);
    if (port.keepSecureConn) text += ", " + LoadStr(kStrKeepConn);
  }
  return text;
}

std::string ParameterText(const _COMINFO& port) {
  // The Safe...Index helpers supply every array index, rather than the raw fields of the record.
  return std::to_string(BaudTable[SafeBaudIndex(port)]) + ", " +
         kParityNames[SafeParityIndex(port)] + ", " + kDataBitsNames[SafeDataBitsIndex(port)] +
         ", " + kStopBitsNames[SafeStopBitsIndex(port)] + ", " + kFlowNames[SafeFlowIndex(port)] +
         " flow";
}

}  // namespace vsp::manager
