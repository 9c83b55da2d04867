// vsplinkd as a process: boot on a root, serve the installed ports, take requests on the
// control socket, stop on a signal.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "driver/host/tests/HostProcess.h"

namespace vsplink::host {
namespace {

using vsp::registry::Hive;
using vsp::registry::KeyId;
using vsp::registry::Status;
using namespace testing;

class VsplinkdTest : public HostProcessTest {};

TEST_F(VsplinkdTest, ServesInstalledPortsUntilTerminated) {
  InstallPort(0, 5);
  InstallPort(1, 7);
  InstallPort(2, 9, nullptr);  // registered, driver not installed
  InstallPort(3, 300);         // installed, but its COM number is out of range
  host_ = SpawnHost({"--root", root().string(), "--dev-dir", root().string()});
  const std::vector<std::string> expected = {"\\Device\\VSPlink5=COM5", "\\Device\\VSPlink7=COM7"};
  ASSERT_TRUE(WaitFor([&] { return SerialCommNames() == expected; })) << ReadFile(HostOutput());

  // The active computer name is the host's.
  KeyId key = 0;
  vsp::registry::Value name;
  ASSERT_EQ(
      hive_->OpenKey(vsp::registry::kMachineKey,
                     "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", &key),
      Status::Ok);
  ASSERT_EQ(hive_->QueryValue(key, "ComputerName", &name), Status::Ok);
  EXPECT_FALSE(vsp::registry::SzText(name.data).empty());

  kill(host_, SIGTERM);
  EXPECT_EQ(WaitExit(host_), 0) << ReadFile(HostOutput());
  host_ = -1;
  EXPECT_TRUE(SerialCommNames().empty());

  const std::string events = ReadFile(root() / "log" / "events.log");
  EXPECT_NE(events.find("0xC0070007 error Serivo Family registry error."), std::string::npos)
      << events;
}

TEST_F(VsplinkdTest, SecondHostOnTheSameRootIsRefused) {
  host_ = SpawnHost({"--root", root().string()});
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(HostOutput()).find("serving 0 port(s)") != std::string::npos; }));
  EXPECT_EQ(RunHostToEnd({"--root", root().string()}), 1);
  kill(host_, SIGINT);
  EXPECT_EQ(WaitExit(host_), 0);
  host_ = -1;
  EXPECT_NE(ReadFile(HostOutput()).find("another vsplinkd serves"), std::string::npos);
}

TEST_F(VsplinkdTest, BadArgumentsAreRefused) {
  EXPECT_EQ(RunHostToEnd({"--frobnicate"}), 2);
  EXPECT_EQ(RunHostToEnd({"--root"}), 2);
  EXPECT_EQ(RunHostToEnd({"--help"}), 0);
}

TEST_F(VsplinkdTest, DamagedHiveIsReportedAndLeftAlone) {
  hive_.reset();
  const std::filesystem::path database = Hive::DatabasePath(root());
  std::filesystem::remove(database.string() + "-wal");
  std::filesystem::remove(database.string() + "-shm");
  {
    std::ofstream out(database, std::ios::binary | std::ios::trunc);
    out << "this is not a registry hive, just some text that fills a file";
  }
  const std::string before = ReadFile(database);
  EXPECT_EQ(RunHostToEnd({"--root", root().string()}), 1);
  EXPECT_EQ(ReadFile(database), before);
  EXPECT_NE(ReadFile(HostOutput()).find("vsplinkd: "), std::string::npos);
}

TEST_F(VsplinkdTest, ControlRequestsAddListAndRemovePorts) {
  InstallPort("0000", 5, nullptr);  // registered; the driver is installed below
  InstallPort("0001", 300);         // installed, but its COM number is out of range
  StartHost();

  // Anybody may connect (each request is checked); the hive tells where the socket is.
  struct stat socketInfo {};
  ASSERT_EQ(stat(SocketPath().c_str(), &socketInfo), 0);
  EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
  EXPECT_EQ(socketInfo.st_mode & 07777, 0666u);
  const auto recordedSocket = [&] {
    KeyId record = 0;
    vsp::registry::Value value;
    if (hive_->OpenKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP\\VSPLINKD", &record) !=
            Status::Ok ||
        hive_->QueryValue(record, "ControlSocket", &value) != Status::Ok) {
      return std::string();
    }
    return vsp::registry::SzText(value.data);
  };
  EXPECT_EQ(recordedSocket(), SocketPath().string());

  const std::string key = InstanceKey("0000");
  const std::string notPort = "error not the instance key of a port device: ";
  const std::pair<std::string, std::string> refused[] = {
      {"install " + key, "error the vsplink driver is not installed on " + key},
      {"install " + InstanceKey("0001"), "error adding the driver failed (status 0xC0000001)"},
      {"install " + InstanceKey("0009"), "error no such device: " + InstanceKey("0009")},
      {"remove " + InstanceKey("0009"), "error no such device: " + InstanceKey("0009")},
      {"install " + std::string(kPortsKey), notPort + kPortsKey},
      {"remove SYSTEM\\CurrentControlSet\\Enum\\Root\\OTHER\\0000",
       notPort + "SYSTEM\\CurrentControlSet\\Enum\\Root\\OTHER\\0000"},
      {"install " + key + "\\Device Parameters", notPort + key + "\\Device Parameters"},
      {"install", "error install needs an instance key"},
      {"frobnicate " + key, "error unknown request 'frobnicate'"},
  };
  for (const auto& [request, answer] : refused) {
    EXPECT_EQ(Exchange(SocketPath(), request + "\n"), answer + "\n") << request;
  }
  EXPECT_TRUE(SerialCommNames().empty());

  KeyId instance = 0;
  ASSERT_EQ(hive_->OpenKey(vsp::registry::kMachineKey, key, &instance), Status::Ok);
  ASSERT_EQ(hive_->SetValue(instance, "Service", vsp::registry::ValueType::Sz,
                            vsp::registry::SzData("vsplink")),
            Status::Ok);
  EXPECT_EQ(Exchange(SocketPath(), "install " + key + "\n"), "ok\n");
  EXPECT_EQ(SerialCommNames(), std::vector<std::string>{"\\Device\\VSPlink5=COM5"});
  const std::string listed = "device " + key + "\t\\Device\\VSPlink5\t\\DosDevices\\COM5\nok\n";
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), listed);
  // Installing a running device again, in another letter case, changes nothing.
  EXPECT_EQ(Exchange(SocketPath(), "install system\\currentcontrolset\\enum\\root\\ports\\0000\n"),
            "ok\n");
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), listed);

  EXPECT_EQ(Exchange(SocketPath(), "remove " + key + "\r\n"), "ok\n");
  EXPECT_TRUE(SerialCommNames().empty());
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");
  EXPECT_EQ(Exchange(SocketPath(), "remove " + key + "\n"), "ok\n");  // nothing runs
  EXPECT_TRUE(KeyExists(key));  // the host leaves the hive to the setup program

  StopHost();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(recordedSocket(), "");
}

TEST_F(VsplinkdTest, AStaleSocketIsReplacedAndAnotherFileIsLeftAlone) {
  {
    // A socket file whose host died without removing it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  StartHost();
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");
  StopHost();

  std::ofstream(SocketPath()) << "not a socket";
  EXPECT_EQ(RunHostToEnd({"--root", root().string()}), 1);
  EXPECT_NE(ReadFile(HostOutput()).find("exists and is not a socket"), std::string::npos)
      << ReadFile(HostOutput());
  EXPECT_EQ(ReadFile(SocketPath()), "not a socket");
}

}  // namespace
}  // namespace vsplink::host
