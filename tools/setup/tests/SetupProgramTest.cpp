// trpnpupg as the manager runs it ("OPERATION HARDWARE_ID ARGUMENT", the root in VSPLINK_ROOT),
// with and without a running vsplinkd, on devices registered as the SetupAPI subset does.
#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "driver/host/tests/HostProcess.h"
#include "platform/setupapi/SetupApi.h"

namespace vsp::setup {
namespace {

using registry::KeyId;
using registry::Status;
using registry::ValueType;
using vsplink::host::testing::Exchange;
using vsplink::host::testing::ReadFile;

class SetupProgramTest : public vsplink::host::testing::HostProcessTest {
 protected:
  // A port device made the way the manager makes one: a root device of the Ports class with
  // a generated instance ID, its hardware ID and its device parameters. Returns its instance
  // key, spelled as the setup program spells it ("...\Root\PORTS\nnnn").
  std::string RegisterPort(const std::string& hardwareId, uint32_t comNumber) {
    setupapi::HiveSetupApi api(*hive_);
    const setupapi::Guid ports = *setupapi::Guid::Parse(setupapi::kPortsClassGuidText);
    setupapi::DeviceInfoSet set = 0;
    setupapi::DeviceInfoData device;
    KeyId parameters = 0;
    std::string id;
    EXPECT_EQ(api.CreateDeviceInfoList(&ports, &set), setupapi::Error::Ok);
    EXPECT_EQ(api.CreateDeviceInfo(set, "Ports", ports, setupapi::DICD_GENERATE_ID, &device),
              setupapi::Error::Ok);
    EXPECT_EQ(api.SetDeviceRegistryProperty(device, setupapi::Property::HardwareId,
                                            registry::MultiSzData({hardwareId})),
              setupapi::Error::Ok);
    EXPECT_EQ(api.RegisterDevice(device), setupapi::Error::Ok);
    EXPECT_EQ(api.CreateDevRegKey(device, &parameters), setupapi::Error::Ok);
    for (const auto& [name, value] :
         {std::pair{"IPAddress", 0x7F000001u}, std::pair{"COMNO", comNumber},
          std::pair{"DataPort", 950u}, std::pair{"CommandPort", 966u}}) {
      EXPECT_EQ(hive_->SetValue(parameters, name, ValueType::Dword, registry::DwordData(value)),
                Status::Ok);
    }
    EXPECT_EQ(api.GetDeviceInstanceId(device, &id), setupapi::Error::Ok);
    api.DestroyDeviceInfoList(set);
    EXPECT_EQ(id.rfind("ROOT\\PORTS\\", 0), 0u) << id;
    return InstanceKey(id.substr(id.rfind('\\') + 1));
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  // Runs trpnpupg with `args` and VSPLINK_ROOT set to the root, as the manager does.
  Run Trpnpupg(std::vector<std::string> args) {
    const std::filesystem::path out = root() / "setup.out";
    const std::filesystem::path err = root() / "setup.err";
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    const std::vector<std::string> environment = {"VSPLINK_ROOT=" + root().string(),
                                                  "PATH=/usr/bin:/bin"};
    const int status = vsplink::host::testing::WaitExit(
        vsplink::host::testing::Spawn(TRPNPUPG_PATH, std::move(args), out, &environment, &err));
    return {status, ReadFile(out), ReadFile(err)};
  }

  std::string Service(const std::string& instanceKey) {
    KeyId key = 0;
    registry::Value value;
    if (hive_->OpenKey(registry::kMachineKey, instanceKey, &key) != Status::Ok ||
        hive_->QueryValue(key, "Service", &value) != Status::Ok) {
      return "(none)";
    }
    return registry::SzText(value.data);
  }

  static bool OneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
  }
};

TEST_F(SetupProgramTest, InstallAndRemoveWhileTheHostRuns) {
  const std::string key = RegisterPort("VSPLINKPort005", 5);
  StartHost();

  Run run = Trpnpupg({"1", "VSPLINKPort005", SHIPPED_INF_PATH});
  ASSERT_EQ(run.status, 0) << run.err << ReadFile(HostOutput());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Service(key), "vsplink");
  // Started by the time the program returned: its device map value and its DOS name.
  EXPECT_EQ(SerialCommNames(), std::vector<std::string>{"\\Device\\VSPlink5=COM5"});
  const std::string list = Exchange(SocketPath(), "list\n");
  EXPECT_NE(list.find("\t\\Device\\VSPlink5\t\\DosDevices\\COM5\n"), std::string::npos) << list;

