/*
 * Checks INF class parsing, the GUID text form and the device registration calls against a hive
 * kept in a temporary folder. The device tests create a device info set, add devices, set
 * properties and register them, then query the same hive directly to see what was really stored.
 * Order matters inside a test: hardware keys are refused before registration, and generated ids
 * follow the order of creation. Literal ids such as ROOT\PORTS\0000 therefore rely on each test
 * starting with its own new hive.
 */
#include "platform/setupapi/SetupApi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/setupapi/InfClass.h"
#include "tests/support/TempFolder.h"

namespace vsp::setupapi {
namespace {

using registry::Hive;
using registry::KeyId;
using registry::Status;

// Both texts must be well formed, because the optional is dereferenced unchecked while statics are
// initialised, before a test could report the failure.
const Guid kPorts = *Guid::Parse(kPortsClassGuidText);
const Guid kOther = *Guid::Parse("{36FC9E60-C465-11CF-8056-444553540000}");

TEST(GuidTest, ParsesOnlyTheBracedForm) {
  EXPECT_EQ(kPorts.ToString(), "{4d36e978-e325-11ce-bfc1-08002be10318}");
  // Upper-case digits parse to the same value, which prints in lower case, so compare Guid values
  // rather than their texts.
  EXPECT_EQ(Guid::Parse("{4D36E978-E325-11CE-BFC1-08002BE10318}"), kPorts);
  // Each text breaks one rule: empty, no braces, a digit short, an underscore for a dash, a digit
  // that is not hexadecimal, and a character after the closing brace.
  for (const char* bad :
       {"", "4d36e978-e325-11ce-bfc1-08002be10318", "{4d36e978-e325-11ce-bfc1-08002be1031}",
        "{4d36e978_e325-11ce-bfc1-08002be10318}", "{4d36e978-e325-11ce-bfc1-08002be1031g}",
        "{4d36e978-e325-11ce-bfc1-08002be10318}x"}) {
    EXPECT_FALSE(Guid::Parse(bad).has_value()) << bad;
  }
}

TEST(InfClassTest, ReadsTheVersionSection) {
  // The accepted cases show that section and key names ignore letter case, blanks around '=' and
  // quotes around a value are dropped, and %ClassName% is found even though [Strings] comes later.
  // The last text is given a length because its first byte is zero and would otherwise end the
  // string at once.
  const struct {
    std::string text;
    InfClassResult result;
    std::string className;
  } cases[] = {
      {"[Version]\nSignature=\"$WINDOWS NT$\"\nClass=Ports\n"
       "ClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\n",
       InfClassResult::Ok, "Ports"},
      {"; comment\n[version]\r\nclass = \"Ports\"\r\nCLASSGUID = "
       "{4d36e978-e325-11ce-bfc1-08002be10318}\r\n",
       InfClassResult::Ok, "Ports"},
      {"[Version]\nClass=%ClassName%\nClassGuid={4d36e978-e325-11ce-bfc1-08002be10318}\n"
       "[Strings]\nClassName=\"Ports\"\n",
       InfClassResult::Ok, "Ports"},
      {"[Version]\nClass=%Missing%\nClassGuid={4d36e978-e325-11ce-bfc1-08002be10318}\n",
       InfClassResult::NoClass, ""},
      {"[Strings]\nx=y\n", InfClassResult::NoVersion, ""},
      {"[Version]\nClassGuid={4d36e978-e325-11ce-bfc1-08002be10318}\n", InfClassResult::NoClass,
       ""},
      {"[Version]\nClass=Ports\nClassGuid=4d36e978\n", InfClassResult::BadClassGuid, ""},
      {std::string("\0\xff\x01[Version", 10), InfClassResult::NoVersion, ""},
  };
  for (const auto& c : cases) {
    Guid guid;
    std::string name;
    EXPECT_EQ(ParseInfClass(c.text, &guid, &name), c.result) << c.text;
    // The outputs are compared only on success; what a failed parse leaves in them is not fixed
    // here.
    if (c.result == InfClassResult::Ok) {
      EXPECT_EQ(name, c.className);
      EXPECT_EQ(guid, kPorts);
    }
  }
  // UTF-16LE with its byte-order mark, as INF files often are.
  const std::string utf8 =
      "[Version]\r\nClass=Ports\r\nClassGuid={4d36e978-e325-11ce-bfc1-08002be10318}\r\n";
  // FF FE marks little-endian order, so each character is followed by its zero high byte: '['
  // becomes 5B 00. This simple widening is correct only because the text is plain ASCII.
  std::string utf16 = "\xff\xfe";
  for (const char c : utf8) {
    utf16 += c;
    utf16 += '\0';
  }
  Guid guid;
  std::string name;
  EXPECT_EQ(ParseInfClass(utf16, &guid, &name), InfClassResult::Ok);
  EXPECT_EQ(name, "Ports");
}

// gtest builds a new fixture for each test, so every test has its own folder, hive and API object,
// and no ids or keys carry over.
class SetupApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    hive_ = Hive::Open(root_, &error);
    // A fatal failure here leaves SetUp before the null hive is dereferenced, and gtest then skips
    // the test body. TearDown still runs, where resetting empty pointers does nothing.
    ASSERT_NE(hive_, nullptr) << error;
    api_ = std::make_unique<HiveSetupApi>(*hive_);
  }
  void TearDown() override {
    // The API object was built on *hive_, so it has to go before the hive does.
    api_.reset();
    hive_.reset();
  }

