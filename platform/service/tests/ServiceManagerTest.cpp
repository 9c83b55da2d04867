/*
 * Exercises SystemServiceManager against real files, sockets and child processes inside a
 * temporary folder. The fixture makes the control folder there and can bind a datagram socket in
 * it, playing the service that receives the codes. The start and stop test runs the fake program,
 * which logs its arguments, and compares that log with the expected commands.
 */
#include "platform/service/ServiceManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TempFolder.h"

namespace vsp::service {
namespace {

using namespace std::chrono_literals;

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(ControlFolder(root_)); }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  // A service endpoint as a service would create it.
  void Listen(const std::string& name) {
    listener_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (ControlFolder(root_) / (name + ".control")).string();
    // The address is zeroed and one byte is held back, so the path keeps its terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  vsp::testing::TempFolder folder_{"vsp-svc"};
  const std::filesystem::path root_ = folder_.path();
  int listener_ = -1;
};

TEST_F(ServiceManagerTest, ControlCodesReachAServiceWithAnEndpoint) {
  Listen("lksecsvc");
  SystemServiceManager manager(ControlFolder(root_));
  const auto handle = manager.OpenService("lksecsvc");
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->Control(129));
  // Twice the expected size, so a datagram that is too long would not pass as 4 bytes.
  uint8_t datagram[8] = {};
  // MSG_DONTWAIT turns a missing datagram into a failed check instead of a hang. 129 is 0x81,
  // which fits the low byte, so the little-endian datagram is 81 00 00 00.
  EXPECT_EQ(::recv(listener_, datagram, sizeof datagram, MSG_DONTWAIT), 4);
  EXPECT_EQ(datagram[0], 129);
  EXPECT_EQ(datagram[1], 0);
  EXPECT_EQ(datagram[2], 0);
  EXPECT_EQ(datagram[3], 0);
}

TEST_F(ServiceManagerTest, ServicesWithoutEndpointOrWithBadNamesDoNotOpen) {
  // A regular file with an endpoint's name shows that the name alone is not enough: it must be a
  // socket.
  std::ofstream(ControlFolder(root_) / "plainfile.control") << "not a socket";
  SystemServiceManager manager(ControlFolder(root_));
  for (const char* name :
       {"lksecsvc", "plainfile", "", "../lksecsvc", ".hidden", "-x", "a/b", "a b"}) {
    EXPECT_EQ(manager.OpenService(name), nullptr) << name;
  }
  SystemServiceManager nowhere(root_ / "no-such-folder");
  EXPECT_EQ(nowhere.OpenService("lksecsvc"), nullptr);
}

TEST_F(ServiceManagerTest, StartAndStopGoToTheServiceManagerProgram) {
  const auto log = root_ / "systemctl.log";
  ::setenv("VSP_FAKE_SYSTEMCTL_LOG", log.c_str(), 1);
  SystemServiceManager manager(ControlFolder(root_), FAKE_SYSTEMCTL_PATH);
  EXPECT_TRUE(manager.StopService("lksecsvc"));
  // Not waited for: let the first one finish so the log lines keep their order.
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(manager.StartService("lksecsvc"));
  EXPECT_FALSE(manager.StartService("bad name"));
  std::string text;
  // Up to 1000 tries 10 ms apart give the second child about ten seconds; the log is reopened on
  // each pass to see new lines.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    if (text == "stop lksecsvc\nstart lksecsvc\n") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "stop lksecsvc\nstart lksecsvc\n");

  SystemServiceManager missing(ControlFolder(root_), root_ / "no-systemctl");
  EXPECT_FALSE(missing.StartService("lksecsvc"));
}

}  // namespace
}  // namespace vsp::service
