/*
 * Checks how a port's settings are read from its device key and how the driver-wide parameters are
 * read at load. Each test first puts values into the registry hive, then runs either
 * ReadPortConfig, through the fixture's Read, or the driver's Load, and compares the filled
 * PortConfig or Globals with what was stored. Some tests also compare the returned status and the
 * error log. The hive must be complete before the call, since nothing is read again afterwards.
 */
#include <gmock/gmock.h>

#include "driver/port/Configuration.h"
#include "driver/port/MessageTable.h"
#include "driver/port/tests/PortFixture.h"

namespace vsplink::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vsp::registry::ValueType;

// Creates a PDO but adds and starts no device on it: ReadPortConfig is called directly, so these
// tests depend on the hive and not on a running port.
class ConfigurationTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    pdo_ = CreatePdo(0);
  }

  // Instance 0 matches both CreatePdo(0) in SetUp and the WriteRequiredValues(0, ...) calls;
  // another number here would write to a key the read never looks at.
  std::string Parameters() const { return InstanceKey(0) + "\\Device Parameters"; }

  // Zeroes the record first, so a field that the read leaves untouched shows up as 0. The tests
  // for missing and oversized values rely on that to tell "not written" from "default applied".
  NTSTATUS Read(PortConfig* config) {
    *config = PortConfig{};
    return ReadPortConfig(driver_, pdo_, config);
  }

  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(ConfigurationTest, RequiredValuesAloneGiveTheDefaults) {
  WriteRequiredValues(0, 5);
  PortConfig config;
  ASSERT_EQ(Read(&config), STATUS_SUCCESS);
  EXPECT_EQ(config.IPAddress, 0x7F000001u);
  EXPECT_EQ(config.COMNO, 5u);
  EXPECT_EQ(config.DataPort, 950u);
  EXPECT_EQ(config.CommandPort, 966u);
  EXPECT_EQ(config.TransmissionMode, 0u);
  EXPECT_EQ(config.FIFO, 0u);
  EXPECT_EQ(config.FastFlush, 1u);
  EXPECT_EQ(config.SessionRecovery, 1u);
  EXPECT_EQ(config.ReturnError, 0u);
  EXPECT_EQ(config.NetTimeOut, 5000u);
  EXPECT_EQ(config.EnableSecure, 0u);
  EXPECT_EQ(config.KeepSecureConn, 1u);
  EXPECT_EQ(std::u16string(config.PortName), u"COM5");
}

TEST_F(ConfigurationTest, ValuesPresentAreTakenAsStored) {
  WriteRequiredValues(0, 7);
  // Pairs each value name with its field through a member pointer, so one table drives both the
  // writing and the checking loop.
  const std::pair<const char*, ULONG PortConfig::*> optional[] = {
      {"TransmissionMode", &PortConfig::TransmissionMode},
      {"FIFO", &PortConfig::FIFO},
      {"FastFlush", &PortConfig::FastFlush},
      {"SessionRecovery", &PortConfig::SessionRecovery},
      {"ReturnError", &PortConfig::ReturnError},
      {"NetTimeOut", &PortConfig::NetTimeOut},
      {"EnableSecure", &PortConfig::EnableSecure},
      {"KeepSecureConn", &PortConfig::KeepSecureConn},
  };
  // Every value gets its own number, TransmissionMode 100 up to KeepSecureConn 107, so two fields
  // swapped in the reader would be noticed. Numbers this large also show that flags are stored as
  // they are, not reduced to 0 or 1.
  ULONG value = 100;
  for (const auto& [name, field] : optional) SetHiveDword(Parameters(), name, value++);
  PortConfig config;
  ASSERT_EQ(Read(&config), STATUS_SUCCESS);
  value = 100;
  for (const auto& [name, field] : optional) EXPECT_EQ(config.*field, value++) << name;
}

