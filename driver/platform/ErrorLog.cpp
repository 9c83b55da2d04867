// Event-log entries: allocation, the sink they are written to, and decoding.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "driver/platform/Internal.h"
#include "driver/platform/io.h"

namespace vsp::kernel {
namespace {

// Hands out zeroed event-log blocks and tracks each live one in a mutex-guarded table, so that a
// block is written or freed exactly once. Writing takes the block out of the table, decodes its
// bytes into a record, adds the name of the object it was allocated for, and passes the record to
// the installed sink or, without one, to an in-memory list. The table holds the raw object
// pointer, so the object must still exist when its entry is written.
struct Entry {
  PVOID ioObject;
  UCHAR size;
};

struct ErrorLog {
  std::mutex mutex;
  std::unordered_map<PVOID, Entry> entries;  // allocated, not yet written or freed
  std::vector<ErrorLogRecord> records;       // the default sink's memory
  // Empty means that records go to `records`.
  ErrorLogSink sink;
  // Valid allocations left until the one that is made to fail; 0 turns this off.
  ULONG failCountdown = 0;
};

ErrorLog& Log() {
  static ErrorLog log;
  return log;
}

void KeepRecord(const ErrorLogRecord& record) {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  log.records.push_back(record);
}

// The device's name, else the name of its driver; a driver's own name.
std::u16string ObjectName(PVOID ioObject) {
  // The type is the first field of device and driver objects alike, so it can be read before
  // knowing which one this is.
  CSHORT type;
  std::memcpy(&type, ioObject, sizeof(type));
  if (type == IO_TYPE_DEVICE) {
    auto* device = static_cast<PDEVICE_OBJECT>(ioObject);
    std::u16string name = IoGetDeviceName(device);
    if (!name.empty()) return name;
    ioObject = device->DriverObject;
  }
  auto* driver = static_cast<PDRIVER_OBJECT>(ioObject);
  std::u16string name;
  UnicodeText(&driver->DriverName, &name);
  return name;
}

// Takes an entry out of the table; false when it is not a live entry.
bool TakeEntry(PVOID elEntry, Entry* entry) {
  // Lookup and removal share one lock hold, so of two threads passing the same block only one gets
  // it and goes on to free it.
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  auto it = log.entries.find(elEntry);
  if (it == log.entries.end()) return false;
  *entry = it->second;
  log.entries.erase(it);
  return true;
}

}  // namespace

// Frees blocks that were never written or freed, so pointers to them are dead afterwards. The sink
// is left in place.
void ResetErrorLog() {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  for (auto& [block, entry] : log.entries) std::free(block);
  log.entries.clear();
  log.records.clear();
  log.failCountdown = 0;
}

void ClearErrorLogSink() {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  log.sink = nullptr;
}

}  // namespace vsp::kernel

using vsp::kernel::Log;

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
  if (ioObject == nullptr) return nullptr;
  CSHORT type;
  std::memcpy(&type, ioObject, sizeof(type));
  if (type != IO_TYPE_DEVICE && type != IO_TYPE_DRIVER) return nullptr;
  if (entrySize < sizeof(IO_ERROR_LOG_PACKET) || entrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  // Counts only requests that passed the checks above. With 3 set, two succeed, the third takes
  // the count from 1 to 0 and returns null, and later ones succeed again.
  if (log.failCountdown != 0 && --log.failCountdown == 0) return nullptr;
  PVOID block = std::calloc(1, entrySize);
  if (block == nullptr) return nullptr;
  log.entries.emplace(block, vsp::kernel::Entry{ioObject, entrySize});
  return block;
}

void IoWriteErrorLogEntry(PVOID elEntry) {
  vsp::kernel::Entry entry{};
  if (!vsp::kernel::TakeEntry(elEntry, &entry)) {
    vsp::kernel::BugCheck("IoWriteErrorLogEntry: %p is not an allocated entry (written twice?)",
                          elEntry);
  }
  // Decoding copies everything out of the block, which is why it can be freed before the record is
  // delivered.
  ErrorLogRecord record = IoDecodeErrorLogPacket(static_cast<const UCHAR*>(elEntry), entry.size);
  record.objectName = vsp::kernel::ObjectName(entry.ioObject);
  std::free(elEntry);
  ErrorLogSink sink;
  {
    auto& log = Log();
    std::lock_guard lock(log.mutex);
    // The sink is copied under the lock and called after it is released, so it may itself call the
    // error-log functions; the mutex is not recursive.
    sink = log.sink;
  }
  if (sink) {
    sink(record);
  } else {
    vsp::kernel::KeepRecord(record);
  }
}

void IoFreeErrorLogEntry(PVOID elEntry) {
  vsp::kernel::Entry entry{};
  if (!vsp::kernel::TakeEntry(elEntry, &entry)) {
    vsp::kernel::BugCheck("IoFreeErrorLogEntry: %p is not an allocated entry", elEntry);
  }
  std::free(elEntry);
}

void IoSetErrorLogSink(ErrorLogSink sink) {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  log.sink = std::move(sink);
}

std::vector<ErrorLogRecord> IoGetErrorLogRecords() {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  return log.records;
}

void IoClearErrorLogRecords() {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  log.records.clear();
}

void IoFailNthErrorLogAllocation(ULONG n) {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  log.failCountdown = n;
}

ULONG IoOutstandingErrorLogEntries() {
  auto& log = Log();
  std::lock_guard lock(log.mutex);
  return static_cast<ULONG>(log.entries.size());
}

// Also works on packets that did not come from the table. A null packet gives an empty record, and
// one too short for the fixed header gives a record with only its raw bytes.
ErrorLogRecord IoDecodeErrorLogPacket(const UCHAR* packet, size_t size) {
  ErrorLogRecord record;
  if (packet == nullptr) return record;
  record.packet.assign(packet, packet + size);
  if (size < offsetof(IO_ERROR_LOG_PACKET, DumpData)) return record;
  IO_ERROR_LOG_PACKET header;
  std::memcpy(&header, packet, offsetof(IO_ERROR_LOG_PACKET, DumpData));
  record.errorCode = header.ErrorCode;
  // Strings: NumberOfStrings NUL-terminated UTF-16 strings from StringOffset, all inside the
  // entry. A string that runs past the end is dropped with everything after it.
  size_t offset = header.StringOffset;
  for (USHORT i = 0; i < header.NumberOfStrings; ++i) {
    std::u16string text;
    bool terminated = false;
    while (offset + sizeof(char16_t) <= size) {
      char16_t c;
      // Copied bytewise because StringOffset may be odd, which would make a direct 16-bit read
      // misaligned.
      std::memcpy(&c, packet + offset, sizeof(c));
      offset += sizeof(c);
      if (c == 0) {
        terminated = true;
        break;
      }
      text.push_back(c);
    }
    if (!terminated) break;
    record.strings.push_back(std::move(text));
  }
  return record;
}
