// Kernel registry access on the hive: key handles, value records and their overflow rules,
// query tables, writing and deleting by path, and the Plug and Play device key.
#include <cstring>
#include <vector>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using vsp::registry::DwordData;
using vsp::registry::QwordData;
using vsp::registry::SzData;
using vsp::registry::ValueType;

// The same key in two spellings: this one, below the machine key, is for direct hive access by the
// tests, the next for the kernel calls. They have to change together.
constexpr std::string_view kParameters = "SYSTEM\\CurrentControlSet\\Services\\vsplink\\Parameters";
constexpr std::u16string_view kParametersKernel =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vsplink\\Parameters";

class RegistryAccessTest : public KernelTest {
 protected:
  // Opens a key by kernel name; returns the status.
  NTSTATUS Open(std::u16string_view name, ACCESS_MASK access, HANDLE* handle) {
    // The attributes only point to the name, so path has to live until ZwOpenKey has returned.
    Ustr path(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, path.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwOpenKey(handle, access, &attributes);
  }
  // The key must exist already, which the tests bring about by writing a value into it first. On
  // failure the expectation is recorded and null is returned, since a fatal assertion cannot be
  // used in a function with a result. The caller closes the handle.
  HANDLE OpenParameters(ACCESS_MASK access = KEY_READ) {
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(kParametersKernel, access, &handle), STATUS_SUCCESS);
    return handle;
  }
  // Copies instead of casting, so the offset need not be aligned. There is no range check: offset
  // + 4 must not exceed the size of the buffer.
  ULONG ReadUlong(const std::vector<UCHAR>& buffer, size_t offset) {
    ULONG value;
    std::memcpy(&value, buffer.data() + offset, sizeof(value));
    return value;
  }
};

TEST_F(RegistryAccessTest, KernelNamesMapToHivePaths) {
  // Writing the value also creates the key path that the successful rows open.
  SetHiveDword(kParameters, "FQDNPort", 39999);
  struct Case {
    std::u16string name;
    NTSTATUS status;
  };
  // Names are compared without case, and "Machine" has to match as a whole component, so
  // "MachineX" is not found. A missing leading backslash or an empty component makes the name
  // itself invalid, which is a different status from a key that does not exist.
  const Case cases[] = {
      {std::u16string(kParametersKernel), STATUS_SUCCESS},
      {u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\VSPLINK\\parameters",
       STATUS_SUCCESS},
      {u"\\Registry\\Machine", STATUS_SUCCESS},
      {u"\\Registry\\Machine\\SYSTEM\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Registry\\User\\Anything", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Registry\\MachineX", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"Registry\\Machine\\SYSTEM", STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\Machine\\SYSTEM\\\\CurrentControlSet", STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vsp::registry::Utf16ToUtf8(c.name));
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(c.name, KEY_READ, &handle), c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
  }
  // Shows that the failed opens left no handle behind either.
  EXPECT_EQ(ObOpenHandleCount(), 0u);
}

// KEY_VALUE_FULL_INFORMATION: fixed part of 20 bytes, the name, the data at the name's end
// rounded up to 4 bytes.
TEST_F(RegistryAccessTest, FullInformationLayout) {
  SetHiveDword(kParameters, "IPAddress", 0xC0A80105);
  HANDLE key = OpenParameters();
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"IPAddress");
  // Filled with 0xCC so that bytes the call did not write can be told from zeros it did.
  std::vector<UCHAR> buffer(64, 0xCC);
  ULONG resultLength = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size()), &resultLength),
            STATUS_SUCCESS);
  // 20 bytes fixed part plus 18 bytes of name make 38, rounded up to 40 for the data, plus 4 bytes
  // of data.
  EXPECT_EQ(resultLength, 44u);
  EXPECT_EQ(ReadUlong(buffer, 0), 0u);         // TitleIndex
  EXPECT_EQ(ReadUlong(buffer, 4), REG_DWORD);  // Type
  EXPECT_EQ(ReadUlong(buffer, 8), 40u);        // DataOffset: 20 + 18 rounded up
  EXPECT_EQ(ReadUlong(buffer, 12), 4u);        // DataLength
  EXPECT_EQ(ReadUlong(buffer, 16), 18u);       // NameLength in bytes
  // The name in the record has no terminating NUL, so its length of 9 characters must be given.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + 20), 9), u"IPAddress");
  EXPECT_EQ(ReadUlong(buffer, 40), 0xC0A80105u);
  EXPECT_EQ(buffer[44], 0xCC);  // nothing past the record
  ZwClose(key);
}