  run = Trpnpupg({"2", "VSPLINKPort005", ""});
  ASSERT_EQ(run.status, 0) << run.err << ReadFile(HostOutput());
  EXPECT_TRUE(SerialCommNames().empty());
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");
  EXPECT_FALSE(KeyExists(key));
  StopHost();
}

TEST_F(SetupProgramTest, WithoutTheHostTheHiveAloneChanges) {
  const std::string first = RegisterPort("VSPLINKPort005", 5);
  Run run = Trpnpupg({"1", "VSPLINKPort005", SHIPPED_INF_PATH});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Service(first), "vsplink");
  EXPECT_TRUE(SerialCommNames().empty());

  // The recorded installation starts with the host.
  StartHost();
  EXPECT_EQ(SerialCommNames(), std::vector<std::string>{"\\Device\\VSPlink5=COM5"});
  // A host that dies leaves its socket file and the device map behind.
  kill(host_, SIGKILL);
  vsplink::host::testing::WaitExit(host_);
  host_ = -1;
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));

  // Removal takes every device with the ID, and the value left for it, and nothing else.
  const std::string second = RegisterPort("vsplinkport005", 6);
  const std::string other = RegisterPort("VSPLINKPort007", 7);
  KeyId map = 0;
  ASSERT_EQ(hive_->OpenKey(registry::kMachineKey, vsplink::host::testing::kSerialComm, &map),
            Status::Ok);
  ASSERT_EQ(hive_->SetValue(map, "\\Device\\VSPlink7", ValueType::Sz, registry::SzData("COM7")),
            Status::Ok);
  run = Trpnpupg({"2", "VSPLINKPort005", ""});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(KeyExists(first));
  EXPECT_FALSE(KeyExists(second));
  EXPECT_TRUE(KeyExists(other));
  EXPECT_EQ(SerialCommNames(), std::vector<std::string>{"\\Device\\VSPlink7=COM7"});
}

