// The search datagrams, the reply check, the merge of servers heard more than once, and the
// address texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "manager/discovery/SearchProtocol.h"

namespace vsp::manager::discovery {
namespace {

// The address comes back in network byte order, as inet_pton leaves it. A text that does not parse
// fails the test but does not end it, and the caller goes on with 0.
uint32_t Ip(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

// Sets the MAC, the two addresses and valid, and the tests that use it look at nothing else. The
// MACs differ in their last byte only, so macTail decides whether two entries are the same server.
ombrix_info Entry(uint8_t macTail, const char* server, const char* interfaceAddress) {
  ombrix_info info;
  const uint8_t mac[kMacSize] = {0x00, 0x1A, 0x07, 0x00, 0x00, macTail};
  std::memcpy(info.mac, mac, kMacSize);
  info.serverAddress = Ip(server);
  info.interfaceAddress = Ip(interfaceAddress);
  info.valid = 1;
  return info;
}

// A reply as a server sends it to interface 10.0.0.1 for request 0x1234.
std::vector<uint8_t> GoodReply() {
  std::vector<uint8_t> reply(kReplySize, 0);
  reply[0] = 0xC9;
  reply[1] = 0xAA;  // bytes 1..3 are not examined
  reply[3] = 0x55;
  // The identifier has its low byte first, 34 12 for 0x1234, while the four bytes from offset 6
  // have the high byte first and read 0x12345678.
  reply[4] = 0x34;
  reply[5] = 0x12;
  reply[6] = 0x12;
  reply[7] = 0x34;
  reply[8] = 0x56;
  reply[9] = 0x78;
  // Low byte first again: 01 24 is model code 0x2401, and 02 01 below is second code 0x0102.
  reply[10] = 0x01;
  reply[11] = 0x24;
  reply[12] = 0x02;
  reply[13] = 0x01;
  reply[14] = 10;
  reply[17] = 1;
  const uint8_t mac[] = {0x00, 0x1A, 0x07, 0xAB, 0xCD, 0xEF};
  std::memcpy(reply.data() + 18, mac, sizeof mac);
  // Copies 14 characters without a terminator; the zero fill behind them ends the name.
  std::memcpy(reply.data() + 24, "Ombrix VS-2401", 14);
  return reply;
}

// The length is 6 + 6 * min(found, 32): 31 servers give 192 bytes, 32 give 198, and 40 still give
// 198.
TEST(SearchRequestTest, CarriesTheIdentifierAndUpTo32Macs) {
  const struct {
    size_t found;
    size_t length;
  } cases[] = {{0, 6}, {1, 12}, {31, 192}, {32, 198}, {40, 198}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    std::vector<ombrix_info> found;
    for (size_t i = 0; i < c.found; ++i)
      found.push_back(Entry(static_cast<uint8_t>(i), "1.1.1.1", "1.1.1.2"));
    const std::vector<uint8_t> request = BuildSearchRequest(0x5A01, found);
    ASSERT_EQ(request.size(), c.length);
    EXPECT_EQ(request[0], 0x48);
    EXPECT_EQ(request[1], 0x00);
    EXPECT_EQ((request[2] << 8) | request[3], static_cast<int>(c.length));  // big-endian
    EXPECT_EQ(request[4], 0x01);  // the identifier little-endian
    EXPECT_EQ(request[5], 0x5A);
    // Bounded by the request and not by the list, so with 40 servers this compares the first 32,
    // in list order.
    for (size_t i = 0; 6 + 6 * i < request.size(); ++i) {
      EXPECT_EQ(std::memcmp(request.data() + 6 + 6 * i, found[i].mac, kMacSize), 0) << i;
    }
  }
}

TEST(SearchReplyTest, OnlyExactRepliesToThisRequestOnThisInterfaceAreAccepted) {
  const uint32_t interfaceAddress = Ip("10.0.0.1");
  const std::optional<ombrix_info> accepted =
      ParseSearchReply(GoodReply().data(), kReplySize, 0x1234, interfaceAddress, Ip("10.0.0.77"));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->modelCode, 0x2401);
  EXPECT_EQ(accepted->secondCode, 0x0102);
  EXPECT_EQ(accepted->valid, 1u);
  EXPECT_EQ(accepted->replyValue, 0x12345678u);
  EXPECT_EQ(accepted->interfaceAddress, interfaceAddress);
  // The reply holds no such address: it is the last argument, the address the datagram came from.
  EXPECT_EQ(accepted->serverAddress, Ip("10.0.0.77"));
  EXPECT_EQ(FormatMac(accepted->mac), "00:1A:07:AB:CD:EF");
  EXPECT_EQ(ModelNameText(accepted->modelName), "Ombrix VS-2401");

  const struct {
    const char* name;
    size_t size;
    size_t offset;  // byte to change, or kReplySize for none
    uint8_t value;
  } dropped[] = {
      {"63 bytes", 63, kReplySize, 0},       {"65 bytes", 65, kReplySize, 0},
      {"empty", 0, kReplySize, 0},           {"not the reply tag", 64, 0, 0x48},
      {"identifier, low byte", 64, 4, 0x35}, {"identifier, high byte", 64, 5, 0x92},
      {"another interface", 64, 17, 2},      {"another network", 64, 14, 192},
  };
  // The changed bytes are near misses: 0x35 and 0x92 each differ from the right identifier byte in
  // a single bit, and 0x48 is the first byte of a request.
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> reply = GoodReply();
    // Only ever grows the buffer. For 63 and 0 bytes the full good reply stays in memory and just
    // the size passed on is smaller, so the size alone must cause the refusal.
    reply.resize(c.size > reply.size() ? c.size : reply.size(), 0);
    if (c.offset < kReplySize) reply[c.offset] = c.value;
    EXPECT_FALSE(ParseSearchReply(reply.data(), c.size, 0x1234, interfaceAddress, Ip("10.0.0.77")));
  }
  // The same reply is another request's.
  EXPECT_FALSE(ParseSearchReply(GoodReply().data(), kReplySize, 0x1235, interfaceAddress, 1));
}

TEST(SearchReplyTest, AModelNameFillingAllFortyBytesStaysText) {
  std::vector<uint8_t> reply = GoodReply();
  // Overwrites bytes 24 to 63, the end of the reply, so no zero is left to stop a reader of the
  // name.
  std::memset(reply.data() + 24, 'M', kModelNameSize);
  const auto accepted = ParseSearchReply(reply.data(), kReplySize, 0x1234, Ip("10.0.0.1"), 1);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(ModelNameText(accepted->modelName), std::string(40, 'M'));
  const DiscoveredDevice device = MakeDiscoveredDevice(*accepted);
  EXPECT_EQ(std::strlen(device.modelName), 40u);  // the terminator ends it
  // The low half of the reply value 0x12345678.
  EXPECT_EQ(device.replyValueLow, 0x5678);
  EXPECT_EQ(device.modelCode, 0x2401);
  EXPECT_EQ(device.secondCode, 0x0102);
}

TEST(MergeFoundTest, AServerIsListedOnceWithAnInterfaceOfItsOwnNetwork) {
  const uint32_t mask = Ip("255.255.255.0");
  const struct {
    const char* name;
    const char* listedInterface;  // nullptr: not listed yet
    const char* server;
    const char* newInterface;
    bool appended;
    const char* interfaceAfter;
  } cases[] = {
      {"new server", nullptr, "10.0.1.9", "10.0.2.1", true, "10.0.2.1"},
      {"heard on its own network first", "10.0.1.1", "10.0.1.9", "10.0.2.1", false, "10.0.1.1"},
      {"heard on its own network second", "10.0.2.1", "10.0.1.9", "10.0.1.1", false, "10.0.1.1"},
      {"neither network holds it", "10.0.2.1", "10.0.5.9", "10.0.3.1", false, "10.0.2.1"},
      {"the same interface again", "10.0.1.1", "10.0.1.9", "10.0.1.1", false, "10.0.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unrelated server comes first, to show that a merge finds its entry by more than position
    // and leaves the others alone.
    std::vector<ombrix_info> found = {Entry(0x01, "10.0.7.7", "10.0.7.1")};
    if (c.listedInterface != nullptr) found.push_back(Entry(0x42, c.server, c.listedInterface));
    const size_t before = found.size();
    EXPECT_EQ(MergeFound(found, Entry(0x42, c.server, c.newInterface), mask), c.appended);
    ASSERT_EQ(found.size(), c.appended ? before + 1 : before);
    // The server under test is last in either case, whether it was listed above or appended by the
    // merge.
    EXPECT_EQ(found.back().interfaceAddress, Ip(c.interfaceAfter));
    EXPECT_EQ(found.back().serverAddress, Ip(c.server));
    EXPECT_EQ(found.front().interfaceAddress, Ip("10.0.7.1"));  // other servers untouched
  }
}

TEST(AddressTextTest, IpAndMacTexts) {
  const struct {
    const char* address;
    bool allOnesEmpty;
    const char* text;
  } cases[] = {
      {"192.168.1.5", false, "192.168.1.5"}, {"0.0.0.0", false, ""},
      {"255.255.255.255", true, ""},         {"255.255.255.255", false, "255.255.255.255"},
      {"10.0.0.255", true, "10.0.0.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIp(Ip(c.address), c.allOnesEmpty), c.text) << c.address;
  }
  // The bytes show that letters come out in upper case and that small values keep their leading
  // zero.
  const uint8_t mac[kMacSize] = {0x00, 0x0a, 0xff, 0x10, 0x01, 0xb0};
  EXPECT_EQ(FormatMac(mac), "00:0A:FF:10:01:B0");
}

}  // namespace
}  // namespace vsp::manager::discovery
