// The driver's message table: every event-log message the driver image carries, logged or not.
#pragma once

#include <span>

#include "driver/platform/ntdef.h"

namespace vsplink {

struct MessageTableEntry {
  NTSTATUS Code;     // NTSTATUS layout: severity in the top two bits, facility 7, message number
  const char* Text;  // %1 is filled by the system, %2 and %3 are the entry's insertion strings
};

std::span<const MessageTableEntry> MessageTable();

// The text of `code`, or null when the table has no such message.
const char* FindMessage(NTSTATUS code);

// Codes the driver logs.
inline constexpr NTSTATUS VSP_EVENT_SYMBOLIC_LINK_FAILED = static_cast<NTSTATUS>(0x80070019);
inline constexpr NTSTATUS VSP_EVENT_DEVICE_MAP_DELETE_FAILED = static_cast<NTSTATUS>(0x8007001B);
inline constexpr NTSTATUS VSP_EVENT_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC0070006);
inline constexpr NTSTATUS VSP_EVENT_REGISTRY_ERROR = static_cast<NTSTATUS>(0xC0070007);

}  // namespace vsplink