TEST_F(SetupProgramTest, BadCommandsFailWithAReasonAndChangeNothing) {
  const std::string key = RegisterPort("VSPLINKPort005", 5);
  const std::filesystem::path netInf = root() / "net.inf";
  std::ofstream(netInf)
      << "[Version]\nClass=Net\nClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\n";
  const std::string inf = SHIPPED_INF_PATH;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string reason;
  } cases[] = {
      {{}, 1, "missing the operation"},
      {{"3", "VSPLINKPort005", inf}, 1, "unknown operation '3' (1 installs, 2 removes)"},
      {{"install", "VSPLINKPort005", inf}, 1, "unknown operation 'install'"},
      {{"1"}, 1, "missing the hardware ID"},
      {{"1", "", inf}, 1, "invalid hardware ID ''"},
      {{"1", "VSPLINK\nPort005", inf}, 1, "invalid hardware ID 'VSPLINK?Port005'"},
      {{"1", "VSPLINKPort005"}, 1, "operation 1 needs the INF file"},
      {{"1", "VSPLINKPort005", ""}, 1, "operation 1 needs the INF file"},
      {{"1", "VSPLINKPort005", inf, "more"}, 1, "too many arguments"},
      {{"--verbose", "1", "VSPLINKPort005", inf}, 1, "unknown option '--verbose'"},
      {{"--root"}, 1, "--root needs a directory"},
      {{"1", "VSPLINKPort099", inf}, 2, "no port device has the hardware ID VSPLINKPort099"},
      {{"2", "VSPLINKPort099", ""}, 2, "no port device has the hardware ID VSPLINKPort099"},
      {{"1", "VSPLINKPort005", (root() / "missing.inf").string()},
       2,
       "cannot read the INF file " + (root() / "missing.inf").string()},
      {{"1", "VSPLINKPort005", netInf.string()}, 2, "is for the class 'Net', not Ports"},
      {{"--root", (root() / "elsewhere").string(), "2", "VSPLINKPort005", ""},
       2,
       "no registry hive in " + (root() / "elsewhere").string()},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += "'" + arg + "' ";
    SCOPED_TRACE(shown);
    const Run run = Trpnpupg(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
  EXPECT_TRUE(KeyExists(key));
  EXPECT_EQ(Service(key), "(none)");
  EXPECT_FALSE(std::filesystem::exists(root() / "elsewhere"));

  const Run help = Trpnpupg({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: trpnpupg"), std::string::npos);
}

TEST_F(SetupProgramTest, ADeviceTheHostRefusesKeepsItsFormerRecord) {
  // The driver refuses a device whose COM number is out of range.
  const std::string key = RegisterPort("VSPLINKPort005", 300);
  StartHost();
  for (const char* former : {"(none)", "serial"}) {
    SCOPED_TRACE(former);
    KeyId instance = 0;
    ASSERT_EQ(hive_->OpenKey(registry::kMachineKey, key, &instance), Status::Ok);
    if (std::string(former) != "(none)") {
      hive_->SetValue(instance, "Service", ValueType::Sz, registry::SzData(former));
    }
    const Run run = Trpnpupg({"1", "VSPLINKPort005", SHIPPED_INF_PATH});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "trpnpupg: " + key + ": vsplinkd: adding the driver failed (status 0xC0000001)\n");
    EXPECT_EQ(Service(key), former);
  }
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");
  StopHost();
}

// A file somebody left at the port's link in the dev-dir: the port would have no tty, so its
// start fails, the reason reaches the program (one line, exit status 2) and the file stays.
TEST_F(SetupProgramTest, APortWhoseTtyCannotBeMadeFailsToInstall) {
  const std::string key = RegisterPort("VSPLINKPort007", 7);
  const std::filesystem::path planted = root() / "COM7";  // the host's dev-dir is the root
  std::ofstream(planted) << "somebody's file";
  StartHost();
  const Run run = Trpnpupg({"1", "VSPLINKPort007", SHIPPED_INF_PATH});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "trpnpupg: " + key + ": vsplinkd: COM7: no tty: " + planted.string() +
                         " exists and is not a symbolic link: left alone\n");
  EXPECT_EQ(ReadFile(planted), "somebody's file");
  EXPECT_TRUE(SerialCommNames().empty());
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");

  // Once the file is gone the same install succeeds.
  std::filesystem::remove(planted);
  EXPECT_EQ(Trpnpupg({"1", "VSPLINKPort007", SHIPPED_INF_PATH}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  StopHost();
}

// Runs trpnpupg as user and group 65534 (no other groups) in a forked child; its exit status.
int SetupAsNobody(const std::filesystem::path& root, const std::filesystem::path& err,
                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TRPNPUPG_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::string rootVariable = "VSPLINK_ROOT=" + root.string();
  char* environment[] = {rootVariable.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, 2) < 0 || setgroups(0, nullptr) != 0 ||
        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(120);
    }
    execve(pointers[0], pointers.data(), environment);
    _exit(121);
  }
  return vsplink::host::testing::WaitExit(pid);
}

TEST_F(SetupProgramTest, SomeoneOutsideTheRootsGroupIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const std::string key = RegisterPort("VSPLINKPort005", 5);
  StartHost();
  // The stranger may use the hive and read the INF: only the host's door stays shut.
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  ASSERT_EQ(chmod(SocketPath().parent_path().c_str(), 0755), 0);
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    if (entry.is_regular_file()) chmod(entry.path().c_str(), 0666);
  }
  const std::filesystem::path inf = root() / "vsplink.inf";
  std::filesystem::copy_file(SHIPPED_INF_PATH, inf);
  chmod(inf.c_str(), 0644);
  const std::filesystem::path err = root() / "stranger.err";

  // A socket file an administrator closed turns it away; the open one leads to the host, which
  // refuses.
  const std::pair<mode_t, std::string> cases[] = {
      {0660, "trpnpupg: " + key + ": cannot reach vsplinkd at " + SocketPath().string() +
                 ": Permission denied\n"},
      {0666, "trpnpupg: " + key +
                 ": vsplinkd: permission denied: only root and the group of the root directory "
                 "manage devices\n"},
  };
  for (const auto& [mode, message] : cases) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(SocketPath().c_str(), mode), 0);
    EXPECT_EQ(SetupAsNobody(root(), err, {"1", "VSPLINKPort005", inf.string()}), 2);
    const std::string text = ReadFile(err);
    EXPECT_EQ(text.rfind(message, 0), 0u) << text;
    EXPECT_TRUE(OneLine(text)) << text;
    EXPECT_EQ(Service(key), "(none)");
    EXPECT_TRUE(SerialCommNames().empty());
  }
  StopHost();
}

}  // namespace
}  // namespace vsp::setup
