// Event-log entries: the packet layout, strings, the sink, allocation limits and failures.
#include <cstring>
#include <vector>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

// Checks how error-log packets are allocated, filled, written, decoded and handed to a sink. The
// fixture creates one driver object with a named and an unnamed device, the objects entries are
// logged against. Write builds a packet for one of them and submits it; the test then reads the
// decoded record from the default list or from a sink it installed. The objects need a started
// kernel, so a test that stops it must delete them first and create them again after the restart.
class ErrorLogTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    SetUpObjects();
  }
  // Kept apart from SetUp so that a test can rebuild the objects after restarting the kernel. The
  // fields are overwritten, so the old objects must be deleted before it is called again.
  void SetUpObjects() {
    driver_ = IoCreateDriverObject(u"\\Driver\\vsplink", u"vsplink");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\VSPlink12");
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &named_),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &unnamed_),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    // The devices go before the driver object they were created on, and all three before the base
    // class teardown.
    IoDeleteDevice(named_);
    IoDeleteDevice(unnamed_);
    IoDeleteDriverObject(driver_);
    KernelTest::TearDown();
  }

  // Writes an entry the way the driver does: 48 bytes, then each string with its NUL.
  void Write(PVOID object, NTSTATUS code, std::vector<std::u16string> strings) {
    // Counts bytes, not characters: a 17-character name takes (17 + 1) * 2 = 36, giving 84 in
    // total. The total is narrowed to a UCHAR for the allocation, so test strings must stay short.
    size_t size = sizeof(IO_ERROR_LOG_PACKET);
    for (const auto& s : strings) size += (s.size() + 1) * sizeof(WCHAR);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(object, static_cast<UCHAR>(size)));
    // A fatal assertion leaves only this helper; the calling test carries on.
    ASSERT_NE(packet, nullptr);
    packet->ErrorCode = code;
    packet->StringOffset = 40;
    packet->NumberOfStrings = static_cast<USHORT>(strings.size());
    // The text starts at DumpData, offset 40, while the size counts from the full 48 bytes, so the
    // last 8 bytes of a packet with strings stay unused.
    auto* text = reinterpret_cast<UCHAR*>(packet) + 40;
    for (const auto& s : strings) {
      std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
      text += (s.size() + 1) * sizeof(WCHAR);
    }
    // Writing gives the entry up: it no longer counts as outstanding, so the packet must not be
    // used or freed after this call.
    IoWriteErrorLogEntry(packet);
  }

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT named_ = nullptr;
  PDEVICE_OBJECT unnamed_ = nullptr;
};

TEST_F(ErrorLogTest, PacketLayoutIsTheSystemsOne) {
  // The last field starts at 40 and holds 4 bytes; the 8-byte alignment of DeviceOffset rounds 44
  // up to 48.
  EXPECT_EQ(sizeof(IO_ERROR_LOG_PACKET), 48u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, MajorFunctionCode), 0u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, RetryCount), 1u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, DumpDataSize), 2u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, NumberOfStrings), 4u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, StringOffset), 6u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, EventCategory), 8u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, ErrorCode), 12u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, UniqueErrorValue), 16u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, FinalStatus), 20u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, SequenceNumber), 24u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, IoControlCode), 28u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset), 32u);
  EXPECT_EQ(offsetof(IO_ERROR_LOG_PACKET, DumpData), 40u);
}

TEST_F(ErrorLogTest, EntriesReachTheSinkWithTheirObjectsName) {
  struct Case {
    PVOID object;
    NTSTATUS code;
    std::vector<std::u16string> strings;
    std::u16string objectName;
  };
  // The cases cover the three sources of a name: a device's own, a driver's, and for a device
  // without a name that of its driver.
  const std::vector<Case> cases = {
      {named_,
       static_cast<NTSTATUS>(0x80070019u),
       {u"\\Device\\VSPlink12"},
       u"\\Device\\VSPlink12"},
      {driver_, static_cast<NTSTATUS>(0xC0070006u), {}, u"\\Driver\\vsplink"},
      {unnamed_, static_cast<NTSTATUS>(0x40070011u), {u"A", u"B"}, u"\\Driver\\vsplink"},
  };
  // Everything is written before anything is read, so the comparison by index also checks that
  // records keep their order.
  for (const Case& c : cases) Write(c.object, c.code, c.strings);
  std::vector<ErrorLogRecord> records = IoGetErrorLogRecords();
  // This must be fatal, as the loop indexes records by the number of cases.
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].errorCode, cases[i].code);
    EXPECT_EQ(records[i].strings, cases[i].strings);
    EXPECT_EQ(records[i].objectName, cases[i].objectName);
  }
  EXPECT_EQ(records[1].packet.size(), 48u);
  EXPECT_EQ(records[0].packet.size(), 48u + 36u);
  EXPECT_EQ(IoOutstandingErrorLogEntries(), 0u);
  IoClearErrorLogRecords();
  EXPECT_TRUE(IoGetErrorLogRecords().empty());
}

TEST_F(ErrorLogTest, ReplacedSinkGetsTheRecords) {
  std::vector<ErrorLogRecord> seen;
  // The sink holds a reference to a local vector, so it has to be removed before the test returns.
  // Setting nullptr below does that and brings the default list back.
  IoSetErrorLogSink([&](const ErrorLogRecord& record) { seen.push_back(record); });
  Write(named_, 7, {u"x"});
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(IoGetErrorLogRecords().empty());
  IoSetErrorLogSink(nullptr);
  Write(named_, 8, {});
  EXPECT_EQ(IoGetErrorLogRecords().size(), 1u);
}

