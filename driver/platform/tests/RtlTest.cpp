// Counted strings, GUID text and lists.
#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using RtlTest = KernelTest;

// Both lengths are in bytes, two per character, and only MaximumLength includes the NUL: COM12
// gives 5 * 2 = 10 and 12. A null source yields an empty string with no buffer.
TEST_F(RtlTest, InitAndConstantStringsCountBytes) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"\\Device\\VSPlink");
  EXPECT_EQ(s.Length, 30);  // 15 characters
  EXPECT_EQ(s.MaximumLength, 32);
  UNICODE_STRING c = RTL_CONSTANT_STRING(u"COM12");
  EXPECT_EQ(c.Length, 10);
  EXPECT_EQ(c.MaximumLength, 12);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(RtlTest, IntegerToStringWritesDigitsWhenTheyFit) {
  struct Case {
    ULONG value;
    ULONG base;
    USHORT maximumLength;
    NTSTATUS status;
    std::u16string text;
  };
  // Base 0 is treated as 10, and an unsupported base such as 7 is refused. The maximum lengths are
  // bytes, so 8 leaves room for four digits.
  const Case cases[] = {
      {12, 10, 16, STATUS_SUCCESS, u"12"},
      {256, 0, 16, STATUS_SUCCESS, u"256"},
      {0, 10, 4, STATUS_SUCCESS, u"0"},
      {4294967295u, 10, 20, STATUS_SUCCESS, u"4294967295"},
      {255, 16, 8, STATUS_SUCCESS, u"FF"},
      {5, 2, 8, STATUS_SUCCESS, u"101"},
      {12345, 10, 8, STATUS_BUFFER_OVERFLOW, u""},  // five digits, four fit
      {10, 10, 4, STATUS_SUCCESS, u"10"},           // fits exactly, no room for the NUL
      {10, 7, 8, STATUS_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " base " << c.base);
    // Larger than any maximumLength in the table (20 bytes, 10 characters), so the guard character
    // checked at the end of each pass always lies inside the array.
    WCHAR buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UNICODE_STRING s{0, c.maximumLength, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(Text(s), c.text);
      size_t units = c.text.size();
      // The NUL is written only if it fits. For 0 in 4 bytes, (1 + 1) * 2 = 4 fits; for 10 in 4
      // bytes, (2 + 1) * 2 = 6 does not, and the # must survive.
      EXPECT_EQ(buffer[units], (units + 1) * 2 <= c.maximumLength ? u'\0' : u'#');
    }
    EXPECT_EQ(buffer[c.maximumLength / 2], u'#');  // nothing written past the buffer
  }
}

TEST_F(RtlTest, AppendRefusesWhatDoesNotFit) {
  WCHAR buffer[8];
  UNICODE_STRING s{0, sizeof(buffer), buffer};
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"COM"), STATUS_SUCCESS);
  UNICODE_STRING number = RTL_CONSTANT_STRING(u"256");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &number), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"COM256");
  EXPECT_EQ(buffer[6], u'\0');
  // Nine characters would be needed and the buffer holds eight. The append is all or nothing, so
  // the string stays COM256 instead of taking part of the text.
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"789"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(s), u"COM256");
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"78"), STATUS_SUCCESS);  // exactly full: no NUL
  EXPECT_EQ(Text(s), u"COM25678");
}

// Unlike the append calls, copying cuts the text silently, with no status to report it. A null
// source empties the destination.
TEST_F(RtlTest, CopyTruncatesToTheDestination) {
  WCHAR buffer[4];
  UNICODE_STRING destination{0, sizeof(buffer), buffer};
  UNICODE_STRING source = RTL_CONSTANT_STRING(u"ABCDEFG");
  RtlCopyUnicodeString(&destination, &source);
  EXPECT_EQ(Text(destination), u"ABCD");
  RtlCopyUnicodeString(&destination, nullptr);
  EXPECT_EQ(destination.Length, 0);
}

TEST_F(RtlTest, CompareFoldsAsciiCase) {
  UNICODE_STRING a = RTL_CONSTANT_STRING(u"\\DosDevices\\COM5");
  UNICODE_STRING b = RTL_CONSTANT_STRING(u"\\dosdevices\\com5");
  UNICODE_STRING c = RTL_CONSTANT_STRING(u"\\DosDevices\\COM6");
  // The last argument asks for case to be ignored; with FALSE the same pair differs.
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  EXPECT_LT(RtlCompareUnicodeString(&a, &c, TRUE), 0);
}