// Too short for the fixed part: STATUS_BUFFER_TOO_SMALL and nothing written; long enough for the
// fixed part only: STATUS_BUFFER_OVERFLOW with the fixed part; ResultLength is always the size.
TEST_F(RegistryAccessTest, FullInformationOverflowRules) {
  SetHiveDword(kParameters, "IPAddress", 7);
  HANDLE key = OpenParameters();
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"IPAddress");
  struct Case {
    ULONG length;
    NTSTATUS status;
    bool fixedWritten;
    bool dataWritten;
  };
  // The lengths lie on both sides of each limit: 19 and 20 around the fixed part, 43 and 44 around
  // the whole record.
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, false, false}, {19, STATUS_BUFFER_TOO_SMALL, false, false},
      {20, STATUS_BUFFER_OVERFLOW, true, false},  {30, STATUS_BUFFER_OVERFLOW, true, false},
      {43, STATUS_BUFFER_OVERFLOW, true, false},  {44, STATUS_SUCCESS, true, true},
      {100, STATUS_SUCCESS, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Longer than every length passed, so the bytes behind the stated length can be checked as
    // well.
    std::vector<UCHAR> buffer(128, 0xCC);
    ULONG resultLength = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.data(), c.length,
                              &resultLength),
              c.status);
    EXPECT_EQ(resultLength, 44u);
    // Untouched bytes read as 0xCCCCCCCC, so a 4 at the DataLength offset means the fixed part was
    // written.
    EXPECT_EQ(ReadUlong(buffer, 12) == 4u, c.fixedWritten);
    // The data takes bytes 40 to 43. A length of 43 is one byte short, and the value must not
    // appear complete.
    EXPECT_EQ(ReadUlong(buffer, 40) == 7u, c.dataWritten);
    for (size_t i = c.length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << i;
  }
  ZwClose(key);
}

// The driver reads each DWORD with a scratch buffer of (name with NUL) + 4 + 24 bytes and copies
// the data only when it is at most 4 bytes long. What the query gives for values of other sizes:
TEST_F(RegistryAccessTest, ValuesOfOtherSizesInTheDriversScratchBuffer) {
  struct Case {
    const char* what;
    ValueType type;
    std::vector<uint8_t> data;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"dword", ValueType::Dword, DwordData(1), STATUS_SUCCESS},
      {"two-byte binary", ValueType::Binary, {0x34, 0x12}, STATUS_SUCCESS},
      {"qword", ValueType::Qword, QwordData(1), STATUS_SUCCESS},
      {"short string", ValueType::Sz, SzData("1"), STATUS_SUCCESS},
      {"long string", ValueType::Sz, SzData("123456789"), STATUS_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetHiveValue(kParameters, "FIFO", c.type, c.data);
    HANDLE key = OpenParameters();
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"FIFO");
    // "FIFO" with its NUL takes 10 bytes, so the buffer has 38. The data starts at 28 (20 + 8
    // bytes of name), which leaves 10 bytes: a qword fits with its 8, while the long string needs
    // 20 and overflows.
    std::vector<UCHAR> scratch(10 + 4 + 24);
    ULONG resultLength = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, scratch.data(),
                              static_cast<ULONG>(scratch.size()), &resultLength),
              c.status);
    EXPECT_EQ(resultLength, 28u + c.data.size());
    // DataLength gives the full size even when the data was cut off, so a caller can judge the
    // value by it after an overflow too.
    EXPECT_EQ(ReadUlong(scratch, 12), c.data.size());
    ZwClose(key);
  }
}