TEST_F(ErrorLogTest, AllocationLimitsAndInjectedFailures) {
  struct Case {
    PVOID object;
    int size;
    bool allocated;
  };
  // Ordinary memory that is neither a driver nor a device object: the allocation must refuse it
  // with null, as it does a null object.
  int notAnObject[4] = {99, 0, 0, 0};
  const Case cases[] = {
      {named_, 48, true},
      {named_, ERROR_LOG_MAXIMUM_SIZE, true},
      {named_, ERROR_LOG_MAXIMUM_SIZE + 1, false},
      {named_, 47, false},
      {nullptr, 48, false},
      {notAnObject, 48, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    PVOID entry = IoAllocateErrorLogEntry(c.object, static_cast<UCHAR>(c.size));
    EXPECT_EQ(entry != nullptr, c.allocated);
    if (entry != nullptr) {
      auto* bytes = static_cast<UCHAR*>(entry);
      // Entries come zeroed, so fields that a writer leaves alone read as 0.
      for (int i = 0; i < c.size; ++i) ASSERT_EQ(bytes[i], 0);
      IoFreeErrorLogEntry(entry);
    }
  }
  // The count starts at this call and the failure happens once: the second allocation returns null
  // and the third works again.
  IoFailNthErrorLogAllocation(2);
  PVOID first = IoAllocateErrorLogEntry(named_, 48);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(IoAllocateErrorLogEntry(named_, 48), nullptr);
  PVOID third = IoAllocateErrorLogEntry(named_, 48);
  EXPECT_NE(third, nullptr);
  // The failed allocation is not counted, so only the first and third are outstanding.
  EXPECT_EQ(IoOutstandingErrorLogEntries(), 2u);
  IoFreeErrorLogEntry(first);
  IoFreeErrorLogEntry(third);
  // The entry was freed just above, so writing it must abort instead of reading released memory.
  EXPECT_DEATH(IoWriteErrorLogEntry(first), "not an allocated entry");
}

// The host installs its sink before the kernel starts; it stays for that run only.
TEST_F(ErrorLogTest, SinkSetBeforeStartLastsUntilStop) {
  IoDeleteDevice(named_);
  IoDeleteDevice(unnamed_);
  IoDeleteDriverObject(driver_);
  EXPECT_EQ(KernelStop(), 0u);
  std::vector<ErrorLogRecord> seen;
  // Installed while the kernel is stopped, so the start that follows must keep it and not reset it
  // to the default.
  IoSetErrorLogSink([&](const ErrorLogRecord& record) { seen.push_back(record); });
  ASSERT_EQ(KernelStart(&hive()), STATUS_SUCCESS);
  SetUpObjects();
  Write(driver_, 5, {});
  EXPECT_EQ(seen.size(), 1u);
  IoDeleteDevice(named_);
  IoDeleteDevice(unnamed_);
  IoDeleteDriverObject(driver_);
  EXPECT_EQ(KernelStop(), 0u);
  ASSERT_EQ(KernelStart(&hive()), STATUS_SUCCESS);
  // Recreates the objects in the second run, which also gives TearDown valid pointers to delete.
  SetUpObjects();
  Write(driver_, 6, {});
  EXPECT_EQ(seen.size(), 1u);  // the sink went with the stop
  EXPECT_EQ(IoGetErrorLogRecords().size(), 1u);
}

// Offsets and counts in a packet come from the driver: a packet that lies about them is decoded
// as far as it goes, never past its end.
TEST_F(ErrorLogTest, DecodingStaysInsideThePacket) {
  struct Case {
    const char* name;
    USHORT count;
    USHORT offset;
    std::vector<char16_t> text;
    std::vector<std::u16string> strings;
  };
  // The text starts at byte 40, so one letter and its NUL end at 44. A count of 5 then yields just
  // the one string, text without a NUL before the end is dropped whole, and offset 1000 yields
  // nothing.
  const Case cases[] = {
      {"two strings", 2, 40, {u'A', 0, u'B', 0}, {u"A", u"B"}},
      {"count beyond the strings", 5, 40, {u'A', 0}, {u"A"}},
      {"unterminated", 1, 40, {u'A', u'B'}, {}},
      {"offset past the end", 1, 1000, {u'A', 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The packet is built as raw bytes and ends right after the text, so a read beyond it leaves
    // the vector's buffer, where a sanitizer build can catch it.
    std::vector<UCHAR> packet(40 + c.text.size() * 2, 0);
    // Offsets 4 and 6 are NumberOfStrings and StringOffset, as the layout test pins them.
    std::memcpy(packet.data() + 4, &c.count, 2);
    std::memcpy(packet.data() + 6, &c.offset, 2);
    std::memcpy(packet.data() + 40, c.text.data(), c.text.size() * 2);
    ErrorLogRecord record = IoDecodeErrorLogPacket(packet.data(), packet.size());
    EXPECT_EQ(record.strings, c.strings);
  }
  EXPECT_TRUE(IoDecodeErrorLogPacket(nullptr, 0).strings.empty());
  // Eight bytes end before ErrorCode at offset 12, so the code must come back as 0 and not be read
  // from beyond the array.
  UCHAR tiny[8] = {};
  EXPECT_EQ(IoDecodeErrorLogPacket(tiny, sizeof(tiny)).errorCode, 0);
}

}  // namespace
}  // namespace vsp::kernel::testing
