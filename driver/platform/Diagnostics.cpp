// Bug checks and status names.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver/platform/Internal.h"
#include "driver/platform/invariant.h"
#include "driver/platform/ntstatus.h"

namespace vsp::kernel {

// Stops the process with a message when a kernel rule is broken, and turns status codes into text.
// Failed invariants and broken list links both end in BugCheck, which formats like printf, writes
// one line to stderr and aborts, so it does not return to its caller. NtStatusName works apart
// from that: it searches a fixed table and falls back to hex digits.
void BugCheck(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fputs("kernel: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  // std::abort need not flush stdio buffers, so the message is pushed out first in case stderr has
  // been given one.
  std::fflush(stderr);
  std::abort();
}

}  // namespace vsp::kernel

void KeInvariantFailed(const char* file, int line, const char* condition) {
  vsp::kernel::BugCheck("invariant broken at %s:%d: %s", file, line, condition);
}

void RtlFailListEntry(const LIST_ENTRY* entry) {
  // Only the address is printed. The entry is not read, since its links are known to be bad.
  vsp::kernel::BugCheck(
      "list entry %p has broken links (removed twice, or its list head was never "
      "initialised)",
      static_cast<const void*>(entry));
}

// The result is never null. A known name lives as long as the program, but the text for an unknown
// code lasts only until the same thread asks for another unknown one.
const char* NtStatusName(NTSTATUS status) {
  struct Name {
    NTSTATUS status;
    const char* name;
  };
// The # operator takes its argument unexpanded, so the text stays the constant's name even where
// the constant is itself a macro.
#define VSP_NAME(s) \
  { s, #s }
  static const Name kNames[] = {
      VSP_NAME(STATUS_SUCCESS),
      VSP_NAME(STATUS_USER_APC),
      VSP_NAME(STATUS_ALERTED),
      VSP_NAME(STATUS_TIMEOUT),
      VSP_NAME(STATUS_PENDING),
      VSP_NAME(STATUS_REPARSE),
      VSP_NAME(STATUS_OBJECT_NAME_EXISTS),
      VSP_NAME(STATUS_BUFFER_OVERFLOW),
      VSP_NAME(STATUS_DEVICE_BUSY),
      VSP_NAME(STATUS_NO_MORE_ENTRIES),
      VSP_NAME(STATUS_UNSUCCESSFUL),
      VSP_NAME(STATUS_NOT_IMPLEMENTED),
      VSP_NAME(STATUS_INVALID_INFO_CLASS),
      VSP_NAME(STATUS_INFO_LENGTH_MISMATCH),
      VSP_NAME(STATUS_INVALID_HANDLE),
      VSP_NAME(STATUS_INVALID_PARAMETER),
      VSP_NAME(STATUS_NO_SUCH_DEVICE),
      VSP_NAME(STATUS_NO_SUCH_FILE),
      VSP_NAME(STATUS_INVALID_DEVICE_REQUEST),
      VSP_NAME(STATUS_END_OF_FILE),
      VSP_NAME(STATUS_MORE_PROCESSING_REQUIRED),
      VSP_NAME(STATUS_NO_MEMORY),
      VSP_NAME(STATUS_ACCESS_DENIED),
      VSP_NAME(STATUS_BUFFER_TOO_SMALL),
      VSP_NAME(STATUS_OBJECT_TYPE_MISMATCH),
      VSP_NAME(STATUS_OBJECT_NAME_INVALID),
      VSP_NAME(STATUS_OBJECT_NAME_NOT_FOUND),
      VSP_NAME(STATUS_OBJECT_NAME_COLLISION),
      VSP_NAME(STATUS_OBJECT_PATH_NOT_FOUND),
      VSP_NAME(STATUS_DATA_ERROR),
      VSP_NAME(STATUS_MUTANT_NOT_OWNED),
      VSP_NAME(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
      VSP_NAME(STATUS_DELETE_PENDING),
      VSP_NAME(STATUS_INSUFFICIENT_RESOURCES),
      VSP_NAME(STATUS_DEVICE_NOT_CONNECTED),
      VSP_NAME(STATUS_DEVICE_NOT_READY),
      VSP_NAME(STATUS_IO_TIMEOUT),
      VSP_NAME(STATUS_NOT_SUPPORTED),
      VSP_NAME(STATUS_REMOTE_NOT_LISTENING),
      VSP_NAME(STATUS_BAD_NETWORK_PATH),
      VSP_NAME(STATUS_INVALID_PARAMETER_1),
      VSP_NAME(STATUS_INVALID_PARAMETER_2),
      VSP_NAME(STATUS_CANCELLED),
      VSP_NAME(STATUS_INVALID_CONNECTION),
      VSP_NAME(STATUS_INVALID_ADDRESS),
      VSP_NAME(STATUS_REGISTRY_CORRUPT),
      VSP_NAME(STATUS_REGISTRY_IO_FAILED),
      VSP_NAME(STATUS_KEY_DELETED),
      VSP_NAME(STATUS_CHILD_MUST_BE_VOLATILE),
      VSP_NAME(STATUS_INVALID_DEVICE_STATE),
      VSP_NAME(STATUS_INVALID_BUFFER_SIZE),
      VSP_NAME(STATUS_ADDRESS_ALREADY_EXISTS),
      VSP_NAME(STATUS_CONNECTION_DISCONNECTED),
      VSP_NAME(STATUS_CONNECTION_RESET),
      VSP_NAME(STATUS_RETRY),
      VSP_NAME(STATUS_CONNECTION_REFUSED),
      VSP_NAME(STATUS_GRACEFUL_DISCONNECT),
      VSP_NAME(STATUS_NETWORK_UNREACHABLE),
      VSP_NAME(STATUS_HOST_UNREACHABLE),
      VSP_NAME(STATUS_PROTOCOL_UNREACHABLE),
      VSP_NAME(STATUS_PORT_UNREACHABLE),
      VSP_NAME(STATUS_REQUEST_ABORTED),
      VSP_NAME(STATUS_CONNECTION_ABORTED),
      VSP_NAME(STATUS_WMI_GUID_NOT_FOUND),
  };
#undef VSP_NAME
  // The first match wins, so if two names shared a value, the earlier entry would be the one
  // reported.
  for (const Name& name : kNames) {
    if (name.status == status) return name.name;
  }
  // One buffer per thread keeps threads from overwriting each other's text. Two unknown codes in a
  // single printf call would still show the same digits. The text takes 11 of the 16 bytes: "0x",
  // eight digits and the terminator.
  thread_local char buffer[16];
  // The cast gives %X the unsigned argument it expects; a status of -1 comes out as 0xFFFFFFFF.
  std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(status));
  return buffer;
}
