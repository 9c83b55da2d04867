// A half-open link inside network namespaces made for the test: the device server's end of the
// path goes down without a word, and the port's endpoints notice within about NetTimeOut (TCP
// keep-alive and user timeout), as a reset the reconnection takes over, instead of hanging on
// TCP's own retransmissions. Needs root for the namespaces; skipped otherwise. Prints the
// figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "driver/link/Channels.h"
#include "driver/link/CommandChannel.h"
#include "driver/link/LocalServices.h"
#include "driver/link/TcpProvider.h"
#include "driver/platform/kernel.h"
#include "manager/discovery/tests/NetLab.h"

namespace vsplink::testing {
namespace {

using vsp::manager::discovery::testing::NetLab;
using vsp::manager::discovery::testing::NetLabUnavailable;
using Clock = std::chrono::steady_clock;

constexpr char kLinkAddress[] = "10.83.7.1/24";
constexpr char kDeviceAddress[] = "10.83.7.2/24";
constexpr ULONG kDevice = (10u << 24) | (83u << 16) | (7u << 8) | 2u;  // registry form
constexpr ULONG kNetTimeOutMs = 2000;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Inside the link's namespace: a bare port connected to devsim's port 1; `freeze` takes the
// device's end of the path down. Then a blocking write on the data channel while the command
// channel idles. "writer=MS command=MS" (how long until each noticed; -1: not within 60 s).
std::string HalfOpenInside(const std::string& freeze) {
  if (KernelStart(nullptr) != STATUS_SUCCESS || OpenTcpProvider() != 1) return "no kernel";
  auto port = std::make_unique<PortExtension>();
  port->NetTimeOut = kNetTimeOutMs;
  port->SessionRecovery = 1;
  KeInitializeSemaphore(&port->MonitorWorker.WakeSemaphore, 0, 0x7FFFFFFF);
  SetCommandTimeout(port.get());
  std::string result = "no connection";
  if (OpenChannels(port.get()) && SetEventHandlers(port.get())) {
    SetRemoteAddress(&port->DataChannel, kDevice, 950);
    SetRemoteAddress(&port->CommandChannel, kDevice, 966);
    if (ConnectChannel(&port->DataChannel, kNetTimeOutMs) &&
        ConnectChannel(&port->CommandChannel, kNetTimeOutMs)) {
      if (std::system(freeze.c_str()) != 0) {
        result = "freeze failed: " + freeze;
      } else {
        const auto start = Clock::now();
        int64_t commandMs = -1;
        std::thread watcher([&] {
          while (ChannelConnected(port->CommandChannel) && MsSince(start) < 60000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (!ChannelConnected(port->CommandChannel)) commandMs = MsSince(start);
        });
        // More than the socket buffers take: the writer blocks on the frozen path.
        std::vector<UCHAR> bytes(8 << 20, 0x55);
        ULONG sent = 0;
        const bool written =
            SendDataBytes(port.get(), bytes.data(), static_cast<ULONG>(bytes.size()), &sent);
        const int64_t writerMs = written ? -1 : MsSince(start);
        watcher.join();
        std::ostringstream out;
        out << "writer=" << writerMs << " command=" << commandMs
            << " data-down=" << !ChannelConnected(port->DataChannel);
        result = out.str();
      }
    }
  }
  CloseChannels(port.get());
  CloseTcpProvider();
  KernelStop();
  return result;
}

TEST(DeadPeerTest, HalfOpenLinkIsNoticedWithinTheNetTimeOut) {
  const std::string why = NetLabUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetLab lab;
  const std::string link = lab.AddNamespace("l");
  const std::string device = lab.AddNamespace("d");
  ASSERT_FALSE(link.empty() || device.empty()) << lab.error();
  ASSERT_TRUE(lab.Connect(link, kLinkAddress, device, kDeviceAddress)) << lab.error();
  ASSERT_GE(lab.Start(device, {DEVSIM_PATH, "--listen", "10.83.7.2", "--mode", "sink", "--quiet",
                               "--log", lab.File("devsim.log").string()}),
            0)
      << lab.error();
  // The device's end of the veth pair: "3: NAME@if2: <...".
  std::string out, err;
  ASSERT_EQ(lab.Run(device, {"/usr/sbin/ip", "-o", "link", "show", "type", "veth"}, &out, &err), 0)
      << err;
  const size_t colon = out.find(": ");
  const size_t at = out.find('@');
  ASSERT_TRUE(colon != std::string::npos && at != std::string::npos && at > colon) << out;
  const std::string veth = out.substr(colon + 2, at - colon - 2);

  const auto result = lab.RunInside(
      link, [&] { return HalfOpenInside("ip -n " + device + " link set " + veth + " down"); },
      120000);
  ASSERT_TRUE(result.has_value()) << lab.error();
  std::printf("half-open link with NetTimeOut %u ms: %s\n", kNetTimeOutMs, result->c_str());
  int writerMs = -2, commandMs = -2, dataDown = 0;
  ASSERT_EQ(std::sscanf(result->c_str(), "writer=%d command=%d data-down=%d", &writerMs, &commandMs,
                        &dataDown),
            3)
      << *result;
  // Noticed in a few NetTimeOuts (TCP's own backoff takes many minutes); generous bounds.
  EXPECT_GE(writerMs, 0) << "the blocked writer was not released";
  EXPECT_LT(writerMs, 20000);
  EXPECT_GE(commandMs, 0) << "the idle command channel was not noticed";
  EXPECT_LT(commandMs, 20000);
  EXPECT_EQ(dataDown, 1);
}

}  // namespace
}  // namespace vsplink::testing