TEST_F(RegistryAccessTest, PartialAndBasicInformation) {
  SetHiveValue(kParameters, "Blob", ValueType::Binary, {1, 2, 3});
  HANDLE key = OpenParameters();
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"blob");  // names compare without case
  std::vector<UCHAR> buffer(32, 0);
  ULONG resultLength = 0;
  EXPECT_EQ(
      ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), 11, &resultLength),
      STATUS_BUFFER_TOO_SMALL);
  // The partial record has a fixed part of 12 bytes followed directly by the 3 bytes of data,
  // without the name. 11 is therefore too small for anything, and 14 is enough for the fixed part
  // only.
  EXPECT_EQ(resultLength, 15u);
  EXPECT_EQ(
      ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), 14, &resultLength),
      STATUS_BUFFER_OVERFLOW);
  // DataLength stands at offset 8 in this record, not at 12 as in the full one, and is valid
  // although the call reported an overflow.
  EXPECT_EQ(ReadUlong(buffer, 8), 3u);
  EXPECT_EQ(
      ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), 32, &resultLength),
      STATUS_SUCCESS);
  EXPECT_EQ(ReadUlong(buffer, 4), REG_BINARY);
  EXPECT_EQ(buffer[12], 1);
  EXPECT_EQ(buffer[14], 3);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueBasicInformation, buffer.data(), 32, &resultLength),
            STATUS_SUCCESS);
  // Fixed part of 12 bytes plus four characters of two bytes each.
  EXPECT_EQ(resultLength, 12u + 8u);
  // The record returns the name as it was stored, not as the query spelled it.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + 12), 4), u"Blob");
  ZwClose(key);
}

TEST_F(RegistryAccessTest, MissingValuesDeletedKeysAndBadHandles) {
  SetHiveDword(kParameters, "COMNO", 5);
  HANDLE key = OpenParameters(KEY_ALL_ACCESS);
  UNICODE_STRING missing = RTL_CONSTANT_STRING(u"DataPort");
  UCHAR buffer[64];
  ULONG resultLength = 0;
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValueFullInformation, buffer, sizeof(buffer),
                            &resultLength),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A number that was never handed out as a handle. The handle is refused before the value name
  // matters.
  EXPECT_EQ(ZwQueryValueKey(reinterpret_cast<HANDLE>(0x7777), &missing, KeyValueFullInformation,
                            buffer, sizeof(buffer), &resultLength),
            STATUS_INVALID_HANDLE);
  // The key goes while its handle stays open. Later calls through the handle report
  // STATUS_KEY_DELETED and not an invalid handle, and the handle must still be closed.
  EXPECT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
  UNICODE_STRING comno = RTL_CONSTANT_STRING(u"COMNO");
  EXPECT_EQ(
      ZwQueryValueKey(key, &comno, KeyValueFullInformation, buffer, sizeof(buffer), &resultLength),
      STATUS_KEY_DELETED);
  ULONG value = 1;
  EXPECT_EQ(ZwSetValueKey(key, &comno, 0, REG_DWORD, &value, sizeof(value)), STATUS_KEY_DELETED);
  ZwClose(key);
}

TEST_F(RegistryAccessTest, SetAndDeleteValues) {
  SetHiveDword(kParameters, "COMNO", 5);
  // Kernel handles are not access-checked: a read handle may write, as on the real system.
  HANDLE key = OpenParameters(KEY_READ);
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"COMNO");
  ULONG value = 12;
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
  // Read back from the hive directly, so the check does not depend on the query functions.
  vsp::registry::Value stored;
  ASSERT_TRUE(GetHiveValue(kParameters, "COMNO", &stored));
  EXPECT_EQ(stored.type, ValueType::Dword);
  EXPECT_EQ(stored.data, DwordData(12));
  // Null data is an error only together with a length: here 4 bytes are announced and none
  // supplied.
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
  // The second delete finds nothing and says so, so a caller that only wants the value gone has to
  // accept this status as well.
  EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(GetHiveValue(kParameters, "COMNO", &stored));
  ZwClose(key);
}

