// The video servers answering the manager's search, asked by unicast requests on the loopback.
#include <gtest/gtest.h>

#include "tools/devsim/SearchResponder.h"
#include "tools/devsim/tests/DevsimFixture.h"

namespace vsp::devsim::testing {
namespace {

// Starts devsim with simulated video servers, sends search requests from a loopback UDP socket and
// checks which servers reply and with which bytes. StartServers records the port the system chose,
// Request builds the datagram, and Searcher sends it and gathers replies until the line goes
// quiet. ReplyOf then picks a reply by the last byte of its MAC, so the order of arrival does not
// matter. A missing reply can only be shown by waiting, so each Receive lasts at least its quiet
// time.
struct Datagram {
  Bytes bytes;
  std::string source;  // the sender's address
};

// A UDP socket on 127.0.0.1 that asks devsim's search port.
class Searcher {
 public:
  Searcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and replies come back to it.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~Searcher() { ::close(fd_); }

  void Send(uint16_t port, const Bytes& request) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT macros return from the function they stand in, so Send must return void, and a
    // failure here does not by itself stop the calling test.
    ASSERT_EQ(::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(request.size()));
  }
  // Every datagram that arrives until `quietMs` pass without one.
  std::vector<Datagram> Receive(int quietMs = 300) {
    std::vector<Datagram> datagrams;
    while (true) {
      pollfd entry{fd_, POLLIN, 0};
      // The quiet time starts afresh with each datagram, so it limits the gap between replies, not
      // the whole wait.
      if (::poll(&entry, 1, quietMs) <= 0) return datagrams;
      // Larger than the longest reply expected, 65 bytes, so a reply that is too long shows its
      // real size instead of being cut to fit.
      uint8_t buffer[256];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) return datagrams;
      datagrams.push_back({Bytes(buffer, buffer + got), FormatIpv4(ntohl(from.sin_addr.s_addr))});
    }
  }

 private:
  int fd_ = -1;
};

Bytes Request(uint8_t idLow, uint8_t idHigh, const std::vector<MacAddress>& macs = {}) {
  // A six-byte header plus six bytes per MAC. The length goes high byte first, while the id goes
  // low byte first: two MACs give 18, sent as 00 12.
  const size_t length = 6 + 6 * macs.size();
  Bytes request = {
      0x48,  0x00,  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF),
      idLow, idHigh};
  for (const MacAddress& mac : macs) request.insert(request.end(), mac.begin(), mac.end());
  return request;
}

// The test MACs differ only in this last byte, which is what ReplyOf searches for.
MacAddress Mac(uint8_t tail) {
  return {0x00, 0x1A, 0x07, 0x00, 0x00, tail};
}

// The reply of the server with MAC tail `tail`, or nullptr.
const Datagram* ReplyOf(const std::vector<Datagram>& replies, uint8_t tail) {
  for (const Datagram& reply : replies) {
    // The MAC fills bytes 18 to 23 of a reply, so the size is checked before byte 23 is read. The
    // result points into `replies` and is valid only as long as that vector is left alone.
    if (reply.bytes.size() >= 24 && reply.bytes[23] == tail) return &reply;
  }
  return nullptr;
}

class SearchResponderTest : public DevsimTest {
 protected:
  // Asks for port 0, so the real port is known only after the start. If an ASSERT fails in here,
  // only this helper returns and port_ stays 0.
  void StartServers(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--search-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Start(args);
    ASSERT_NE(devsim_->simulator().search(), nullptr);
    port_ = devsim_->simulator().search()->Port();
  }
  uint16_t port_ = 0;
};

