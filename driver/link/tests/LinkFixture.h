// A running kernel substitute with the TCP provider, a devsim peer on loopback, and a bare port
// record whose link the test drives: both channels opened on the provider, rings and the
// receive buffer allocated as the open sequence leaves them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "driver/link/Channels.h"
#include "driver/link/CommandChannel.h"
#include "driver/link/LocalServices.h"
#include "driver/link/TcpProvider.h"
#include "driver/platform/testing.h"
#include "driver/port/CancelLock.h"
#include "driver/port/DriverGlobals.h"
#include "driver/port/Ring.h"
#include "tools/devsim/tests/DevsimFixture.h"

namespace vsplink::testing {

using vsp::devsim::testing::Bytes;
using vsp::devsim::testing::Hex;
using vsp::devsim::testing::NowMs;

class LinkTest : public vsp::devsim::testing::DevsimTest {
 protected:
  void SetUp() override {
    std::string error;
    hive_ = vsp::registry::Hive::Open(root_.path(), &error);
    ASSERT_NE(hive_, nullptr) << error;
    ASSERT_EQ(KernelStart(hive_.get()), STATUS_SUCCESS);
    kernelStarted_ = true;
    ASSERT_EQ(OpenTcpProvider(), 1u);
    port_ = std::make_unique<PortExtension>();
    port_->NetTimeOut = 2000;
    KeInitializeSemaphore(&port_->MonitorWorker.WakeSemaphore, 0, 0x7FFFFFFF);
    port_->RxRing.Buffer = rx_;
    port_->TxRing.Buffer = tx_;
    port_->ReceiveBuffer = receive_;
    port_->ReceiveLength = kReceiveBufferBytes;
    SetCommandTimeout(port_.get());
    ASSERT_TRUE(OpenChannels(port_.get()));
    ASSERT_TRUE(SetEventHandlers(port_.get()));
  }

  void TearDown() override {
    if (port_) CloseChannels(port_.get());
    if (kernelStarted_) {
      CloseTcpProvider();
      EXPECT_EQ(KernelStop(), 0u);
    }
    DevsimTest::TearDown();
  }

  PortExtension* port() { return port_.get(); }

  // Connects both channels to devsim's port 1 and waits until devsim has taken them.
  void ConnectBoth() {
    SetRemoteAddress(&port_->DataChannel, kLoopbackAddress, DataPort(1));
    SetRemoteAddress(&port_->CommandChannel, kLoopbackAddress, CommandPort(1));
    ResetCommandParser(port_.get());
    ASSERT_TRUE(ConnectChannel(&port_->DataChannel, port_->NetTimeOut));
    ASSERT_TRUE(ConnectChannel(&port_->CommandChannel, port_->NetTimeOut));
    ASSERT_TRUE(WaitForPortState(1, "command-peer=127.0.0.1"));
    ASSERT_TRUE(WaitForPortState(1, "data-peer=127.0.0.1"));
  }

  // Polls until `condition` holds; the bound is generous.
  static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!condition()) {
      if (NowMs() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Bytes RxBytes() {
    CancelLock lock;
    Bytes bytes(RingCount(&port_->RxRing));
    RingPeek(&port_->RxRing, bytes.data(), static_cast<ULONG>(bytes.size()));
    return bytes;
  }

  vsp::kernel::testing::TempDir root_;
  std::unique_ptr<vsp::registry::Hive> hive_;
  bool kernelStarted_ = false;
  std::unique_ptr<PortExtension> port_;
  UCHAR rx_[kRingSize] = {};
  UCHAR tx_[kRingSize] = {};
  UCHAR receive_[kReceiveBufferBytes] = {};
};

}  // namespace vsplink::testing
