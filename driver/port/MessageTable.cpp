/*
 * Keeps the event-log texts in one constant array and gives access to it as a whole or by code.
 * Codes that the driver logs appear in the rows as the named constants of the header, so a logging
 * call and its text cannot drift apart. The texts are stored with their placeholders, and nothing
 * here fills them in.
 */
#include "driver/port/MessageTable.h"

#include <array>

namespace vsplink {
namespace {

// NTSTATUS is signed, so a value with the top bit set, such as 0x80070008, would be a narrowing
// error inside the braces of a row. The cast keeps the bit pattern: 0x8007001A still reads as
// severity 2, facility 7, message 26, though the number is now negative.
constexpr NTSTATUS Code(ULONG value) {
  return static_cast<NTSTATUS>(value);
}

// Language 1033. Rows marked "never" are part of the image although no path logs them.
constexpr std::array kMessages{
    MessageTableEntry{Code(0x40070002),
                      "Registry information total read/require COMs = %2/%3.\r\n"},  // never
    MessageTableEntry{Code(0x40070003),
                      "Registry information total read/require RX2600s = %2/%3.\r\n"},  // never
    MessageTableEntry{Code(0x40070004),
                      "Success to create %2 with high performance mode.\r\n"},             // never
    MessageTableEntry{Code(0x40070009), "Success to create %2 with classical mode.\r\n"},  // never
    MessageTableEntry{
        Code(0x4007000A),
        "Success to create %2 with high performance mode and TX FIFO disable.\r\n"},  // never
    MessageTableEntry{
        Code(0x4007000B),
        "Success to create %2 with classical mode and TX FIFO disable.\r\n"},  // never
    MessageTableEntry{Code(0x4007000C),
                      "Success to create %2 with high performance, reconnect mode.\r\n"},  // never
    MessageTableEntry{Code(0x4007000D),
                      "Success to create %2 with classical, reconnect mode.\r\n"},  // never
    MessageTableEntry{Code(0x4007000E),
                      "Success to create %2 with high performance,reconnect mode and TX FIFO "
                      "disable.\r\n"},  // never
    MessageTableEntry{
        Code(0x4007000F),
        "Success to create %2 with classical,reconnect mode and TX FIFO disable.\r\n"},  // never
    MessageTableEntry{Code(0x40070010),
                      "Tarv Serivo Family Driver (%2) has been loaded successfully.\r\n"},  // never
    MessageTableEntry{Code(0x40070011), "Tarv Serivo Family (%2) (%3) ???.\r\n"},           // never
    MessageTableEntry{Code(0x40070012), "Success to remove %2.\r\n"},                       // never
    MessageTableEntry{Code(0x40070013), "1.\r\n"},                                          // never
    MessageTableEntry{Code(0x40070014), "2.\r\n"},                                          // never
    MessageTableEntry{Code(0x40070015), "3.\r\n"},                                          // never
    MessageTableEntry{Code(0x40070016), "4.\r\n"},                                          // never
    MessageTableEntry{Code(0x40070017), "5.\r\n"},                                          // never
    MessageTableEntry{Code(0x40070018), "6.\r\n"},                                          // never
    MessageTableEntry{Code(0x80070008), "%2 redefined.\r\n"},                               // never
    MessageTableEntry{VSP_EVENT_SYMBOLIC_LINK_FAILED,
                      "Unable to create the symbolic link for %2.\r\n"},
    MessageTableEntry{Code(0x8007001A),
                      "Unable to create the device map entry for %2.\r\n"},  // never
    MessageTableEntry{VSP_EVENT_DEVICE_MAP_DELETE_FAILED,
                      "Unable to delete the device map entry for %2.\r\n"},
    MessageTableEntry{Code(0xC0070001), "Can not find TCP/IP driver.\r\n"},  // never
    MessageTableEntry{Code(0xC0070005), "Unable to create %2.\r\n"},         // never
    MessageTableEntry{VSP_EVENT_INSUFFICIENT_RESOURCES,
                      "Not enough resources were available for the driver.\r\n"},
    MessageTableEntry{VSP_EVENT_REGISTRY_ERROR, "Serivo Family registry error.\r\n"},
};

}  // namespace

// The span covers static storage and stays valid as long as the driver is loaded. The array takes
// its size from its rows, so an added row is included without further change.
std::span<const MessageTableEntry> MessageTable() {
  return kMessages;
}

// Walks the rows in order and does not depend on their sorting. The first match wins, so a second
// row with the same code would never be found.
const char* FindMessage(NTSTATUS code) {
  for (const auto& entry : kMessages) {
    // The whole code is compared, severity and facility included: 0x80070019 finds the symbolic
    // link text, 0x19 alone finds nothing.
    if (entry.Code == code) return entry.Text;
  }
  return nullptr;
}

}  // namespace vsplink
