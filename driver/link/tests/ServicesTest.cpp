// The greeting, the name query and the secure greeting against devsim's stand-in services, and
// against a scripted service for replies that come in pieces, late or never.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
    UnderCancelLock([&] { RingClear(&port()->RxRing); });
  }
}

// A local service on 127.0.0.1 that takes one greeting per connection and answers it with
// `replies` (one send each, `pause` between them); an empty script never answers.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<Bytes> replies, std::chrono::milliseconds pause = {})
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, replies = std::move(replies), pause] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      Bytes greeting(kGreetingBytes);
      size_t got = 0;
      while (got < greeting.size()) {
        const ssize_t n = recv(client, greeting.data() + got, greeting.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      for (const Bytes& reply : replies) {
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(pause);
      }
      char byte;
      recv(client, &byte, 1, 0);  // until the driver lets go
      close(client);
    });
  }
  ~ScriptedService() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  ULONG port() const { return port_; }

 private:
  int fd_;
  ULONG port_ = 0;
  std::thread thread_;
};

TEST_F(ServicesTest, RepliesAreReadWholeAndNoLongerThanAConnectMayTake) {
  port()->COMNO = 5;
  port()->NetTimeOut = 700;
  {
    // The name service's eight bytes in two pieces.
    ScriptedService service({{'O', 'K', 0, 0}, {5, 1, 0xA8, 0xC0}}, std::chrono::milliseconds(50));
    Globals.FQDNPort = service.port();
    port()->IPAddress = 0;
    EXPECT_TRUE(QueryDeviceAddress(port(), port()->NetTimeOut));
    EXPECT_EQ(port()->IPAddress, 0xC0A80105u);
  }
  {
    // A service that never answers fails the query once the connect limit has passed.
    ScriptedService service({});
    Globals.FQDNPort = service.port();
    port()->IPAddress = 0;
    const int64_t start = NowMs();
    EXPECT_FALSE(QueryDeviceAddress(port(), port()->NetTimeOut));
    EXPECT_GE(NowMs() - start, 600);
    EXPECT_LT(NowMs() - start, 10000);
  }
  Globals.FQDNPort = 0;
  {
    // The device's first bytes right behind the secure service's "OK" stay data.
    ScriptedService service({{'O', 'K', 'd', 'a', 't', 'a'}});
    SetRemoteAddress(&port()->DataChannel, kLoopbackAddress, service.port());
    ASSERT_TRUE(ConnectChannel(&port()->DataChannel, 2000));
    EXPECT_TRUE(SecureGreeting(port()));
    Bytes data;
    while (data.size() < 4) {
      const ULONG count = ReceiveData(port());
      ASSERT_NE(count, 0u);
      data.insert(data.end(), port()->ReceiveBuffer, port()->ReceiveBuffer + count);
    }
    EXPECT_EQ(data, (Bytes{'d', 'a', 't', 'a'}));
    DisconnectChannel(&port()->DataChannel, TDI_DISCONNECT_ABORT, 1000);
  }
}

}  // namespace
}  // namespace vsplink::testing
