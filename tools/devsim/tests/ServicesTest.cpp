// The stand-ins for the local name service and the secure-connection service.
#include <gtest/gtest.h>

#include <thread>

#include "tools/devsim/Greeting.h"
#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

class ServicesTest : public DevsimTest {};

TEST_F(ServicesTest, NameServiceAnswersWithTheAddressOrRefuses) {
  Start({"--name-port", "0", "--name", "5=127.0.0.5", "--name", "6=refuse", "--name", "7=0.0.0.0",
         "--name", "256=192.168.1.5"});
  ASSERT_NE(namePort_, 0);
  const struct {
    const char* name;
    Bytes greeting;
    bool inPieces;
    const char* answer;
    bool closed;  // devsim closes after the answer
  } cases[] = {
      {"COM5", MakeGreeting(5), false, "4F 4B 00 00 05 00 00 7F", false},
      {"COM5 byte by byte", MakeGreeting(5), true, "4F 4B 00 00 05 00 00 7F", false},
      {"COM256", MakeGreeting(256), false, "4F 4B 00 00 05 01 A8 C0", false},
      {"address 0 is answered as it is", MakeGreeting(7), false, "4F 4B 00 00 00 00 00 00", false},
      {"refused", MakeGreeting(6), false, "4E 4F", true},
      {"unknown COM number", MakeGreeting(8), false, "4E 4F", true},
      {"not a greeting",
       {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'},
       false,
       "",
       true},
      {"greeting with a non-zero tail",
       {'T', 'A', 'R', 'V', 5, 0, 0, 0, 1, 0, 0, 0},
       false,
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client;
    ASSERT_EQ(client.Connect(namePort_), 0);
    if (c.inPieces) {
      for (uint8_t byte : c.greeting) {
        ASSERT_TRUE(client.Send(Bytes{byte}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      ASSERT_TRUE(client.Send(c.greeting));
    }
    const size_t length = (std::string(c.answer).size() + 1) / 3;
    EXPECT_EQ(Hex(client.Read(length)), c.answer);
    if (c.closed) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      // The driver drops the connection itself.
      EXPECT_FALSE(client.WaitClosed(200));
    }
  }
  // Answers change at run time; "*" answers every COM number without one of its own.
  Ok("name * 10.0.0.1");
  Ok("name 5 none");
  EXPECT_EQ(Ok("name"),
            (std::vector<std::string>{"6=refuse", "7=0.0.0.0", "256=192.168.1.5", "*=10.0.0.1"}));
  for (uint32_t com : {5u, 8u}) {
    TcpClient client;
    ASSERT_EQ(client.Connect(namePort_), 0);
    ASSERT_TRUE(client.Send(MakeGreeting(com)));
    EXPECT_EQ(Hex(client.Read(8)), "4F 4B 00 00 01 00 00 0A");
  }
  EXPECT_EQ(Control("name 5 300.1.1.1").code, 1);
}

TEST_F(ServicesTest, SecureServiceRelaysToTheDevicePortOrSaysNo) {
  Start({"--ports", "2", "--mode", "2=sink", "--secure-port", "0", "--secure", "3=1", "--secure",
         "4=refuse", "--secure", "5=2"});
  ASSERT_NE(securePort_, 0);
  {
    TcpClient client;
    ASSERT_EQ(client.Connect(securePort_), 0);
    // Data sent right behind the greeting is not lost while the relay connects.
    Bytes greeting = MakeGreeting(3);
    greeting.insert(greeting.end(), {'e', 'a', 'r', 'l', 'y'});
    ASSERT_TRUE(client.Send(greeting));
    EXPECT_EQ(Hex(client.Read(2)), "4F 4B");
    EXPECT_EQ(Hex(client.Read(5)), Hex(Bytes{'e', 'a', 'r', 'l', 'y'}));
    // From now on the connection is port 1's data channel (echo).
    const Bytes big = [] {
      Bytes bytes(200000);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
      return bytes;
    }();
    std::thread sender([&] { EXPECT_TRUE(client.Send(big)); });
    EXPECT_TRUE(client.Read(big.size(), 20000) == big);
    sender.join();
    EXPECT_TRUE(WaitForPortState(1, "data-peer=127.0.0.1"));
    // The driver goes: the relay drops its side of the device connection too.
  }
  EXPECT_TRUE(WaitForPortState(1, "data-peer=none"));

  // The device drops the data channel: the driver's connection goes too.
  TcpClient relayed;
  ASSERT_EQ(relayed.Connect(securePort_), 0);
  ASSERT_TRUE(relayed.Send(MakeGreeting(5)));
  EXPECT_EQ(Hex(relayed.Read(2)), "4F 4B");
  ASSERT_TRUE(WaitForPortState(2, "data-peer=127.0.0.1"));
  Ok("close 2 data");
  EXPECT_TRUE(relayed.WaitClosed());

  Ok("refuse 1 data on");
  const struct {
    const char* name;
    uint32_t com;
  } refusals[] = {{"refused route", 4}, {"no route", 9}, {"device refuses the connect", 3}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    TcpClient client;
    ASSERT_EQ(client.Connect(securePort_), 0);
    ASSERT_TRUE(client.Send(MakeGreeting(c.com)));
    EXPECT_EQ(Hex(client.Read(2)), "4E 4F");
    EXPECT_TRUE(client.WaitClosed());
  }
  Ok("refuse 1 data off");

  // A route to an address and port.
  Ok("secure 9 127.0.0.1:" + std::to_string(DataPort(1)));
  TcpClient client;
  ASSERT_EQ(client.Connect(securePort_), 0);
  ASSERT_TRUE(client.Send(MakeGreeting(9)));
  EXPECT_EQ(Hex(client.Read(2)), "4F 4B");
  ASSERT_TRUE(client.Send(std::string("ping")));
  EXPECT_EQ(Hex(client.Read(4)), Hex(Bytes{'p', 'i', 'n', 'g'}));

  TcpClient malformed;
  ASSERT_EQ(malformed.Connect(securePort_), 0);
  ASSERT_TRUE(malformed.Send(std::string("TARX")));
  EXPECT_TRUE(malformed.WaitClosed());
  EXPECT_EQ(Control("secure 3 nowhere").code, 1);
}

}  // namespace
}  // namespace vsp::devsim::testing
