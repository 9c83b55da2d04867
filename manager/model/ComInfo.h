// One mapped serial port of a device server (one host COM port), and the values that go with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsp::manager {

inline constexpr std::array<uint32_t, 20> BaudTable = {
    50,   75,   110,  134,   150,   300,   600,    1200,   1800,   2400,
    4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
inline constexpr uint32_t kBaudIndex9600 = 12;
inline constexpr uint32_t kParityCount = 5;    // None, Odd, Even, Mark, Space
inline constexpr uint32_t kDataBitsCount = 4;  // 5, 6, 7, 8
inline constexpr uint32_t kStopBitsCount = 3;  // 1, 1.5, 2
inline constexpr uint32_t kFlowCount = 3;      // None, RTS/CTS, XON/XOFF

inline constexpr size_t kHardwareIdMax = 22;  // characters kept of a hardware ID

// Zero-initialised: `_COMINFO{}` is the zeroed record that import and the store start from.
struct _COMINFO {
  uint32_t ip = 0;           // IPv4 address in network byte order
  uint32_t dataPort = 0;     // TCP data port, network byte order in the low 16 bits
  uint32_t commandPort = 0;  // TCP command port, same form
  uint16_t comIndex = 0;     // COM number minus one
  uint8_t fifo = 0;          // 0 FIFO enabled, 1 disabled
  uint8_t txMode = 0;        // 0 Hi-Performance, 1 Classical
  uint32_t baudIndex = 0;    // index into BaudTable
  uint32_t parityIndex = 0;
  uint32_t dataBitsIndex = 0;
  uint32_t stopBitsIndex = 0;
  uint32_t flowIndex = 0;
  uint8_t fastFlush = 0;
  uint8_t sessionRecovery = 0;
  uint8_t returnError = 0;
  uint32_t netTimeout = 0;  // milliseconds
  uint8_t enableSecure = 0;
  uint8_t keepSecureConn = 0;
  // Change flags; `current` is 1 only while the other three are 0.
  uint8_t removed = 0;
  uint8_t current = 0;
  uint8_t modified = 0;
  uint8_t added = 0;
  std::string hardwareId;  // NT5/NT6: the port device's hardware ID (at most 22 characters)
};

// A newly added port: the given address and ports, every option at its default.
_COMINFO NewPortDefaults();
// Sets the options a newly added port starts with, leaving address, ports and COM alone.
void ApplyOptionDefaults(_COMINFO* record);

// Conversions between the record's byte orders and plain numbers.
uint32_t IpFromHostOrder(uint32_t hostOrder);  // first octet in the most significant byte
uint32_t IpToHostOrder(uint32_t networkOrder);
uint32_t PortToField(uint16_t port);  // plain port number -> network order field
uint16_t PortFromField(uint32_t field);

// The triple that identifies a server port.
bool SameServerPort(const _COMINFO& a, const _COMINFO& b);
// Same triple and same COM number.
bool SameMapping(const _COMINFO& a, const _COMINFO& b);
// Any option that Apply writes differs.
bool SettingsDiffer(const _COMINFO& a, const _COMINFO& b);

void SetHardwareId(_COMINFO* record, std::string_view hardwareId);

// Hardware IDs of the port devices: the prefix and a device number 1..256, three digits below
// 1000 and four from 1000 on.
inline constexpr std::string_view kHardwareIdPrefix = "VSPLINKPort";
inline constexpr int kMaxDeviceNumber = 256;
std::string HardwareIdForNumber(int number);
// The device number a hardware ID carries (decimal digits right after the prefix, compared
// case-insensitively); -1 when it has none or it lies outside 1..256.
int DeviceNumberFromHardwareId(std::string_view hardwareId);
// The decimal number right after the prefix, saturated above 9999; nullopt without a prefix.
std::optional<int> NumberAfterHardwareIdPrefix(std::string_view text);

// Indices brought into range (out-of-range serial indices fall back to the defaults), so that
// tables are never indexed outside their bounds.
uint32_t SafeBaudIndex(const _COMINFO& record);
uint32_t SafeParityIndex(const _COMINFO& record);
uint32_t SafeDataBitsIndex(const _COMINFO& record);
uint32_t SafeStopBitsIndex(const _COMINFO& record);
uint32_t SafeFlowIndex(const _COMINFO& record);

}  // namespace vsp::manager