  // Asks the hive rather than the API under test, so the answer doesn't depend on the set's own
  // view. A failed open of whatever kind counts as absent.
  bool InstanceExists(const std::string& id) {
    KeyId key = 0;
    return hive_->OpenKey(registry::kMachineKey, std::string(kEnumKeyPath) + "\\" + id, &key) ==
           Status::Ok;
  }

  // A registered device of `guid` with one hardware ID.
  DeviceInfoData MakeDevice(DeviceInfoSet set, const std::string& hardwareId,
                            const Guid& guid = kPorts) {
    DeviceInfoData device;
    // EXPECT is used because ASSERT can't return from a function with a result. The id comes from
    // the name "Ports" even for another class GUID, so such devices also take numbers under
    // ROOT\PORTS.
    EXPECT_EQ(api_->CreateDeviceInfo(set, "Ports", guid, DICD_GENERATE_ID, &device), Error::Ok);
    EXPECT_EQ(api_->SetDeviceRegistryProperty(device, Property::HardwareId,
                                              registry::MultiSzData({hardwareId})),
              Error::Ok);
    EXPECT_EQ(api_->RegisterDevice(device), Error::Ok);
    return device;
  }

  // root_ is initialised from folder_, so folder_ must be declared first. That also makes it the
  // last member destroyed, after the hive.
  vsp::testing::TempFolder folder_{"vsp-sapi"};
  const std::filesystem::path root_ = folder_.path();
  std::unique_ptr<Hive> hive_;
  std::unique_ptr<HiveSetupApi> api_;
};

TEST_F(SetupApiTest, InfClassOfAFile) {
  const auto inf = root_ / "vsplink.inf";
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // GetInfClass reads it.
  std::ofstream(inf) << "[Version]\nClass=Ports\nClassGuid=" << kPortsClassGuidText << "\n";
  Guid guid;
  std::string name;
  EXPECT_EQ(api_->GetInfClass(inf, &guid, &name, MAX_CLASS_NAME_LEN), Error::Ok);
  EXPECT_EQ(name, "Ports");
  // "Ports" has five characters, and a limit of 5 is still too small because the size also counts
  // the terminating null.
  EXPECT_EQ(api_->GetInfClass(inf, &guid, &name, 5), Error::InsufficientBuffer);
  EXPECT_EQ(api_->GetInfClass(root_ / "missing.inf", &guid, &name, 32), Error::FileNotFound);
  // A folder given as the path is reported like a missing file.
  EXPECT_EQ(api_->GetInfClass(root_, &guid, &name, 32), Error::FileNotFound);
  // Opening the stream again truncates the file, so nothing of the valid section remains.
  std::ofstream(inf) << "no version here";
  EXPECT_EQ(api_->GetInfClass(inf, &guid, &name, 32), Error::InvalidInf);
}

