// The greeting, the name query and the secure greeting against devsim's stand-in services.
#include "driver/link/tests/LinkFixture.h"

namespace vsplink::testing {
namespace {

using ServicesTest = LinkTest;

TEST(Greeting, CarriesTheComNumberLowByteFirst) {
  auto port = std::make_unique<PortExtension>();
  const struct {
    ULONG com;
    const char* bytes;
  } cases[] = {{7, "54 41 52 56 07 00 00 00 00 00 00 00"},
               {256, "54 41 52 56 00 01 00 00 00 00 00 00"}};
  for (const auto& c : cases) {
    port->COMNO = c.com;
    UCHAR frame[kGreetingBytes];
    BuildGreeting(port.get(), frame);
    EXPECT_EQ(Hex(Bytes(frame, frame + kGreetingBytes)), c.bytes);
  }
}

TEST_F(ServicesTest, NameQueryTakesTheAddressOrFails) {
  Start({"--name-port", "0", "--name", "5=127.0.0.5", "--name", "6=refuse", "--name", "7=0.0.0.0"});
  Globals.FQDNPort = namePort_;
  const struct {
    ULONG com;
    bool found;
    ULONG address;
  } cases[] = {{5, true, 0x7F000005}, {7, false, 0}, {6, false, 0}, {8, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.com);
    port()->COMNO = c.com;
    port()->IPAddress = 0;
    EXPECT_EQ(QueryDeviceAddress(port(), port()->NetTimeOut), c.found);
    EXPECT_EQ(port()->IPAddress, c.address);
    EXPECT_FALSE(ChannelConnected(port()->DataChannel));
    EXPECT_TRUE(RxBytes().empty());
  }
  // The service is gone: the query fails within the connect limit.
  Globals.FQDNPort = 1;
  port()->COMNO = 5;
  EXPECT_FALSE(QueryDeviceAddress(port(), port()->NetTimeOut));
  Globals.FQDNPort = 0;
}

TEST_F(ServicesTest, SecureGreetingThenTheDataStreamOrRefusal) {
  Start({"--secure-port", "0", "--secure", "3=1", "--secure", "4=refuse"});
  const struct {
    ULONG com;
    bool ok;
  } cases[] = {{3, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.com);
    port()->COMNO = c.com;
    SetRemoteAddress(&port()->DataChannel, kLoopbackAddress, securePort_);
    ASSERT_TRUE(ConnectChannel(&port()->DataChannel, 2000));
    EXPECT_EQ(SecureGreeting(port()), c.ok);
    EXPECT_TRUE(RxBytes().empty());
    if (c.ok) {
      // From now on the data channel reaches port 1 (echo) through the service.
      const Bytes ping = {'p', 'i', 'n', 'g'};
      ULONG sent = 0;
      ASSERT_TRUE(SendDataBytes(port(), ping.data(), 4, &sent));
      Bytes back;
      while (back.size() < ping.size()) {
        const ULONG count = ReceiveData(port());
        ASSERT_NE(count, 0u);
        back.insert(back.end(), port()->ReceiveBuffer, port()->ReceiveBuffer + count);
      }
      EXPECT_EQ(back, ping);
    }
    DisconnectChannel(&port()->DataChannel, TDI_DISCONNECT_ABORT, 1000);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    RingClear(&port()->RxRing);
    IoReleaseCancelSpinLock(irql);
  }
}

}  // namespace
}  // namespace vsplink::testing