struct ComNumberCase {
  ULONG comNumber;
  NTSTATUS status;
  std::u16string portName;
  bool registryErrorLogged;
};

class ComNumberTest : public ConfigurationTest,
                      public ::testing::WithParamInterface<ComNumberCase> {};

// A refused number still ends up in COMNO; only the port name stays empty and the status reports
// the failure.
TEST_P(ComNumberTest, RangeIsOneTo256) {
  const ComNumberCase& c = GetParam();
  WriteRequiredValues(0, c.comNumber);
  // ElementsAre and IsEmpty below compare the whole log, so records from before the read must be
  // gone.
  IoClearErrorLogRecords();
  PortConfig config;
  EXPECT_EQ(Read(&config), c.status);
  EXPECT_EQ(std::u16string(config.PortName), c.portName);
  EXPECT_EQ(config.COMNO, c.comNumber);
  if (c.registryErrorLogged) {
    EXPECT_THAT(LoggedCodes(), ElementsAre(static_cast<ULONG>(VSP_EVENT_REGISTRY_ERROR)));
  } else {
    EXPECT_THAT(LoggedCodes(), IsEmpty());
  }
}

// Both edges are covered from both sides: 1 and 256 pass, 0 and 257 fail. 0xFFFFFFFF would be -1
// in a signed comparison and slip under an upper limit of 256.
INSTANTIATE_TEST_SUITE_P(Cases, ComNumberTest,
                         ::testing::Values(ComNumberCase{1, STATUS_SUCCESS, u"COM1", false},
                                           ComNumberCase{12, STATUS_SUCCESS, u"COM12", false},
                                           ComNumberCase{256, STATUS_SUCCESS, u"COM256", false},
                                           ComNumberCase{257, STATUS_UNSUCCESSFUL, u"", true},
                                           ComNumberCase{0, STATUS_UNSUCCESSFUL, u"", true},
                                           ComNumberCase{0xFFFFFFFF, STATUS_UNSUCCESSFUL, u"",
                                                         true}));

// DataPort is the value left out. IPAddress and COMNO are read before it and keep their values,
// while CommandPort and NetTimeOut stay 0 although the hive holds them, because the read stops at
// the gap.
TEST_F(ConfigurationTest, MissingRequiredValueEndsTheReadWithoutDefaults) {
  SetHiveDword(Parameters(), "IPAddress", 0xC0A80105);
  SetHiveDword(Parameters(), "COMNO", 3);
  SetHiveDword(Parameters(), "CommandPort", 966);
  SetHiveDword(Parameters(), "NetTimeOut", 900);
  PortConfig config;
  EXPECT_EQ(Read(&config), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(config.IPAddress, 0xC0A80105u);
  EXPECT_EQ(config.COMNO, 3u);
  for (ULONG PortConfig::*field :
       {&PortConfig::DataPort, &PortConfig::CommandPort, &PortConfig::TransmissionMode,
        &PortConfig::FIFO, &PortConfig::FastFlush, &PortConfig::SessionRecovery,
        &PortConfig::ReturnError, &PortConfig::NetTimeOut, &PortConfig::EnableSecure,
        &PortConfig::KeepSecureConn}) {
    EXPECT_EQ(config.*field, 0u);
  }
  // COM number 3 is in range, yet no name is built, because the read ended early.
  EXPECT_EQ(config.PortName[0], 0);
}

TEST_F(ConfigurationTest, MissingDeviceKeyValuesFailTheRead) {
  // The device key is created empty when opened: the first required value is missing.
  PortConfig config;
  EXPECT_EQ(Read(&config), STATUS_OBJECT_NAME_NOT_FOUND);
}

struct OddValueCase {
  const char* name;
  ValueType type;
  std::vector<uint8_t> data;
  ULONG PortConfig::*field;
  ULONG expected;
};

class OddValueTest : public ConfigurationTest,
                     public ::testing::WithParamInterface<OddValueCase> {};

// Data longer than 4 bytes counts as read and is not copied (so no default either); shorter
// data fills the low bytes; the registry type plays no part.
TEST_P(OddValueTest, SizeDecidesNotType) {
  const OddValueCase& c = GetParam();
  WriteRequiredValues(0, 4);
  // Must follow WriteRequiredValues: for DataPort it replaces the valid required value with the
  // odd one.
  SetHiveValue(Parameters(), c.name, c.type, c.data);
  PortConfig config;
  ASSERT_EQ(Read(&config), STATUS_SUCCESS);
  EXPECT_EQ(config.*c.field, c.expected);
}

// A Qword of 7000 takes 8 bytes, so NetTimeOut stays 0 instead of taking its default of 5000. The
// two bytes 34 12 fill the low half, little-endian, and give 0x1234. Empty data also counts as
// present: SessionRecovery is 0, not its default of 1. An oversized DataPort satisfies the check
// for a required value and the read still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddValueTest,
    ::testing::Values(
        OddValueCase{"NetTimeOut", ValueType::Qword, vsp::registry::QwordData(7000),
                     &PortConfig::NetTimeOut, 0},
        OddValueCase{"FastFlush", ValueType::Sz, vsp::registry::SzData("a longer string value"),
                     &PortConfig::FastFlush, 0},
        OddValueCase{
            "KeepSecureConn", ValueType::Binary, {0x34, 0x12}, &PortConfig::KeepSecureConn, 0x1234},
        OddValueCase{"SessionRecovery", ValueType::Binary, {}, &PortConfig::SessionRecovery, 0},
        OddValueCase{"FIFO", ValueType::Sz, {0x01, 0x00, 0x00, 0x00}, &PortConfig::FIFO, 1},
        OddValueCase{"DataPort", ValueType::Qword, vsp::registry::QwordData(950),
                     &PortConfig::DataPort, 0}));