TEST_F(SearchResponderTest, EachServerAnswersAsItsFaultSays) {
  // The option texts vary on purpose: the model code is given in hex and in decimal (9218 is
  // 0x2402), and the MAC with colons and with dashes.
  StartServers({"--search-server", "Ombrix VS-2401,0x2401,00:1A:07:00:00:01",
                "--search-server", "Ombrix VS-2402,9218,00-1a-07-00-00-02,127.0.0.5",
                "--search-server", "Short,1,00:1A:07:00:00:03",
                "--search-server", "Long,1,00:1A:07:00:00:04",
                "--search-server", "Id,1,00:1A:07:00:00:05",
                "--search-server", "Tag,1,00:1A:07:00:00:06",
                "--search-server", "Interface,1,00:1A:07:00:00:07",
                "--search-server", "Silent,1,00:1A:07:00:00:08",
                "--search-fault",  "00:1A:07:00:00:03=short",
                "--search-fault",  "00:1A:07:00:00:04=long",
                "--search-fault",  "00:1A:07:00:00:05=wrong-id",
                "--search-fault",  "00:1A:07:00:00:06=wrong-tag",
                "--search-fault",  "00:1A:07:00:00:07=interface:10.9.8.7",
                "--search-fault",  "00:1A:07:00:00:08=silent"});
  EXPECT_NE(
      std::find(readyLines_.begin(), readyLines_.end(), "search 0.0.0.0:" + std::to_string(port_)),
      readyLines_.end());
  Searcher searcher;
  searcher.Send(port_, Request(0x34, 0x12));
  const std::vector<Datagram> replies = searcher.Receive();
  // Eight servers are set up and the silent one does not answer.
  ASSERT_EQ(replies.size(), 7u);

  const Datagram* first = ReplyOf(replies, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->source, "127.0.0.1");  // the address the request came in on
  // Byte by byte: the tag C9 and three zeros, the request's id 34 12 echoed, four fixed bytes, the
  // model code 0x2401 low byte first, two more fixed bytes, the IPv4 address, the MAC and the
  // model name.
  EXPECT_EQ(
      Hex(first->bytes),
      "C9 00 00 00 34 12 12 34 56 78 01 24 02 01 7F 00 00 01 00 1A 07 00 00 01 "
      "4F 6D 62 72 69 78 20 56 53 2D 32 34 30 31" +
          [] {
            // The name field is 40 bytes and "Ombrix VS-2401" takes 14, so 26 zeros fill it up: 24
            // + 40 = 64 bytes in all.
            std::string zeros;
            for (int i = 0; i < 26; ++i) zeros += " 00";
            return zeros;
          }());
  const Datagram* second = ReplyOf(replies, 2);
  ASSERT_NE(second, nullptr);
  // This server was given its own address, and the datagram must really come from there, not just
  // name it in its bytes.
  EXPECT_EQ(second->source, "127.0.0.5");
  EXPECT_EQ(Hex(Bytes(second->bytes.begin() + 10, second->bytes.begin() + 12)), "02 24");

  const struct {
    uint8_t tail;
    size_t size;
    size_t offset;  // a byte that differs from a normal reply, and what it is
    uint8_t value;
  } faults[] = {
      {3, 63, 0, 0xC9}, {4, 65, 64, 0x00}, {5, 64, 4, 0x34 ^ 0xFF},
      {6, 64, 0, 0xC8}, {7, 64, 14, 10},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(static_cast<int>(f.tail));
    const Datagram* reply = ReplyOf(replies, f.tail);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->bytes.size(), f.size);
    EXPECT_EQ(reply->bytes[f.offset], f.value);
  }
  EXPECT_EQ(ReplyOf(replies, 8), nullptr);
}

TEST_F(SearchResponderTest, ServersTheRequestListsStaySilent) {
  StartServers({"--search-server", "A,1,00:1A:07:00:00:01", "--search-server",
                "B,2,00:1A:07:00:00:02", "--search-server", "C,3,00:1A:07:00:00:03"});
  Searcher searcher;
  // The request lists the first and third server as already known, so only the second may answer.
  searcher.Send(port_, Request(1, 0, {Mac(1), Mac(3)}));
  const std::vector<Datagram> replies = searcher.Receive();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(ReplyOf(replies, 2), nullptr);
  // The count is per request, not per server asked or reply sent.
  EXPECT_EQ(Ok("search").back(), "requests=1");
}

TEST_F(SearchResponderTest, MalformedRequestsGetNoReply) {
  StartServers({"--search-server", "A,1,00:1A:07:00:00:01"});
  // The length field agrees with the 204 bytes sent, so the number of MACs is the only thing
  // wrong.
  Bytes tooManyMacs = Request(1, 0, std::vector<MacAddress>(33, Mac(9)));
  Bytes wrongLength = Request(1, 0, {Mac(9)});
  // Twelve bytes are sent, but the header now claims 6.
  wrongLength[3] = 6;
  Bytes halfMac = Request(1, 0, {Mac(9)});
  // Cut to nine bytes with a length of 9 to match, so only the incomplete MAC can be the reason
  // for refusal.
  halfMac.resize(9);
  halfMac[3] = 9;
  const struct {
    const char* name;
    Bytes request;
  } cases[] = {
      {"shorter than the header", {0x48, 0x00, 0x00, 0x05, 0x01}},
      {"not the request tag", {0xC9, 0x00, 0x00, 0x06, 0x01, 0x00}},
      {"second byte not zero", {0x48, 0x01, 0x00, 0x06, 0x01, 0x00}},
      {"length field disagrees", wrongLength},
      {"half a MAC", halfMac},
      {"33 MACs", tooManyMacs},
  };
  Searcher searcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    searcher.Send(port_, c.request);
    // Each case waits out its 200 ms, so a reply to one case cannot be mistaken for a reply to the
    // next.
    EXPECT_TRUE(searcher.Receive(200).empty());
  }
  // Refused datagrams are not counted as requests.
  EXPECT_EQ(Ok("search").back(), "requests=0");
  // It still answers a good one.
  searcher.Send(port_, Request(1, 0));
  // One answer after six bad datagrams shows that the responder kept running and left none of them
  // queued.
  EXPECT_EQ(searcher.Receive().size(), 1u);
  EXPECT_EQ(Ok("search"),
            (std::vector<std::string>{
                "00:1A:07:00:00:01 model=A code=0x0001 address=any reply=normal", "requests=1"}));
}

}  // namespace
}  // namespace vsp::devsim::testing