TEST_F(SetupApiTest, GeneratedInstanceIdsTakeTheFirstFreeNumber) {
  DeviceInfoSet set = 0;
  ASSERT_EQ(api_->CreateDeviceInfoList(&kPorts, &set), Error::Ok);
  const DeviceInfoData first = MakeDevice(set, "VSPLINKPort001");
  // This device is never registered. It holds number 0001 only through its place in the set, which
  // pushes the next one to 0002.
  DeviceInfoData pending;
  ASSERT_EQ(api_->CreateDeviceInfo(set, "Ports", kPorts, DICD_GENERATE_ID, &pending), Error::Ok);
  DeviceInfoData third;
  ASSERT_EQ(api_->CreateDeviceInfo(set, "Ports", kPorts, DICD_GENERATE_ID, &third), Error::Ok);
  std::string id;
  ASSERT_EQ(api_->GetDeviceInstanceId(first, &id), Error::Ok);
  EXPECT_EQ(id, "ROOT\\PORTS\\0000");
  ASSERT_EQ(api_->GetDeviceInstanceId(pending, &id), Error::Ok);
  EXPECT_EQ(id, "ROOT\\PORTS\\0001");  // taken while pending, even unregistered
  ASSERT_EQ(api_->GetDeviceInstanceId(third, &id), Error::Ok);
  EXPECT_EQ(id, "ROOT\\PORTS\\0002");
  // Destroying the set drops its elements but leaves registered devices in the hive. The handle is
  // dead afterwards, so a second destroy fails.
  ASSERT_EQ(api_->DestroyDeviceInfoList(set), Error::Ok);
  EXPECT_TRUE(InstanceExists("ROOT\\PORTS\\0000"));
  EXPECT_FALSE(InstanceExists("ROOT\\PORTS\\0001"));  // never registered: forgotten
  EXPECT_EQ(api_->DestroyDeviceInfoList(set), Error::InvalidHandle);
}

