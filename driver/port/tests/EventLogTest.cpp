/*
 * Checks the driver's event logging from both ends: the packet written for zero, one or two insert
 * strings, and the message table that codes are looked up in. The logging tests share one global
 * record list, so they clear it before writing and then read it back.
 */
#include <gmock/gmock.h>

#include "driver/port/EventLog.h"
#include "driver/port/MessageTable.h"
#include "driver/port/tests/PortFixture.h"

namespace vsplink::testing {
namespace {

using ::testing::ElementsAre;

struct EntryCase {
  std::vector<std::u16string> strings;
  // Whole packet size in bytes: 48 plus each string in UTF-16 with its terminator, so "COM1" and
  // "x" add 10 and 4.
  size_t size;
};

class EventLogTest : public PortTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EventLogTest, EntryLayout) {
  const EntryCase& c = GetParam();
  std::vector<Ustr> strings(c.strings.begin(), c.strings.end());
  IoClearErrorLogRecords();
  WriteEventLogEntry(nullptr, driver_, VSP_EVENT_SYMBOLIC_LINK_FAILED,
                     strings.size() > 0 ? strings[0].get() : nullptr,
                     strings.size() > 1 ? strings[1].get() : nullptr);
  const std::vector<ErrorLogRecord> records = IoGetErrorLogRecords();
  ASSERT_EQ(records.size(), 1u);
  const ErrorLogRecord& record = records[0];
  EXPECT_EQ(record.objectName, u"\\Driver\\vsplink");
  // Must hold before the cast below, which reads the fixed header from these bytes.
  ASSERT_EQ(record.packet.size(), c.size);
  const auto* packet = reinterpret_cast<const IO_ERROR_LOG_PACKET*>(record.packet.data());
  // Strings start at 40, inside the 48-byte structure, so the packet ends with 8 spare bytes.
  EXPECT_EQ(packet->StringOffset, 40);
  EXPECT_EQ(packet->NumberOfStrings, c.strings.size());
  EXPECT_EQ(static_cast<ULONG>(packet->ErrorCode), 0x80070019u);
  EXPECT_EQ(packet->UniqueErrorValue, 0u);
  EXPECT_EQ(packet->FinalStatus, 0);
  EXPECT_EQ(packet->DumpDataSize, 0);
  EXPECT_EQ(record.strings, c.strings);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventLogTest,
                         ::testing::Values(EntryCase{{}, 48},
                                           EntryCase{{u"\\Device\\VSPlink12"}, 48 + 34 + 2},
                                           EntryCase{{u"COM1", u"x"}, 48 + 10 + 4}));

TEST(MessageTableTest, HoldsEveryMessage) {
  EXPECT_EQ(MessageTable().size(), 27u);
  EXPECT_STREQ(FindMessage(VSP_EVENT_INSUFFICIENT_RESOURCES),
               "Not enough resources were available for the driver.\r\n");
  EXPECT_STREQ(FindMessage(static_cast<NTSTATUS>(0x40070016)), "4.\r\n");
  EXPECT_EQ(FindMessage(static_cast<NTSTATUS>(0x40070001)), nullptr);
  for (const MessageTableEntry& entry : MessageTable()) {
    // The shift and mask drop the severity bits: 0x80070019 gives 0x8007, then 7.
    EXPECT_EQ((static_cast<ULONG>(entry.Code) >> 16) & 0xFFF, 7u) << entry.Text;
  }
}

TEST_F(PortTest, NothingIsLoggedWithoutAnObject) {
  IoClearErrorLogRecords();
  // With neither object given, nothing may be recorded.
  WriteEventLogEntry(nullptr, nullptr, VSP_EVENT_REGISTRY_ERROR, nullptr, nullptr);
  EXPECT_TRUE(IoGetErrorLogRecords().empty());
}

}  // namespace
}  // namespace vsplink::testing
