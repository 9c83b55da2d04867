// Long scenarios through COM5's tty in real time: a megabyte each way, and the link dropping
// under an application that holds the tty.
#include <gtest/gtest.h>

#include "driver/tty/tests/TtyFixture.h"

namespace vsplink::tty::testing {
namespace {

constexpr int kMegabyte = 1 << 20;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST_F(TtyTest, AMegabyteEchoesIntact) {
  StartHost({});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=115200"});
  ASSERT_EQ(client->ReadLine(), "open");
  EXPECT_EQ(client->Ask("echo " + std::to_string(kMegabyte) + " 120", 180000), "echo ok");
}

TEST_F(TtyTest, AMegabyteFromTheDeviceArrivesInOrder) {
  StartHost({"--mode", "sink"});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=115200"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_TRUE(Eventually([&] { return LinkUp(); }));
  devsim_->Ok("mode 1 source:0:" + std::to_string(kMegabyte));
  EXPECT_EQ(client->Ask("source " + std::to_string(kMegabyte) + " 120", 180000), "source ok");
}

// The application writes and closes at once: what it wrote still reaches the device, then the
// link closes.
TEST_F(TtyTest, AMegabyteWrittenJustBeforeTheCloseReachesTheDevice) {
  StartHost({"--mode", "sink"});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=115200"});
  ASSERT_EQ(client->ReadLine(), "open");
  const std::string wrote = client->Ask("write " + std::to_string(kMegabyte), 180000);
  ASSERT_TRUE(StartsWith(wrote, "wrote " + std::to_string(kMegabyte) + " crc=")) << wrote;
  ASSERT_EQ(client->Ask("close"), "closed");
  EXPECT_TRUE(
      Eventually([&] { return DataCounter("received") == std::to_string(kMegabyte); }, 60000))
      << DataCounter("received");
  EXPECT_EQ(DataCounter("crc32"), wrote.substr(wrote.find("crc=") + 4));
  EXPECT_TRUE(Eventually([&] { return PeersGone(); }));
}

TEST_F(TtyTest, TheTtyOutlivesAnUnpluggedLink) {
  StartHost({});
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=19200"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("echo 1000"), "echo ok");
  const std::string tty = LinkTarget();

  devsim_->Ok("unplug 1500 1");
  ASSERT_TRUE(Eventually([&] { return !LinkUp(); }));
  // Written while the link is down: it waits, and comes back once the link is up again.
  EXPECT_EQ(client->Ask("echo 3000 30", 60000), "echo ok");
  EXPECT_TRUE(LinkUp());
  EXPECT_EQ(LinkTarget(), tty);
  EXPECT_EQ(DeviceSettings()["baud"], "19200");
  EXPECT_EQ(client->Ask("echo 1000"), "echo ok");
}

// With ReturnError the port refuses I/O while its link is down: the tty hangs up instead of
// swallowing the bytes, and opens again once the link can be made.
TEST_F(TtyTest, RefusedIoWhileTheLinkIsDownHangsTheTtyUp) {
  StartHost({}, [&] { SetPortValue("ReturnError", 1); });
  std::unique_ptr<ClientProcess> client = Serial({"baudrate=9600"});
  ASSERT_EQ(client->ReadLine(), "open");
  ASSERT_EQ(client->Ask("echo 100"), "echo ok");
  const std::string tty = LinkTarget();

  devsim_->Ok("unplug 3000 1");
  ASSERT_TRUE(Eventually([&] { return !LinkUp(); }));
  client->Ask("write 10");
  EXPECT_TRUE(StartsWith(client->Ask("read 1 20"), "error"));
  EXPECT_NE(LinkTarget(), tty);

  // Until the link can be made again, opens fail the same way.
  std::string answer;
  EXPECT_TRUE(Eventually(
      [&] {
        client = Serial({"baudrate=9600"});
        answer = client->ReadLine();
        if (answer == "open") answer = client->Ask("echo 100");
        return answer == "echo ok";
      },
      30000))
      << answer;
}

}  // namespace
}  // namespace vsplink::tty::testing