TEST_F(RtlTest, StringToInteger) {
  struct Case {
    std::u16string text;
    ULONG base;
    ULONG value;
  };
  // Base 0 takes the base from the prefix: 0x means 16, none means 10. Leading blanks are skipped,
  // parsing stops at the first non-digit, and a minus sign wraps the result, so -1 becomes
  // 0xFFFFFFFF.
  const Case cases[] = {{u"39999", 0, 39999},
                        {u"0x10", 0, 16},
                        {u"ff", 16, 255},
                        {u"  12abc", 10, 12},
                        {u"-1", 10, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    Ustr s(c.text);
    // No row expects 7, so an output left unwritten is caught.
    ULONG value = 7;
    EXPECT_EQ(RtlUnicodeStringToInteger(s.get(), c.base, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(RtlTest, GuidTextIsAllocatedAndFreed) {
  const GUID comPort = {
      0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
  UNICODE_STRING text{};
  ASSERT_EQ(RtlStringFromGUID(comPort, &text), STATUS_SUCCESS);
  EXPECT_EQ(Text(text), u"{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
  // The text buffer comes from the pool and belongs to the caller, who must release it with
  // RtlFreeUnicodeString.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_STRING), 1u);
  RtlFreeUnicodeString(&text);
  EXPECT_EQ(text.Buffer, nullptr);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_STRING), 0u);
  // Makes the next pool allocation fail. The failed conversion leaves nothing to free.
  PoolFailNthAllocation(1);
  EXPECT_EQ(RtlStringFromGUID(comPort, &text), STATUS_INSUFFICIENT_RESOURCES);
}

// The link is embedded in the item, and CONTAINING_RECORD gets back to the item by subtracting the
// link's offset, so link need not come first.
struct Item {
  int value;
  LIST_ENTRY link;
};

TEST_F(RtlTest, ListsKeepOrderAndReportEmptiness) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  Item items[4] = {{1, {}}, {2, {}}, {3, {}}, {0, {}}};
  InsertTailList(&head, &items[0].link);
  InsertTailList(&head, &items[1].link);
  InsertTailList(&head, &items[2].link);
  // The list now reads 0, 1, 2, 3 by value, because this entry goes in front of the three appended
  // ones.
  InsertHeadList(&head, &items[3].link);
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->value, 0);
  EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 3);
  // The return value tells whether the list became empty, not whether the removal worked.
  EXPECT_FALSE(RemoveEntryList(&items[0].link));  // items[1] is left
  EXPECT_TRUE(RemoveEntryList(&items[1].link));
  EXPECT_TRUE(IsListEmpty(&head));
  // An empty list hands back its own head, which is not part of an Item, so callers must test for
  // emptiness before using CONTAINING_RECORD.
  EXPECT_EQ(RemoveHeadList(&head), &head);
}

// After the first removal b and head point at each other and no longer at a, which is the mismatch
// the second removal has to detect.
void RemoveTwice() {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item a{1, {}};
  Item b{2, {}};
  InsertTailList(&head, &a.link);
  InsertTailList(&head, &b.link);
  RemoveEntryList(&a.link);
  RemoveEntryList(&a.link);
}

TEST_F(RtlTest, RemovingAnEntryTwiceAborts) {
  // The death test runs the call in a child process, so the abort does not end the test run, and
  // the message is matched against its error output.
  EXPECT_DEATH(RemoveTwice(), "broken links");
}

TEST_F(RtlTest, StatusValuesAndClasses) {
  EXPECT_EQ(static_cast<uint32_t>(STATUS_CANCELLED), 0xC0000120u);
  EXPECT_EQ(static_cast<uint32_t>(STATUS_NETWORK_UNREACHABLE), 0xC000023Cu);
  EXPECT_EQ(static_cast<uint32_t>(STATUS_MORE_PROCESSING_REQUIRED), 0xC0000016u);
  // NT_SUCCESS accepts any non-negative status, which covers informational codes and
  // STATUS_PENDING, so success does not mean finished. Warnings and errors have the top bit set
  // and fail it.
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_TRUE(NT_SUCCESS(STATUS_OBJECT_NAME_EXISTS));
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));  // a warning is not a success
  EXPECT_TRUE(NT_WARNING(STATUS_DEVICE_BUSY));
  EXPECT_TRUE(NT_ERROR(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_STREQ(NtStatusName(STATUS_DELETE_PENDING), "STATUS_DELETE_PENDING");
  // A value without a known name falls back to its hexadecimal text.
  EXPECT_STREQ(NtStatusName(static_cast<NTSTATUS>(0xC0001234u)), "0xC0001234");
}

}  // namespace
}  // namespace vsp::kernel::testing