TEST_F(RegistryAccessTest, CreateKeyMakesOnlyTheLastLevel) {
  vsp::registry::KeyId id;
  // DEVICEMAP is created volatile here. A key below it must be volatile too, which is why the row
  // with REG_OPTION_NON_VOLATILE is refused.
  ASSERT_EQ(hive().CreateKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP", true, &id),
            vsp::registry::Status::Ok);
  struct Case {
    std::u16string name;
    ULONG options;
    NTSTATUS status;
    // Compared only when the call succeeds; the zeros in the failing rows are never looked at.
    ULONG disposition;
  };
  // The order of the rows matters. The first runs while the parent of its last component is
  // missing, the second creates SYSTEM, and the third repeats the same call to find the key
  // existing.
  const Case cases[] = {
      {u"\\Registry\\Machine\\SYSTEM\\A\\B", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"\\Registry\\Machine\\SYSTEM", 0, STATUS_SUCCESS, REG_CREATED_NEW_KEY},
      {u"\\Registry\\Machine\\SYSTEM", 0, STATUS_SUCCESS, REG_OPENED_EXISTING_KEY},
      {u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", REG_OPTION_NON_VOLATILE,
       STATUS_CHILD_MUST_BE_VOLATILE, 0},
      {u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", REG_OPTION_VOLATILE, STATUS_SUCCESS,
       REG_CREATED_NEW_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vsp::registry::Utf16ToUtf8(c.name));
    Ustr name(c.name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, c.options, &disposition),
              c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(disposition, c.disposition);
      ZwClose(key);
    }
  }
  // Relative to an open key.
  HANDLE system = nullptr;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\SYSTEM", KEY_ALL_ACCESS, &system), STATUS_SUCCESS);
  Ustr child(u"Child");
  OBJECT_ATTRIBUTES attributes;
  // With a root handle the name is relative and has no leading backslash; the key is looked up
  // below SYSTEM.
  InitializeObjectAttributes(&attributes, child.get(), OBJ_CASE_INSENSITIVE, system, nullptr);
  HANDLE key = nullptr;
  // The disposition is optional, so null may be passed for it.
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  ZwClose(key);
  // Opening the child by its path from the machine key shows that it was created below the root
  // handle's key.
  EXPECT_EQ(hive().OpenKey(vsp::registry::kMachineKey, "SYSTEM\\Child", &id),
            vsp::registry::Status::Ok);
  ZwClose(system);
}

TEST_F(RegistryAccessTest, EnumerationOfValuesAndKeys) {
  // Entries are numbered from 0 in the order in which they were written, so index 1 below is
  // "Second".
  SetHiveDword("SYSTEM\\E", "First", 1);
  SetHiveDword("SYSTEM\\E", "Second", 2);
  // Creates the subkey. Its value belongs to Sub alone and does not lengthen the value list of the
  // key above.
  SetHiveDword("SYSTEM\\E\\Sub", "X", 3);
  HANDLE key = nullptr;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\SYSTEM\\E", KEY_READ, &key), STATUS_SUCCESS);
  UCHAR buffer[64];
  ULONG resultLength = 0;
  EXPECT_EQ(
      ZwEnumerateValueKey(key, 1, KeyValueBasicInformation, buffer, sizeof(buffer), &resultLength),
      STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + 12), 6), u"Second");
  // One past the last entry gives STATUS_NO_MORE_ENTRIES, the status at which a loop counting the
  // index upwards stops.
  EXPECT_EQ(
      ZwEnumerateValueKey(key, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &resultLength),
      STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof(buffer), &resultLength),
            STATUS_SUCCESS);
  // The key record starts with an 8-byte time and two ULONGs, so its name begins at 16 and not at
  // 12 as in the value record.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer + 16), 3), u"Sub");
  EXPECT_EQ(ZwEnumerateKey(key, 1, KeyBasicInformation, buffer, sizeof(buffer), &resultLength),
            STATUS_NO_MORE_ENTRIES);
  ZwClose(key);
}

// Query tables with DIRECT entries, as the driver reads its driver-wide values.
TEST_F(RegistryAccessTest, QueryDirectDwordsWithDefaults) {
  SetHiveDword(kParameters, "FQDNPort", 40500);
  SetHiveValue(kParameters, "Wide", ValueType::Qword, QwordData(0x1122334455667788ULL));
  SetHiveValue(kParameters, "Short", ValueType::Binary, {0xAA, 0xBB});
  ULONG fqdnPort = 39999;
  ULONG securePort = 40001;       // missing, REG_NONE default: stays
  ULONG withDefault = 0;          // missing, REG_DWORD default: stored
  ULONG wide = 77;                // 8 bytes do not fit a ULONG: left alone
  ULONG shortValue = 0x11223344;  // 2 bytes fill the low two bytes only
  // Used through its address in the table, so it has to live until the query has returned.
  ULONG defaultValue = 1234;
  // With the DIRECT flag the value goes straight to the address in the entry, without a routine.
  // The empty entry at the end stops the walk; without it the query would read past the array.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"FQDNPort"), &fqdnPort, REG_NONE,
       nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"SecureTCPPort"), &securePort,
       REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Wide"), &wide, REG_NONE, nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Short"), &shortValue, REG_NONE,
       nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Other"), &withDefault, REG_DWORD,
       &defaultValue, sizeof(defaultValue)},
      {},
  };
  // The entry that fails does not end the query: "Short" and "Other" come after "Wide" and are
  // still stored. A caller that gets an error may therefore find some of its variables changed.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, std::u16string(kParametersKernel).c_str(),
                                   table, nullptr, nullptr),
            STATUS_BUFFER_TOO_SMALL);  // reported for "Wide", after every entry was read
  EXPECT_EQ(fqdnPort, 40500u);
  EXPECT_EQ(securePort, 40001u);
  EXPECT_EQ(wide, 77u);
  // The bytes AA BB replace the low half of 0x11223344, and the upper half keeps its old content.
  // A caller that does not preset the variable would get stray upper bytes.
  EXPECT_EQ(shortValue, 0x1122BBAAu);
  EXPECT_EQ(withDefault, 1234u);
}

