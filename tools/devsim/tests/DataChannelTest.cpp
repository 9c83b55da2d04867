// The data modes: echo (also under load, without buffering without end), sink, source, the pty
// bridge, and bytes injected through the control socket.
#include <fcntl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <thread>

#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

class DataChannelTest : public DevsimTest {
 protected:
  std::map<std::string, std::string> DataCounters(int port) {
    std::map<std::string, std::string> counters;
    const auto lines = Ok("data " + std::to_string(port));
    std::istringstream words(lines.empty() ? "" : lines[0]);
    for (std::string word; words >> word;) {
      const size_t equals = word.find('=');
      counters[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return counters;
  }
  bool WaitForCounter(int port, const std::string& key, const std::string& value) {
    const int64_t deadline = NowMs() + 5000;
    while (NowMs() < deadline) {
      if (DataCounters(port)[key] == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

TEST_F(DataChannelTest, EchoHoldsTheDriverBackInsteadOfBufferingWithoutEnd) {
  Start({});
  TcpClient data = ConnectData(1);
  const Bytes sent = Pattern(48 << 20, 7);
  std::thread sender([&] { EXPECT_TRUE(data.Send(sent)); });
  // Nobody reads the echo for a while: devsim must stop taking bytes long before the end. A
  // devsim that buffered without end would take them within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t taken = std::stoull(DataCounters(1)["received"]);
  EXPECT_LT(taken, uint64_t{24} << 20);
  const Bytes echoed = data.Read(sent.size(), 60000);
  sender.join();
  ASSERT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);
  EXPECT_TRUE(WaitForCounter(1, "sent", std::to_string(sent.size())));
}

TEST_F(DataChannelTest, SinkCountsAndChecksWhatCameIn) {
  Start({});
  TcpClient data = ConnectData(1);
  ASSERT_TRUE(data.Send(std::string("abc")));
  EXPECT_EQ(Hex(data.Read(3)), "61 62 63");
  Ok("mode 1 sink");
  Ok("data 1 reset");
  ASSERT_TRUE(data.Send(std::string("123456789")));
  // The CRC-32 check value of "123456789".
  EXPECT_TRUE(WaitForCounter(1, "crc32", "CBF43926"));
  EXPECT_EQ(Hex(data.ReadFor(200)), "");
  const auto counters = DataCounters(1);
  EXPECT_EQ(counters.at("received"), "9");
  EXPECT_EQ(counters.at("sent"), "0");
  EXPECT_EQ(counters.at("mode"), "sink");
  EXPECT_EQ(Ok("peek 1 4"), std::vector<std::string>{"36 37 38 39"});
}

TEST_F(DataChannelTest, SourceSendsItsPatternAtItsRateAndStopsAtItsCount) {
  Start({"--ports", "2", "--mode", "1=source:0:100000", "--mode", "2=source:2000:300"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each connection gets the pattern from its beginning.
    TcpClient fast = ConnectData(1);
    const Bytes bytes = fast.Read(100000);
    ASSERT_EQ(bytes.size(), 100000u);
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(fast.ReadFor(300).size(), 0u);
  }
  const int64_t start = NowMs();
  TcpClient slow = ConnectData(2);
  const Bytes bytes = slow.Read(300);
  // 300 bytes at 2000 bytes a second cannot all be there in much less than 150 ms.
  EXPECT_GE(NowMs() - start, 100);
  ASSERT_EQ(bytes.size(), 300u);
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i));
  EXPECT_EQ(slow.ReadFor(300).size(), 0u);
  // What comes in is taken and counted.
  ASSERT_TRUE(slow.Send(std::string("xyz")));
  EXPECT_TRUE(WaitForCounter(2, "received", "3"));
}

TEST_F(DataChannelTest, PtyBridgeCarriesBytesBothWays) {
  Start({"--mode", "pty"});
  ASSERT_FALSE(PtyPath(1).empty());
  EXPECT_NE(std::find(readyLines_.begin(), readyLines_.end(), "pty 1 " + PtyPath(1)),
            readyLines_.end());
  const int line = ::open(PtyPath(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(line, 0);
  auto readLine = [&](size_t count) {
    Bytes bytes;
    const int64_t deadline = NowMs() + 5000;
    while (bytes.size() < count && NowMs() < deadline) {
      pollfd entry{line, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t got = ::read(line, buffer, sizeof buffer);
      if (got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  };
  TcpClient data = ConnectData(1);
  // Every byte value passes unchanged: the line is raw.
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(data.Send(all));
  EXPECT_EQ(readLine(all.size()), all);
  ASSERT_EQ(::write(line, "world\r\n", 7), 7);
  EXPECT_EQ(Hex(data.Read(7)), Hex(Bytes{'w', 'o', 'r', 'l', 'd', '\r', '\n'}));

  // Without a data connection the line's bytes are dropped, not kept for the next one.
  data.Close();
  ASSERT_TRUE(WaitForPortState(1, "data-peer=none"));
  ASSERT_EQ(::write(line, "lost", 4), 4);
  EXPECT_TRUE(WaitForCounter(1, "dropped", "4"));
  TcpClient again = ConnectData(1);
  EXPECT_EQ(Hex(again.ReadFor(200)), "");
  ASSERT_EQ(::write(line, "new", 3), 3);
  EXPECT_EQ(Hex(again.Read(3)), "6E 65 77");
  ::close(line);
}

TEST_F(DataChannelTest, BytesInjectedThroughTheControlSocket) {
  Start({"--mode", "sink"});
  TcpClient data = ConnectData(1);
  Ok("sendtext 1 data hello world\\r\\n\\x00\\\\");
  EXPECT_EQ(data.Read(15),
            Bytes({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\r', '\n', 0, '\\'}));
  Ok("send 1 data 00 ff 4f4B");
  EXPECT_EQ(Hex(data.Read(4)), "00 FF 4F 4B");
  for (const char* bad : {"send 1 data 0", "send 1 data zz", "sendtext 1 data x\\",
                          "sendtext 1 data \\q", "sendtext 1 data \\x4"}) {
    EXPECT_EQ(Control(bad).code, 1) << bad;
  }
}

}  // namespace
}  // namespace vsp::devsim::testing