TEST_F(SetupApiTest, ExplicitInstanceIdsAreCheckedAndExclusive) {
  DeviceInfoSet set = 0;
  ASSERT_EQ(api_->CreateDeviceInfoList(&kPorts, &set), Error::Ok);
  DeviceInfoData device;
  // Without DICD_GENERATE_ID the name is taken as the complete instance id. The second attempt
  // differs only in letter case and must still collide, although the first device is not yet
  // registered.
  ASSERT_EQ(api_->CreateDeviceInfo(set, "Root\\Ports\\0006", kPorts, 0, &device), Error::Ok);
  DeviceInfoData again;
  EXPECT_EQ(api_->CreateDeviceInfo(set, "ROOT\\PORTS\\0006", kPorts, 0, &again),
            Error::DevinstAlreadyExists);
  ASSERT_EQ(api_->SetDeviceRegistryProperty(device, Property::HardwareId,
                                            registry::MultiSzData({"VSPLINKPort007"})),
            Error::Ok);
  ASSERT_EQ(api_->RegisterDevice(device), Error::Ok);
  EXPECT_TRUE(InstanceExists("Root\\Ports\\0006"));
  // An id needs exactly three parts, none of them empty. The list covers too few parts, an empty
  // last and middle part, a blank, a fourth part and a comma.
  for (const char* bad : {"", "Root", "Root\\Ports", "Root\\Ports\\", "Root\\\\0001",
                          "Root\\Ports\\00 1", "Root\\Ports\\0001\\x", "Root\\Po,rts\\0001"}) {
    EXPECT_EQ(api_->CreateDeviceInfo(set, bad, kPorts, 0, &again), Error::InvalidDeviceId) << bad;
  }
  // For a generated id the name becomes a single part, so a backslash in it is refused.
  EXPECT_EQ(api_->CreateDeviceInfo(set, "Po\\rts", kPorts, DICD_GENERATE_ID, &again),
            Error::InvalidDeviceId);
  // The id itself is well formed; the call fails because the set was created for the Ports class
  // only.
  EXPECT_EQ(api_->CreateDeviceInfo(set, "Root\\Other\\0000", kOther, 0, &again),
            Error::ClassMismatch);
  EXPECT_EQ(api_->CreateDeviceInfo(set + 100, "Ports", kPorts, DICD_GENERATE_ID, &again),
            Error::InvalidHandle);
  api_->DestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, PropertiesAndHardwareKeyFollowRegistration) {
  DeviceInfoSet set = 0;
  ASSERT_EQ(api_->CreateDeviceInfoList(&kPorts, &set), Error::Ok);
  DeviceInfoData device;
  ASSERT_EQ(api_->CreateDeviceInfo(set, "Ports", kPorts, DICD_GENERATE_ID, &device), Error::Ok);
  ASSERT_EQ(api_->SetDeviceRegistryProperty(device, Property::HardwareId,
                                            registry::MultiSzData({"VSPLINKPort012"})),
            Error::Ok);
  KeyId key = 0;
  // The hardware key lives below the instance key, so it can't be created until the device is
  // registered.
  EXPECT_EQ(api_->CreateDevRegKey(device, &key), Error::NotRegistered);
  EXPECT_EQ(api_->SetDeviceRegistryProperty(device, Property::FriendlyName, {}),
            Error::InvalidParameter);
  // Registry text is UTF-16, two bytes to a unit, so three bytes can't be a string. Empty data is
  // refused as well.
  const std::vector<uint8_t> odd = {'a', 0, 'b'};
  EXPECT_EQ(api_->SetDeviceRegistryProperty(device, Property::FriendlyName, odd),
            Error::InvalidParameter);
  ASSERT_EQ(api_->RegisterDevice(device), Error::Ok);

  KeyId instance = 0;
  ASSERT_EQ(hive_->OpenKey(registry::kMachineKey, std::string(kEnumKeyPath) + "\\ROOT\\PORTS\\0000",
                           &instance),
            Status::Ok);
  registry::Value value;
  ASSERT_EQ(hive_->QueryValue(instance, "HardwareID", &value), Status::Ok);
  EXPECT_EQ(value.type, registry::ValueType::MultiSz);
  EXPECT_EQ(registry::MultiSzItems(value.data), std::vector<std::string>{"VSPLINKPort012"});
  ASSERT_EQ(hive_->QueryValue(instance, "ClassGUID", &value), Status::Ok);
  EXPECT_EQ(registry::SzText(value.data), kPortsClassGuidText);

  // Opening never creates: the device is registered, but its hardware key doesn't exist until
  // CreateDevRegKey makes it.
  EXPECT_EQ(api_->OpenDevRegKey(device, &key), Error::NoSuchDevinst);
  ASSERT_EQ(api_->CreateDevRegKey(device, &key), Error::Ok);
  KeyId opened = 0;
  ASSERT_EQ(api_->OpenDevRegKey(device, &opened), Error::Ok);
  // Opening the same key again yields the same KeyId, so the ids can be compared to show that two
  // paths reach one key.
  EXPECT_EQ(opened, key);
  KeyId parameters = 0;
  EXPECT_EQ(hive_->OpenKey(instance, "Device Parameters", &parameters), Status::Ok);
  EXPECT_EQ(parameters, key);

  // Reading with a small buffer reports the size needed.
  uint8_t small[4];
  // The size must be reported even though the call fails. In the usual REG_MULTI_SZ layout the 14
  // characters, their null and the closing null of the list take 16 units, or 32 bytes.
  uint32_t required = 0;
  EXPECT_EQ(
      api_->GetDeviceRegistryProperty(device, Property::HardwareId, nullptr, small, &required),
      Error::InsufficientBuffer);
  EXPECT_EQ(required, registry::MultiSzData({"VSPLINKPort012"}).size());
  // A buffer of exactly the reported size has to be enough.
  std::vector<uint8_t> buffer(required);
  registry::ValueType type = registry::ValueType::None;
  EXPECT_EQ(api_->GetDeviceRegistryProperty(device, Property::HardwareId, &type, buffer, &required),
            Error::Ok);
  EXPECT_EQ(type, registry::ValueType::MultiSz);
  // A property that was never set gives InvalidData, which keeps it apart from a device that is
  // gone.
  EXPECT_EQ(
      api_->GetDeviceRegistryProperty(device, Property::FriendlyName, nullptr, buffer, &required),
      Error::InvalidData);
  ASSERT_EQ(api_->SetDeviceRegistryProperty(device, Property::FriendlyName,
                                            registry::SzData("Port(COM3)")),
            Error::Ok);
  // Once the device is registered, a property change shows in the hive at once.
  ASSERT_EQ(hive_->QueryValue(instance, "FriendlyName", &value), Status::Ok);
  EXPECT_EQ(registry::SzText(value.data), "Port(COM3)");

  // Removal takes the whole instance key.
  DeviceInfoData second;
  ASSERT_EQ(api_->CreateDeviceInfo(set, "Ports", kPorts, DICD_GENERATE_ID, &second), Error::Ok);
  EXPECT_EQ(api_->RemoveDevice(second), Error::NotRegistered);
  ASSERT_EQ(api_->SetDeviceRegistryProperty(second, Property::HardwareId,
                                            registry::MultiSzData({"VSPLINKPort013"})),
            Error::Ok);
  ASSERT_EQ(api_->RegisterDevice(second), Error::Ok);
  // Gives the instance a subkey, so the removal below has to delete a tree and not just an empty
  // key.
  ASSERT_EQ(api_->CreateDevRegKey(second, &key), Error::Ok);
  EXPECT_TRUE(InstanceExists("ROOT\\PORTS\\0001"));
  EXPECT_EQ(api_->RemoveDevice(second), Error::Ok);
  EXPECT_FALSE(InstanceExists("ROOT\\PORTS\\0001"));
  EXPECT_EQ(api_->RemoveDevice(second), Error::NoSuchDevinst);

  // The device goes away behind the set's back.
  ASSERT_EQ(
      hive_->DeleteKey(registry::kMachineKey, std::string(kEnumKeyPath) + "\\ROOT\\PORTS\\0000"),
      Status::Ok);
  // The set still holds this element, so the error shows that the API consults the hive instead of
  // relying on what the set remembers.
  EXPECT_EQ(
      api_->GetDeviceRegistryProperty(device, Property::HardwareId, nullptr, buffer, &required),
      Error::NoSuchDevinst);
  EXPECT_EQ(api_->CreateDevRegKey(device, &key), Error::NoSuchDevinst);
  api_->DestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, ClassDevicesListsRegisteredDevicesByClass) {
  DeviceInfoSet set = 0;
  // A null class lets one set take devices of different classes; a set made for Ports would refuse
  // the kOther device with ClassMismatch.
  ASSERT_EQ(api_->CreateDeviceInfoList(nullptr, &set), Error::Ok);
  MakeDevice(set, "VSPLINKPort001");
  MakeDevice(set, "VSPLINKPort002");
  MakeDevice(set, "OTHER", kOther);
  // Stays unregistered, so it must not appear in the counts below.
  DeviceInfoData unregistered;
  ASSERT_EQ(api_->CreateDeviceInfo(set, "Ports", kPorts, DICD_GENERATE_ID, &unregistered),
            Error::Ok);
  api_->DestroyDeviceInfoList(set);
  // A key of another enumerator without a class.
  KeyId key = 0;
  ASSERT_EQ(hive_->CreateKey(registry::kMachineKey, std::string(kEnumKeyPath) + "\\PCI\\VEN_1\\3&0",
                             false, &key),
            Status::Ok);

  // Walks the indexes from 0 until a call fails, then repeats the failing index to confirm that
  // the list ended and no other error stopped the loop.
  const auto count = [this](const Guid* guid, uint32_t flags) {
    DeviceInfoSet devices = 0;
    EXPECT_EQ(api_->GetClassDevs(guid, flags, &devices), Error::Ok);
    uint32_t n = 0;
    DeviceInfoData device;
    while (api_->EnumDeviceInfo(devices, n, &device) == Error::Ok) ++n;
    EXPECT_EQ(api_->EnumDeviceInfo(devices, n, &device), Error::NoMoreItems);
    api_->DestroyDeviceInfoList(devices);
    return n;
  };
  // Three registered devices and the PCI key without a class make 4. Filtering by class drops that
  // key, leaving 2 for Ports and 1 for kOther.
  EXPECT_EQ(count(nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT), 4u);
  EXPECT_EQ(count(&kPorts, DIGCF_PRESENT), 2u);
  EXPECT_EQ(count(&kOther, DIGCF_PRESENT), 1u);
  DeviceInfoSet none = 0;
  // With neither a class nor DIGCF_ALLCLASSES, the call has nothing to select by.
  EXPECT_EQ(api_->GetClassDevs(nullptr, DIGCF_PRESENT, &none), Error::InvalidParameter);
}

}  // namespace
}  // namespace vsp::setupapi