TEST_F(RegistryAccessTest, QueryDirectStrings) {
  SetHiveValue("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
               "ComputerName", ValueType::Sz, SzData("PC-01"));
  SetHiveValue("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", "Long",
               ValueType::Sz, SzData(std::string(40, 'x')));
  // Into a caller's 64-byte buffer.
  WCHAR buffer[32];
  // Length 0 and MaximumLength 64, both in bytes. The maximum is what the query measures the value
  // against.
  UNICODE_STRING name{0, sizeof(buffer), buffer};
  // 16 bytes in all, of which "keep" uses 8. The 40 characters of the long value need 80 bytes and
  // more, so they cannot fit.
  WCHAR smallBuffer[8] = u"keep";
  UNICODE_STRING small{8, sizeof(smallBuffer), smallBuffer};
  UNICODE_STRING allocated{};  // null buffer: allocated for us
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ComputerName"), &name, REG_NONE,
       nullptr, 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Long"), &small, REG_NONE, nullptr,
       0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Long"), &allocated, REG_NONE,
       nullptr, 0},
      {},
  };
  // The status comes from the second entry. The third is still served, so its string has to be
  // freed although the call reported an error.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"ComputerName\\ActiveComputerName", table,
                                   nullptr, nullptr),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(name), u"PC-01");
  // The query ends the text with a NUL in the buffer, although a counted string does not need one.
  EXPECT_EQ(buffer[5], u'\0');
  EXPECT_EQ(Text(small), u"keep");  // too long for it: unchanged
  EXPECT_EQ(Text(allocated), std::u16string(40, u'x'));
  // The string allocated by the query comes from the pool and belongs to the caller, who gives it
  // back with RtlFreeUnicodeString.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_STRING), 1u);
  RtlFreeUnicodeString(&allocated);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_STRING), 0u);
}

// Values of the wrong kind, written by hand into the registry, must not be stored over a
// destination they do not fit: a string over a ULONG, or a number over a counted string.
TEST_F(RegistryAccessTest, QueryDirectRefusesValuesOfTheOtherKind) {
  SetHiveValue(kParameters, "FQDNPort", ValueType::Sz, SzData("40500"));
  SetHiveDword(kParameters, "ComputerName", 7);
  SetHiveDword(kParameters, "SecureTCPPort", 40002);
  ULONG fqdnPort = 39999;
  ULONG securePort = 40001;
  ULONG defaultPort = 39999;
  WCHAR buffer[32] = u"unchanged";
  // Length 18 is nine characters of two bytes, exactly the text already in the buffer.
  UNICODE_STRING computerName{18, sizeof(buffer), buffer};
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"FQDNPort"), &fqdnPort, REG_DWORD,
       &defaultPort, sizeof(ULONG)},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ComputerName"), &computerName,
       REG_SZ, const_cast<PWSTR>(u""), 0},
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"SecureTCPPort"), &securePort,
       REG_DWORD, &defaultPort, sizeof(ULONG)},
      {},
  };
  // The refusal of one entry shows only in the final status; the walk goes on to the entries
  // behind it.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, std::u16string(kParametersKernel).c_str(),
                                   table, nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(fqdnPort, 39999u);
  EXPECT_EQ(Text(computerName), u"unchanged");
  // A number stored over the structure would hit its first four bytes, the two lengths: a 7 would
  // leave Length 7 and MaximumLength 0.
  EXPECT_EQ(computerName.MaximumLength, sizeof(buffer));
  EXPECT_EQ(securePort, 40002u);  // read although an earlier entry was refused
}