TEST_F(ConfigurationTest, DriverParametersDefaultWhenAbsent) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Globals.FQDNPort, 39999u);
  EXPECT_EQ(Globals.SecureTCPPort, 40001u);
  EXPECT_EQ(Globals.ComputerName.Length, 0u);
}

// The numbers differ from the defaults 39999 and 40001, so a pass cannot come from the fallback.
TEST_F(ConfigurationTest, DriverParametersAndComputerNameAreRead) {
  SetHiveDword(std::string(kServiceKey) + "\\Parameters", "FQDNPort", 1234);
  SetHiveDword(std::string(kServiceKey) + "\\Parameters", "SecureTCPPort", 5678);
  SetHiveValue("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
               "ComputerName", ValueType::Sz, vsp::registry::SzData("PC-01"));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Globals.FQDNPort, 1234u);
  EXPECT_EQ(Globals.SecureTCPPort, 5678u);
  EXPECT_EQ(Text(Globals.ComputerName), u"PC-01");
}

// Relies on the order of the pool allocations made under kPoolTag during load: the computer name
// buffer first, the parameters path second. A new tagged allocation ahead of them would make these
// tests fail a different one.
TEST_F(ConfigurationTest, LoadFailsOnlyWithoutTheComputerNameBuffer) {
  PoolFailNthAllocation(1, kPoolTag);
  IoClearErrorLogRecords();
  EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_THAT(LoggedCodes(), ElementsAre(static_cast<ULONG>(VSP_EVENT_INSUFFICIENT_RESOURCES)));

  // Without the buffer for the parameters path the defaults stand and the load goes on.
  SetHiveDword(std::string(kServiceKey) + "\\Parameters", "FQDNPort", 1234);
  // FQDNPort is in the hive as 1234, so getting 39999 shows that the parameters key was not read
  // at all.
  PoolFailNthAllocation(2, kPoolTag);
  EXPECT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(Globals.FQDNPort, 39999u);
}

}  // namespace
}  // namespace vsplink::testing
