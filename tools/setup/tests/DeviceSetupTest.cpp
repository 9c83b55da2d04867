// The install and remove operations on a hive, with the host's answers scripted: what is
// recorded, kept, restored and deleted for each kind of answer, which devices a hardware ID
// reaches, and which INF files are taken.
#include "tools/setup/DeviceSetup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace vsp::setup {
namespace {

using Kind = HostAnswer::Kind;
using registry::KeyId;
using registry::Status;
using registry::ValueType;
using vsplink::control::Request;
using vsplink::control::Verb;

// Spelled out here instead of using kPortsEnumKey, so a change to that constant makes these tests
// fail.
constexpr char kPorts[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS";
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Gives each test an own hive in a temporary folder and a scripted host. The helpers write devices
// straight into the hive, and requests_ keeps what the code under test asked for. An ASSERT that
// fails inside a helper leaves only that helper; the test goes on.
class DeviceSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    hive_ = registry::Hive::Open(dir_.path(), &error);
    ASSERT_NE(hive_, nullptr) << error;
  }

  static std::string Key(const std::string& instance) {
    return std::string(kPorts) + "\\" + instance;
  }
  // Registers a device as it is before an installation: hardware IDs and COM number, but no
  // Service value.
  void AddDevice(const std::string& instance, const std::vector<std::string>& ids,
                 uint32_t comNumber) {
    KeyId key = 0;
    ASSERT_EQ(hive_->CreateKey(registry::kMachineKey, Key(instance), false, &key), Status::Ok);
    ASSERT_EQ(hive_->SetValue(key, "HardwareID", ValueType::MultiSz, registry::MultiSzData(ids)),
              Status::Ok);
    // `key` is the parent going in and the new subkey coming out, so COMNO lands in "Device
    // Parameters", where RemoveOne looks for it.
    ASSERT_EQ(hive_->CreateKey(key, "Device Parameters", false, &key), Status::Ok);
    ASSERT_EQ(hive_->SetValue(key, "COMNO", ValueType::Dword, registry::DwordData(comNumber)),
              Status::Ok);
  }
  void SetSz(const std::string& path, const std::string& name, const std::string& text) {
    KeyId key = 0;
    // CreateKey also serves for a key that exists already, so this can add a value to a device
    // made by AddDevice or start a new path.
    ASSERT_EQ(hive_->CreateKey(registry::kMachineKey, path, false, &key), Status::Ok);
    ASSERT_EQ(hive_->SetValue(key, name, ValueType::Sz, registry::SzData(text)), Status::Ok);
  }
  // The value's text, or "(none)" when it or its key is missing.
  std::string Sz(const std::string& path, const std::string& name) {
    KeyId key = 0;
    registry::Value value;
    if (hive_->OpenKey(registry::kMachineKey, path, &key) != Status::Ok ||
        hive_->QueryValue(key, name, &value) != Status::Ok) {
      return "(none)";
    }
    return registry::SzText(value.data);
  }
  bool Exists(const std::string& path) {
    KeyId key = 0;
    return hive_->OpenKey(registry::kMachineKey, path, &key) == Status::Ok;
  }

  // A setup whose host gives `answer` to every request and records the requests.
  DeviceSetup Scripted(HostAnswer answer) {
    // The answer is captured by copy because the parameter ends with this function. The setup
    // still refers to the fixture's hive and requests_, so it must not outlive the test.
    return DeviceSetup(*hive_, [this, answer](const Request& request) {
      requests_.push_back(request);
      return answer;
    });
  }
  static HostAnswer Answer(Kind kind, std::string reason = {}) {
    HostAnswer answer;
    answer.kind = kind;
    answer.reason = std::move(reason);
    return answer;
  }

  // Declared before hive_ and therefore destroyed after it: the hive is closed while its folder
  // still exists.
  vsp::testing::TempFolder dir_;
  std::unique_ptr<registry::Hive> hive_;
  std::vector<Request> requests_;
};

