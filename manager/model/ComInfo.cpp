/*
 * Supplies the rules for the port record that the lists and the serial entry text share: option
 * defaults, byte order conversion, comparison, hardware IDs and index limits. SameMapping builds
 * on SameServerPort, which compares ports through PortFromField. DeviceNumberFromHardwareId
 * narrows the result of NumberAfterHardwareIdPrefix to the valid device range. The functions keep
 * no state of their own.
 */
#include "manager/model/ComInfo.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vsp::manager {

// The serial indices chosen here mean 9600 baud, no parity, 8 data bits, 1 stop bit and no flow
// control, the same values the Safe functions fall back to.
void ApplyOptionDefaults(_COMINFO* r) {
  r->txMode = 0;
  r->fifo = 0;
  r->baudIndex = kBaudIndex9600;
  r->parityIndex = 0;
  r->dataBitsIndex = 3;
  r->stopBitsIndex = 0;
  r->flowIndex = 0;
  r->fastFlush = 1;
  r->sessionRecovery = 1;
  r->returnError = 0;
  r->netTimeout = 5000;
  r->enableSecure = 0;
  r->keepSecureConn = 0;
}

_COMINFO NewPortDefaults() {
  _COMINFO record;
  ApplyOptionDefaults(&record);
  return record;
}

uint32_t IpFromHostOrder(uint32_t hostOrder) {
  return htonl(hostOrder);
}
uint32_t IpToHostOrder(uint32_t networkOrder) {
  return ntohl(networkOrder);
}
uint32_t PortToField(uint16_t port) {
  return htons(port);
}
uint16_t PortFromField(uint32_t field) {
  // Only the low 16 bits carry the port, so whatever the upper half holds does not affect
  // comparisons.
  return ntohs(static_cast<uint16_t>(field & 0xFFFF));
}

bool SameServerPort(const _COMINFO& a, const _COMINFO& b) {
  return a.ip == b.ip && PortFromField(a.dataPort) == PortFromField(b.dataPort) &&
         PortFromField(a.commandPort) == PortFromField(b.commandPort);
}

bool SameMapping(const _COMINFO& a, const _COMINFO& b) {
  return SameServerPort(a, b) && a.comIndex == b.comIndex;
}

// Address, ports, COM number, change flags and hardware ID are left out, so a new option has to be
// added here or a change to it goes unnoticed by CompareAndApply.
bool SettingsDiffer(const _COMINFO& a, const _COMINFO& b) {
  return a.txMode != b.txMode || a.fifo != b.fifo || a.fastFlush != b.fastFlush ||
         a.sessionRecovery != b.sessionRecovery || a.returnError != b.returnError ||
         a.netTimeout != b.netTimeout || a.enableSecure != b.enableSecure ||
         a.keepSecureConn != b.keepSecureConn || a.baudIndex != b.baudIndex ||
         a.parityIndex != b.parityIndex || a.dataBitsIndex != b.dataBitsIndex ||
         a.stopBitsIndex != b.stopBitsIndex || a.flowIndex != b.flowIndex;
}

void SetHardwareId(_COMINFO* record, std::string_view hardwareId) {
  record->hardwareId = std::string(hardwareId.substr(0, kHardwareIdMax));
}

// Number 7 gives "VSPLINKPort007", which DeviceNumberFromHardwareId reads back as 7.
std::string HardwareIdForNumber(int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, number < 1000 ? "%03d" : "%04d", number);
  return std::string(kHardwareIdPrefix) + digits;
}

std::optional<int> NumberAfterHardwareIdPrefix(std::string_view text) {
  if (text.size() < kHardwareIdPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kHardwareIdPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(kHardwareIdPrefix[i]))) {
      return std::nullopt;
    }
  }
  int number = 0;
  for (size_t i = kHardwareIdPrefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    // Capping at 10000 in each step prevents overflow on long digit runs: "12345" ends as 10000.
    number = std::min(number * 10 + (text[i] - '0'), 10000);
  }
  // A prefix without digits gives 0, not nullopt; DeviceNumberFromHardwareId turns that 0 into -1.
  return number;
}

int DeviceNumberFromHardwareId(std::string_view hardwareId) {
  const std::optional<int> number = NumberAfterHardwareIdPrefix(hardwareId);
  if (!number || *number < 1 || *number > kMaxDeviceNumber) return -1;
  return *number;
}

uint32_t SafeBaudIndex(const _COMINFO& r) {
  return r.baudIndex < BaudTable.size() ? r.baudIndex : kBaudIndex9600;
}
uint32_t SafeParityIndex(const _COMINFO& r) {
  return r.parityIndex < kParityCount ? r.parityIndex : 0;
}
uint32_t SafeDataBitsIndex(const _COMINFO& r) {
  return r.dataBitsIndex < kDataBitsCount ? r.dataBitsIndex : 3;
}
uint32_t SafeStopBitsIndex(const _COMINFO& r) {
  return r.stopBitsIndex < kStopBitsCount ? r.stopBitsIndex : 0;
}
uint32_t SafeFlowIndex(const _COMINFO& r) {
  return r.flowIndex < kFlowCount ? r.flowIndex : 0;
}

}  // namespace vsp::manager
