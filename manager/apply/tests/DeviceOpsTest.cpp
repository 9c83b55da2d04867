#include "manager/apply/DeviceOps.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "manager/apply/tests/ApplyFixture.h"

namespace vsp::manager {
namespace {

using namespace std::chrono_literals;
using testing::Port;

class DeviceOpsTest : public testing::ApplyTestBase {
 protected:
  void SetUp() override {
    ApplyTestBase::SetUp();
    store_ = std::make_unique<MappingStore>(WindowsGeneration::NT6, *hive_, *profile_);
    ops_ = std::make_unique<SystemDeviceOps>(Context(), *store_);
  }
  void TearDown() override {
    // The operations were built on the store and on the base fixture's set-up interface, so they
    // are released before both.
    ops_.reset();
    store_.reset();
    ApplyTestBase::TearDown();
  }
  std::unique_ptr<MappingStore> store_;
  std::unique_ptr<SystemDeviceOps> ops_;
};

// Formatting pads to three digits and sets no upper limit, while parsing accepts 1 to 256 and
// gives -1 for anything else, including digits too large for an int. So 1000 can be written but
// not read back. The prefix is matched without regard to case.
TEST(HardwareIdTest, NumbersAndTheirTexts) {
  const std::pair<int, const char*> ids[] = {{1, "VSPLINKPort001"},
                                             {7, "VSPLINKPort007"},
                                             {256, "VSPLINKPort256"},
                                             {1000, "VSPLINKPort1000"}};
  for (const auto& [n, text] : ids) EXPECT_EQ(HardwareIdForNumber(n), text);
  const std::pair<const char*, int> numbers[] = {{"VSPLINKPort007", 7},
                                                 {"vsplinkport012", 12},
                                                 {"VSPLINKPort256", 256},
                                                 {"VSPLINKPort257", -1},
                                                 {"VSPLINKPort000", -1},
                                                 {"VSPLINKPort", -1},
                                                 {"OTHERPort007", -1},
                                                 {"", -1},
                                                 {"VSPLINKPort99999999999999", -1}};
  for (const auto& [text, n] : numbers) EXPECT_EQ(DeviceNumberFromHardwareId(text), n) << text;
  // Instances count from 0 and device numbers from 1, so number 7 becomes "0006".
  EXPECT_EQ(ExplicitInstanceId("Ports", 7), "Root\\Ports\\0006");
}

TEST_F(DeviceOpsTest, InstallNamesTheDeviceWritesItsValuesAndInstallsTheDriver) {
  _COMINFO record = Port("192.168.1.5", 4001, 4002, 7);
  record.baudIndex = 13;
  ASSERT_TRUE(ops_->InstallDevice(record, 7, false));
  EXPECT_EQ(Devices(), (std::map<std::string, std::string>{{"0006", "VSPLINKPort007"}}));
  EXPECT_EQ(SetupLog(), std::vector<std::string>{"1|VSPLINKPort007|" + Inf()});
  EXPECT_EQ(Sz(Instance("0006"), "Service"), "vsplink");
  EXPECT_EQ(Sz(Instance("0006"), "ClassGUID"), "{4d36e978-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(Dword(Instance("0006") + "\\Device Parameters", "COMNO"), 7u);
  // The address is stored with its first part highest: 192, 168, 1, 5 are C0, A8, 01, 05.
  EXPECT_EQ(Dword(Instance("0006") + "\\Device Parameters", "IPAddress"), 0xC0A80105u);
  EXPECT_EQ(profile_->GetString("Ports", "COM7:", ""), "19200,n,8,1");

  // The last argument asks for a generated instance name: number 12 gets the first free one,
  // "0000", where false would have asked for "0011".
  ASSERT_TRUE(ops_->InstallDevice(Port("192.168.1.6", 4001, 4002, 8), 12, true));
  EXPECT_EQ(Devices().at("0000"), "VSPLINKPort012");
  EXPECT_FALSE(ops_->InstallDevice(record, 0, true));
  EXPECT_FALSE(ops_->InstallDevice(record, 257, true));
}

// The name is cut at its first bracket and the new COM number is put there. "Some Port(x) (y)"
// loses both brackets, a blank before the bracket stays, and a name without one simply gets the
// number appended.
TEST_F(DeviceOpsTest, FriendlyNameKeepsTheTextBeforeTheBracket) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Serivo Communication Port(COM7)"},
      {"friendly_name=Serivo Communication Port (COM3)", "Serivo Communication Port (COM7)"},
      {"friendly_name=Some Port(x) (y)", "Some Port(COM7)"},
      {"friendly_name=No bracket", "No bracket(COM7)"},
  };
  int number = 1;
  for (const auto& [conf, expected] : cases) {
    Configure(conf);
    ASSERT_TRUE(
        ops_->InstallDevice(Port("10.0.0.1", 1, static_cast<uint16_t>(number), 7), number, false));
    // Each round installs under its own number, so the four devices sit at "0000" to "0003" and no
    // round reads the name of another.
    char instance[16];
    std::snprintf(instance, sizeof instance, "%04d", number - 1);
    EXPECT_EQ(Sz(Instance(instance), "FriendlyName"), expected) << conf;
    ++number;
  }
}

// The device exists before the setup program runs, so a failed install has to take it back: the
// log shows run 2 for the same hardware ID straight after run 1.
TEST_F(DeviceOpsTest, AFailedSetupRemovesTheDeviceAgain) {
  Configure("install_exit=1\n");
  EXPECT_FALSE(ops_->InstallDevice(Port("10.0.0.1", 1, 2, 3), 5, true));
  EXPECT_EQ(SetupLog(),
            (std::vector<std::string>{"1|VSPLINKPort005|" + Inf(), "2|VSPLINKPort005|"}));
  EXPECT_TRUE(Devices().empty());
}

TEST_F(DeviceOpsTest, MissingCompanionsFailTheInstall) {
  std::filesystem::remove(programDir_ / "trpnpupg");
  EXPECT_EQ(ops_->RunDeviceSetup(kSetupRemove, "VSPLINKPort001", ""), kSetupFailed);
  EXPECT_FALSE(ops_->InstallDevice(Port("10.0.0.1", 1, 2, 3), 5, true));
  // The program is put back so that the failures below can come from the INF alone.
  std::filesystem::create_symlink(FAKE_TRPNPUPG_PATH, programDir_ / "trpnpupg");
  for (const char* inf :
       {"", "[Version]\nClass=Ports\n", "[Version]\nClass=Ports\nClassGuid=bad\n"}) {
    std::ofstream(programDir_ / "vsplink.inf") << inf;
    EXPECT_FALSE(ops_->InstallDevice(Port("10.0.0.1", 1, 2, 3), 5, true)) << inf;
  }
  std::filesystem::remove(programDir_ / "vsplink.inf");
  EXPECT_FALSE(ops_->InstallDevice(Port("10.0.0.1", 1, 2, 3), 5, true));
  // No run was logged: a bad INF stops the install before the setup program is started.
  EXPECT_TRUE(SetupLog().empty());
  EXPECT_TRUE(Devices().empty());
}

TEST_F(DeviceOpsTest, CancelTerminatesTheSetupProgram) {
  Configure("hang=1\n");
  process::Event cancel;
  ops_->SetCancelEvent(&cancel);
  const auto pidFile = root_ / "fake-setup.pid";
  std::thread presser([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(pidFile); ++i)
      std::this_thread::sleep_for(10ms);
    cancel.Set();
  });
  EXPECT_EQ(ops_->RunDeviceSetup(kSetupInstall, "VSPLINKPort001", Inf()), kSetupFailed);
  presser.join();
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  const pid_t pid = std::stoi(testing::ReadText(pidFile));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// After the second scan 1 and 3 are taken, the latter from the first item of a list in lower case.
// The out-of-range 300, the foreign prefix, the overlong text and the device without IDs do not
// count, which leaves 2 as the lowest free number. With 1 to 256 all taken the answer is 0, which
// is no valid number.
TEST_F(DeviceOpsTest, DeviceNumbersInUseComeFromTheHardwareIds) {
  ops_->ScanDeviceNumbers();
  EXPECT_EQ(ops_->FirstFreeDeviceNumber(), 1);
  SetSz(Instance("0000"), "HardwareID", "VSPLINKPort001");
  hive_->SetValue(Key(Instance("0001")), "HardwareID", registry::ValueType::MultiSz,
                  registry::MultiSzData({"vsplinkport003", "other"}));
  SetSz(Instance("0002"), "HardwareID", "VSPLINKPort300");
  SetSz(Instance("0003"), "HardwareID", "OTHERPort002");
  SetSz(Instance("0004"), "HardwareID", "VSPLINKPort002" + std::string(300, 'x'));  // too long
  Key(Instance("0005"));
  ops_->ScanDeviceNumbers();
  EXPECT_EQ(ops_->FirstFreeDeviceNumber(), 2);
  EXPECT_TRUE(ops_->IsDeviceNumberUsed(3));
  EXPECT_FALSE(ops_->IsDeviceNumberUsed(300));
  for (int n = 1; n <= 256; ++n) {
    char name[8];
    // The offset of 10 gives the names "0011" to "0266", clear of the instances made above.
    std::snprintf(name, sizeof name, "%04d", n + 10);
    SetSz(Instance(name), "HardwareID", HardwareIdForNumber(n));
  }
  ops_->ScanDeviceNumbers();
  EXPECT_EQ(ops_->FirstFreeDeviceNumber(), 0);
}

TEST_F(DeviceOpsTest, RewriteReachesOnlyTheDevicesOfTheHardwareId) {
  const _COMINFO one = Port("10.0.0.1", 1, 2, 3);
  const _COMINFO two = Port("10.0.0.2", 1, 2, 4);
  SeedDevice("0000", 1, one);
  SeedDevice("0001", 2, two);
  Key(Instance("0002"));  // a device without hardware IDs
  _COMINFO changed = one;
  SetHardwareId(&changed, "VSPLINKPort001");
  changed.netTimeout = 777;
  changed.flowIndex = 2;
  ASSERT_TRUE(ops_->RewriteDeviceSettings(changed));
  EXPECT_EQ(Dword(Instance("0000") + "\\Device Parameters", "NetTimeOut"), 777u);
  // The second device keeps the 5000 it was seeded with, since its hardware ID differs.
  EXPECT_EQ(Dword(Instance("0001") + "\\Device Parameters", "NetTimeOut"), 5000u);
  EXPECT_EQ(profile_->GetString("Ports", "COM3:", ""), "9600,n,8,1,x");
  // With no ID there is no device to look for, and that counts as success.
  changed.hardwareId.clear();
  EXPECT_TRUE(ops_->RewriteDeviceSettings(changed));
}

// Number 7 would go to "0006", which number 3 already holds. The existing device must stay as it
// is, so the new one takes the generated name "0000".
TEST_F(DeviceOpsTest, ATakenInstanceIdFallsBackToAGeneratedOne) {
  SeedDevice("0006", 3, Port("10.0.0.3", 1, 2, 9));
  ASSERT_TRUE(ops_->InstallDevice(Port("10.0.0.1", 1, 2, 7), 7, false));
  const auto devices = Devices();
  EXPECT_EQ(devices.at("0006"), "VSPLINKPort003");
  EXPECT_EQ(devices.at("0000"), "VSPLINKPort007");
}

TEST_F(DeviceOpsTest, AdminRequestsCarryTheLegacyLayout) {
  _COMINFO r = Port("192.168.1.5", 4001, 4002, 7);
  r.txMode = 1;
  r.fifo = 1;
  r.fastFlush = 0;
  r.netTimeout = 0x01020304;
  r.sessionRecovery = 1;
  r.returnError = 1;
  const LegacyPortRequest bytes = MakeLegacyPortRequest(r);
  // Numbers are four bytes each, lowest byte first: 4001 is 0x0FA1 and becomes A1 0F 00 00, and
  // the address ends with C0. The last two flags take one byte each, and two zero bytes fill the
  // record up to 36.
  const LegacyPortRequest expected = {0x05, 0x01, 0xA8, 0xC0, 0xA1, 0x0F, 0, 0, 0xA2, 0x0F, 0, 0,
                                      7,    0,    0,    0,    1,    0,    0, 0, 1,    0,    0, 0,
                                      0,    0,    0,    0,    4,    3,    2, 1, 1,    1,    0, 0};
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(ops_->SendAdminRequest(r, true));
  EXPECT_TRUE(ops_->SendAdminRequest(r, false));
  ASSERT_EQ(admin_.requests.size(), 2u);
  EXPECT_EQ(admin_.opened.front(), "\\\\.\\Lkseradm2");
  EXPECT_EQ(admin_.requests[0].first, 0x1B2190u);
  EXPECT_EQ(admin_.requests[1].first, 0x1B2194u);
  EXPECT_EQ(admin_.requests[0].second, std::vector<uint8_t>(expected.begin(), expected.end()));
  // Refusal by an open device, a device that cannot be opened and a system without such devices
  // must look the same to the caller: false.
  admin_.accept = false;
  EXPECT_FALSE(ops_->SendAdminRequest(r, true));
  admin_.present = false;
  EXPECT_FALSE(ops_->SendAdminRequest(r, true));
  NoAdminDevices none;
  SystemContext context = Context();
  context.adminDevices = &none;
  SystemDeviceOps absent(context, *store_);
  EXPECT_FALSE(absent.SendAdminRequest(r, true));
}

TEST_F(DeviceOpsTest, TheSecureServiceGetsItsControlCode) {
  ops_->NotifySecureService();
  EXPECT_EQ(services_.controls, std::vector<std::string>{"lksecsvc 129"});
  services_.present = false;
  ops_->NotifySecureService();
  // Still one entry: a service that cannot be opened is passed over without an error.
  EXPECT_EQ(services_.controls.size(), 1u);
  // The platform's manager with no endpoint: nothing happens.
  service::SystemServiceManager real(root_ / "services");
  SystemContext context = Context();
  context.services = &real;
  SystemDeviceOps ops(context, *store_);
  ops.NotifySecureService();
}

TEST_F(DeviceOpsTest, TheRefreshLibraryIsLoadedFromTheInstallationFolder) {
  // The installation folder has no such library yet, and that is reported as false rather than
  // thrown.
  EXPECT_FALSE(ops_->CallFreshPort());
  const auto marker = root_ / "freshport.called";
  ::setenv("VSP_FRESHPORT_MARKER", marker.c_str(), 1);
  std::filesystem::create_symlink(FRESHPORT_LIBRARY_PATH, programDir_ / "Pmap32.dll");
  EXPECT_TRUE(ops_->CallFreshPort());
  EXPECT_TRUE(std::filesystem::exists(marker));
  // A library without the export.
  std::filesystem::remove(programDir_ / "Pmap32.dll");
  // The same file name now leads to another library. The loader unloads after a call, so the one
  // used before must not answer here.
  std::filesystem::create_symlink(NO_EXPORT_LIBRARY_PATH, programDir_ / "Pmap32.dll");
  EXPECT_FALSE(ops_->CallFreshPort());
}

}  // namespace
}  // namespace vsp::manager