TEST_F(RegistryAccessTest, QueryRequiredOptionalAndTypeCheck) {
  SetHiveValue(kParameters, "AsText", ValueType::Sz, SzData("40001"));
  ULONG port = 40001;
  // Without the REQUIRED flag a missing value is passed over silently; with it the query fails.
  RTL_QUERY_REGISTRY_TABLE required[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED,
       const_cast<PWSTR>(u"Missing"), &port, REG_NONE, nullptr, 0},
      {},
  };
  std::u16string path(kParametersKernel);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), required, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // With TYPECHECK the expected type is shifted into the upper bits of the default type field,
  // while the lower part still holds the default type, here REG_NONE for no default. "AsText" is a
  // string, so it is refused although its text is a number.
  RTL_QUERY_REGISTRY_TABLE typed[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK,
       const_cast<PWSTR>(u"AsText"), &port,
       (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE, nullptr, 0},
      {},
  };
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), typed, nullptr, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(port, 40001u);
  RTL_QUERY_REGISTRY_TABLE any[] = {
      {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"X"), &port, REG_NONE, nullptr, 0},
      {},
  };
  // A missing key is an error even if no entry is required. RTL_REGISTRY_OPTIONAL in the first
  // argument turns exactly this case into success, as the next call shows.
  EXPECT_EQ(
      RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"missing\\Parameters", any, nullptr, nullptr),
      STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL,
                                   u"missing\\Parameters", any, nullptr, nullptr),
            STATUS_SUCCESS);
}

TEST_F(RegistryAccessTest, QueryRoutinesSeeEveryValueAndMultiStringItems) {
  SetHiveDword("SYSTEM\\Q", "A", 1);
  SetHiveValue("SYSTEM\\Q", "M", ValueType::MultiSz, vsp::registry::MultiSzData({"one", "two"}));
  struct Seen {
    std::vector<std::pair<std::u16string, ULONG>> calls;
  } seen;
  // Captures nothing, because only such a lambda converts to the plain function pointer the table
  // needs. What it has to remember goes through the context pointer instead.
  auto routine = [](PWSTR valueName, ULONG type, PVOID data, ULONG, PVOID context,
                    PVOID) -> NTSTATUS {
    auto* s = static_cast<Seen*>(context);
    std::u16string text = valueName;
    // Only string data may be read as text; the bytes of a DWORD have no terminating NUL.
    if (type == REG_SZ) text += u"=" + std::u16string(static_cast<const char16_t*>(data));
    s->calls.emplace_back(text, type);
    return STATUS_SUCCESS;
  };
  // An entry with a routine but no name is called for every value of the key.
  RTL_QUERY_REGISTRY_TABLE table[] = {
      {routine, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
      {},
  };
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SYSTEM\\Q", table,
                                   &seen, nullptr),
            STATUS_SUCCESS);
  // The multi-string arrives as one call per item, each with type REG_SZ and the name of the
  // value, so the routine never sees the list as a whole.
  std::vector<std::pair<std::u16string, ULONG>> expected = {
      {u"A", REG_DWORD}, {u"M=one", REG_SZ}, {u"M=two", REG_SZ}};
  EXPECT_EQ(seen.calls, expected);
  // A failing routine ends the query with its status.
  RTL_QUERY_REGISTRY_TABLE failing[] = {
      {[](PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) -> NTSTATUS { return STATUS_DATA_ERROR; }, 0,
       const_cast<PWSTR>(u"A"), nullptr, REG_NONE, nullptr, 0},
      {},
  };
  // The status of the routine is returned unchanged, so a caller can tell its own error from one
  // of the registry.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SYSTEM\\Q",
                                   failing, nullptr, nullptr),
            STATUS_DATA_ERROR);
}