// Runs one installation for each kind of answer listed and compares the Service value with the one
// before. Refused and Unreachable must bring back the former state, whether that was a value or
// none; NoAnswer fails as well but must keep "vsplink".
TEST_F(DeviceSetupTest, InstallRecordsTheDriverUnlessTheHostRefuses) {
  const struct {
    const char* name;
    HostAnswer answer;
    const char* former;  // "Service" before, null for none
    bool done;
    std::string serviceAfter;
    std::string reason;
  } cases[] = {
      {"started", Answer(Kind::Done), nullptr, true, "vsplink", ""},
      {"no host", Answer(Kind::NotRunning), nullptr, true, "vsplink", ""},
      {"refused", Answer(Kind::Refused, "adding the driver failed"), nullptr, false, "(none)",
       Key("0000") + ": vsplinkd: adding the driver failed"},
      {"refused, former value", Answer(Kind::Refused, "no"), "serial", false, "serial",
       Key("0000") + ": vsplinkd: no"},
      {"unreachable", Answer(Kind::Unreachable, "cannot reach vsplinkd"), "serial", false, "serial",
       Key("0000") + ": cannot reach vsplinkd"},
      // The host may have started it after all: the record stays.
      {"no answer", Answer(Kind::NoAnswer, "vsplinkd did not answer"), nullptr, false, "vsplink",
       Key("0000") + ": vsplinkd did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, so its Service value cannot pass for this row's result.
    // The status is ignored because the first round has nothing to delete.
    hive_->DeleteKey(registry::kMachineKey, kPorts);
    AddDevice("0000", {"VSPLINKPort005"}, 5);
    if (c.former != nullptr) SetSz(Key("0000"), "Service", c.former);
    requests_.clear();
    std::string reason;
    EXPECT_EQ(Scripted(c.answer).Install("VSPLINKPort005", &reason), c.done);
    // Rows that succeed expect an empty text, so this also checks that a success leaves `reason`
    // alone.
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(Sz(Key("0000"), "Service"), c.serviceAfter);
    // One device means one request, whatever the answer: a failure is not followed by a second
    // try.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].verb, Verb::Install);
    EXPECT_EQ(requests_[0].instanceKey, Key("0000"));
  }
}

// Checks the instance key and the device map after each kind of answer. A removal that fails must
// leave both as they were.
TEST_F(DeviceSetupTest, RemoveDeletesTheDeviceOnceTheHostLetsItGo) {
  const struct {
    const char* name;
    HostAnswer answer;
    bool done;
    bool deviceAfter;
    std::string mapAfter;  // "\Device\VSPlink5" afterwards
  } cases[] = {
      // A running host removed the port's names itself.
      {"removed by the host", Answer(Kind::Done), true, false, "COM5"},
      // Without a host, the value a dead one left goes with the device.
      {"no host", Answer(Kind::NotRunning), true, false, "(none)"},
      {"refused", Answer(Kind::Refused, "the port is open"), false, true, "COM5"},
      {"unreachable", Answer(Kind::Unreachable, "x"), false, true, "COM5"},
      {"no answer", Answer(Kind::NoAnswer, "x"), false, true, "COM5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_->DeleteKey(registry::kMachineKey, kPorts);
    AddDevice("0000", {"VSPLINKPort005"}, 5);
    // Written again for each row, because the row without a host deletes it. COMNO 5 leads to the
    // value name \Device\VSPlink5.
    SetSz(kSerialComm, "\\Device\\VSPlink5", "COM5");
    // Belongs to no device in this test; it must survive in each row, which shows that just the
    // removed port's value is deleted and not the whole map.
    SetSz(kSerialComm, "\\Device\\VSPlink9", "COM9");
    std::string reason;
    EXPECT_EQ(Scripted(c.answer).Remove("VSPLINKPort005", &reason), c.done) << reason;
    EXPECT_EQ(Exists(Key("0000")), c.deviceAfter);
    // The scripted host does not touch the hive. COM5 still being there after Done therefore shows
    // that RemoveOne leaves the map to a host that answered.
    EXPECT_EQ(Sz(kSerialComm, "\\Device\\VSPlink5"), c.mapAfter);
    EXPECT_EQ(Sz(kSerialComm, "\\Device\\VSPlink9"), "COM9");
  }
}

// Sets up near misses beside the matches: 0001 has the ID second in its list and in lower case,
// 0002 has one character more, 0003 one less, and 0005 has no HardwareID at all.
TEST_F(DeviceSetupTest, TheHardwareIdReachesEveryDeviceWithItAndNoOther) {
  AddDevice("0000", {"VSPLINKPort005"}, 5);
  AddDevice("0001", {"other", "vsplinkport005"}, 6);
  AddDevice("0002", {"VSPLINKPort0051"}, 7);
  AddDevice("0003", {"VSPLINKPort00"}, 8);
  SetSz(Key("0004"), "HardwareID", "VSPLINKPort005");  // a plain string serves as well
  KeyId bare = 0;
  ASSERT_EQ(hive_->CreateKey(registry::kMachineKey, Key("0005"), false, &bare), Status::Ok);

  std::string reason;
  ASSERT_TRUE(Scripted(Answer(Kind::Done)).Remove("VSPLINKPort005", &reason)) << reason;
  // Devices 0000, 0001 and 0004 match, and they must be asked for in that order. As each is
  // deleted before the next is handled, this also shows that deleting does not make the loop skip
  // a neighbour.
  ASSERT_EQ(requests_.size(), 3u);
  EXPECT_EQ(requests_[0].instanceKey, Key("0000"));
  EXPECT_EQ(requests_[1].instanceKey, Key("0001"));
  EXPECT_EQ(requests_[2].instanceKey, Key("0004"));
  for (const char* gone : {"0000", "0001", "0004"}) EXPECT_FALSE(Exists(Key(gone))) << gone;
  for (const char* kept : {"0002", "0003", "0005"}) EXPECT_TRUE(Exists(Key(kept))) << kept;

  requests_.clear();
  // The matching devices are gone by now, so both operations must fail before they ask the host,
  // which the empty requests_ confirms below.
  for (const bool install : {true, false}) {
    DeviceSetup setup = Scripted(Answer(Kind::Done));
    EXPECT_FALSE(install ? setup.Install("VSPLINKPort005", &reason)
                         : setup.Remove("VSPLINKPort005", &reason));
    EXPECT_EQ(reason, "no port device has the hardware ID VSPLINKPort005");
  }
  EXPECT_TRUE(requests_.empty());
}

// Checks each verdict together with its exact reason. An empty `reason` in a row means that the
// file must be accepted; the lower-case row shows that letter case matters in neither the names
// nor the GUID.
TEST_F(DeviceSetupTest, OnlyAReadablePortsInfIsTaken) {
  const std::filesystem::path inf = dir_.path() / "test.inf";
  const struct {
    const char* name;
    std::string text;  // empty: the file is missing
    std::string reason;
  } cases[] = {
      {"shipped", "", ""},
      {"lower case", "[version]\nclass=ports\nclassguid={4d36e978-e325-11ce-bfc1-08002be10318}\n",
       ""},
      {"missing", "", "cannot read the INF file " + inf.string()},
      {"other class", "[Version]\nClass=Net\nClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\n",
       "the INF file " + inf.string() + " is for the class 'Net', not Ports"},
      {"other GUID", "[Version]\nClass=Ports\nClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\n",
       "the INF file " + inf.string() +
           " gives the class Ports the GUID {4d36e972-e325-11ce-bfc1-08002be10318}, not "
           "{4d36e978-e325-11ce-bfc1-08002be10318}"},
      {"no version", "[Strings]\nClass=Ports\n",
       "the INF file " + inf.string() + " declares no valid setup class in its [Version] section"},
      {"not text",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "the INF file " + inf.string() + " declares no valid setup class in its [Version] section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "missing" row would find the file of the row before it. Removing a file
    // that is not there is no error.
    std::filesystem::remove(inf);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // CheckPortsInf reads it. Binary mode and std::string keep the zero bytes of the "not text"
    // row.
    if (!c.text.empty()) std::ofstream(inf, std::ios::binary) << c.text;
    // The "shipped" row has an empty text too, but it reads the real INF file in place of the
    // temporary one.
    const std::filesystem::path path =
        std::string(c.name) == "shipped" ? std::filesystem::path(SHIPPED_INF_PATH) : inf;
    std::string reason;
    EXPECT_EQ(CheckPortsInf(*hive_, path, &reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
  std::string reason;
  // The path exists but cannot be read as a file, and it must give the same reason as a missing
  // one.
  EXPECT_FALSE(CheckPortsInf(*hive_, dir_.path(), &reason));  // a folder
  EXPECT_EQ(reason, "cannot read the INF file " + dir_.path().string());
}

}  // namespace
}  // namespace vsp::setup
