/*
 * Builds one error log packet with its strings packed behind the fixed part and hands it to the
 * I/O manager, which then owns and frees it. An entry over the size limit is dropped whole, not
 * shortened.
 */
#include "driver/port/EventLog.h"

#include "driver/platform/io.h"

namespace vsplink {
namespace {

constexpr USHORT kStringOffset = 40;
constexpr ULONG kEntryHeaderBytes = 48;

}  // namespace

void WriteEventLogEntry(PVOID object, PDRIVER_OBJECT driverObject, NTSTATUS code,
                        PCUNICODE_STRING string1, PCUNICODE_STRING string2) {
  PVOID source = object != nullptr ? object : driverObject;
  if (source == nullptr) return;

  ULONG size = kEntryHeaderBytes;
  // Length leaves out the terminator, so each string needs one WCHAR more. A single string of 8
  // bytes gives 48 + 8 + 2 = 58, while its text runs from offset 40 to 50.
  if (string1 != nullptr) size += string1->Length + sizeof(WCHAR);
  if (string2 != nullptr) size += string2->Length + sizeof(WCHAR);
  if (size > ERROR_LOG_MAXIMUM_SIZE) return;

  auto* entry =
      static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(source, static_cast<UCHAR>(size)));
  if (entry == nullptr) return;

  entry->MajorFunctionCode = 0;
  entry->RetryCount = 0;
  entry->DumpDataSize = 0;
  entry->NumberOfStrings = 0;
  entry->StringOffset = kStringOffset;
  entry->EventCategory = 0;
  entry->ErrorCode = code;
  entry->UniqueErrorValue = 0;
  entry->FinalStatus = 0;
  entry->SequenceNumber = 0;
  entry->IoControlCode = 0;

  auto* cursor = reinterpret_cast<PUCHAR>(entry) + kStringOffset;
  for (PCUNICODE_STRING string : {string1, string2}) {
    // A null string leaves no gap: string2 given alone becomes %2.
    if (string == nullptr) continue;
    RtlCopyMemory(cursor, string->Buffer, string->Length);
    cursor += string->Length;
    cursor[0] = 0;
    cursor[1] = 0;
    cursor += sizeof(WCHAR);
    ++entry->NumberOfStrings;
  }
  IoWriteErrorLogEntry(entry);
}

}  // namespace vsplink