// The device map entry of a port: the SERIALCOMM key is created below the volatile DEVICEMAP
// key, so it goes when the volatile keys are cleared at boot.
TEST_F(RegistryAccessTest, WriteAndDeleteDeviceMapValue) {
  vsp::registry::KeyId id;
  // The query functions create only the last level, SERIALCOMM, so the DEVICEMAP key has to be
  // there first.
  ASSERT_EQ(hive().CreateKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP", true, &id),
            vsp::registry::Status::Ok);
  std::u16string data = u"COM12";
  // The length is in bytes and includes the NUL: (5 + 1) * 2 = 12 for "COM12".
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VSPlink12",
                                  REG_SZ, data.data(), static_cast<ULONG>((data.size() + 1) * 2)),
            STATUS_SUCCESS);
  vsp::registry::Value value;
  ASSERT_TRUE(GetHiveValue("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\VSPlink12", &value));
  EXPECT_EQ(value.type, ValueType::Sz);
  EXPECT_EQ(vsp::registry::SzText(value.data), "COM12");
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VSPlink12"),
            STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VSPlink12"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\VSPlink3",
                                  REG_SZ, data.data(), 12),
            STATUS_SUCCESS);
  // Removes DEVICEMAP along with everything below it, which is also what makes the last write of
  // this test fail.
  ASSERT_EQ(hive().ClearVolatileKeys(), vsp::registry::Status::Ok);
  EXPECT_FALSE(GetHiveValue("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\VSPlink3", &value));
  // Without the DEVICEMAP key there is nothing to create the value in.
  EXPECT_EQ(
      RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"x", REG_SZ, data.data(), 12),
      STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryAccessTest, DeviceRegistryKeyOfAPhysicalDevice) {
  constexpr std::string_view kInstance = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000";
  // The values of a device lie in the "Device Parameters" subkey of its instance key, not in the
  // instance key itself.
  SetHiveDword(std::string(kInstance) + "\\Device Parameters", "COMNO", 12);
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateRootDevice(kInstance, &pdo), STATUS_SUCCESS);
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_READ, &key),
            STATUS_SUCCESS);
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"COMNO");
  std::vector<UCHAR> buffer(64);
  ULONG resultLength = 0;
  EXPECT_EQ(
      ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), 64, &resultLength),
      STATUS_SUCCESS);
  // Offset 12 is where the data of a partial record begins; that the value is 12 too is chance.
  EXPECT_EQ(ReadUlong(buffer, 12), 12u);
  ZwClose(key);
  // Nothing in this test gives the device a driver key. Unlike the device key, it is not created
  // on demand.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // 99 is neither of the two key kinds asked for above, so the argument itself is refused.
  EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, 99, KEY_READ, &key), STATUS_INVALID_PARAMETER);

  // A device without a key yet gets its "Device Parameters" key created.
  PDEVICE_OBJECT fresh = nullptr;
  ASSERT_EQ(IoCreateRootDevice("SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0001", &fresh),
            STATUS_SUCCESS);
  ASSERT_EQ(IoOpenDeviceRegistryKey(fresh, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
  ZwClose(key);
  vsp::registry::KeyId id;
  EXPECT_EQ(
      hive().OpenKey(vsp::registry::kMachineKey,
                     "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0001\\Device Parameters", &id),
      vsp::registry::Status::Ok);

  // Only physical device objects have device keys.
  PDRIVER_OBJECT driver = IoCreateDriverObject(u"\\Driver\\Other", u"Other");
  PDEVICE_OBJECT fdo = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &fdo),
            STATUS_SUCCESS);
  EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
            STATUS_INVALID_DEVICE_REQUEST);
  // The device goes before the driver object that it was created for.
  IoDeleteDevice(fdo);
  IoDeleteDriverObject(driver);
  IoDeleteRootDevice(pdo);
  IoDeleteRootDevice(fresh);
}

TEST_F(RegistryAccessTest, MalformedNamesAreRefused) {
  // Length counts bytes and a character has two, so an odd length can never be right.
  UNICODE_STRING odd{3, 8, const_cast<PWSTR>(u"abcd")};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &odd, 0, nullptr, nullptr);
  HANDLE key = nullptr;
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
  // Claims 4 bytes of text without a buffer, which has to be refused before anything is read.
  UNICODE_STRING nullBuffer{4, 4, nullptr};
  InitializeObjectAttributes(&attributes, &nullBuffer, 0, nullptr, nullptr);
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
  HANDLE machine = nullptr;
  ASSERT_EQ(Open(u"\\Registry\\Machine", KEY_READ, &machine), STATUS_SUCCESS);
  Ustr absolute(u"\\Registry\\Machine\\SYSTEM");
  // A name that starts at the root contradicts a root handle, so the combination is refused even
  // though the handle is valid.
  InitializeObjectAttributes(&attributes, absolute.get(), 0, machine, nullptr);
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_INVALID);
  ZwClose(machine);
}

}  // namespace
}  // namespace vsp::kernel::testing
