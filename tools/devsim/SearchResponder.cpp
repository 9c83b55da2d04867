/*
 * Answers UDP search requests on behalf of a list of simulated servers. OnReadable() drains the
 * socket, ParseSearchRequest() checks each datagram, and Answer() sends one reply for each server
 * the request does not list already, unless its fault is silence. MakeSearchReply() builds the
 * bytes and applies the fault chosen for that server. The text functions turn server descriptions
 * and fault names into the entries used here, and back into text for logs and listings. Addresses
 * are held in host byte order and converted at the socket calls.
 */
#include "tools/devsim/SearchResponder.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "tools/devsim/CommandProtocol.h"
#include "tools/devsim/Listener.h"

namespace vsp::devsim {

namespace {

constexpr uint8_t kRequestTag = 0x48;
constexpr uint8_t kReplyTag = 0xC9;
// One tag byte, one zero byte, two length bytes and two id bytes; the MAC list follows.
constexpr size_t kRequestHeaderSize = 6;
// The largest valid request is therefore 6 + 32 * 6 = 198 bytes.
constexpr size_t kMaxListedMacs = 32;

// Reads a decimal number or a hexadecimal one after 0x: "31" and "0x1F" both give 31. On failure
// *code keeps its value.
bool ParseCode(const std::string& text, uint16_t* code) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  int base = 10;
  // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and is
  // refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  uint32_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, base);
  // The value is parsed in 32 bits, so 65536 is seen as too large instead of wrapping to 0.
  // Requiring stop to reach the end refuses trailing characters.
  if (begin == end || error != std::errc() || stop != end || value > 0xFFFF) return false;
  *code = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// Expects six pairs of hex digits with five separators, 17 characters in all. Pair 2, for example,
// starts at index 6 and its separator is at 5. Each separator is checked by itself, so colons and
// dashes may be mixed. On failure *mac may already hold the leading bytes.
bool ParseMac(const std::string& text, MacAddress* mac) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':' && text[at - 1] != '-') return false;
    uint8_t value = 0;
    const auto [stop, error] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // The range given to from_chars is two characters long, so a single digit followed by
    // something else stops early and is refused.
    if (error != std::errc() || stop != text.data() + at + 2) return false;
    (*mac)[i] = value;
  }
  return true;
}

std::string MacText(const MacAddress& mac) {
  // 17 characters and the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::optional<SearchServer> ParseSearchServer(const std::string& text, std::string* error) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last field comma is npos, which makes the count huge; substr() cuts it at the end of
    // the text.
    fields.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A comma always separates fields, so a model name cannot contain one. An empty model name is
  // accepted.
  if (fields.size() < 3 || fields.size() > 4) {
    *error = "not MODEL,CODE,MAC[,IP]: " + text;
    return std::nullopt;
  }
  SearchServer server;
  server.model = fields[0];
  if (server.model.size() > kSearchModelSize) {
    *error = "model name longer than 40 bytes: " + fields[0];
    return std::nullopt;
  }
  if (!ParseCode(fields[1], &server.modelCode)) {
    *error = "not a model code (0..65535): " + fields[1];
    return std::nullopt;
  }
  if (!ParseMac(fields[2], &server.mac)) {
    *error = "not a MAC address (00:11:22:33:44:55): " + fields[2];
    return std::nullopt;
  }
  // Without a fourth field the address stays unset, and Answer() replies from the address the
  // request arrived on.
  if (fields.size() == 4) {
    uint32_t address = 0;
    if (!ParseIpv4(fields[3], &address)) {
      *error = "not an IPv4 address: " + fields[3];
      return std::nullopt;
    }
    server.address = address;
  }
  return server;
}

// Changes the server only on success. "normal" sets the fault back to None, so it also ends an
// earlier fault.
bool ParseSearchFault(const std::string& text, SearchServer* server, std::string* error) {
  static const struct {
    const char* name;
    SearchFault fault;
  } kFaults[] = {{"normal", SearchFault::None},        {"short", SearchFault::Short},
                 {"long", SearchFault::Long},          {"wrong-id", SearchFault::WrongId},
                 {"wrong-tag", SearchFault::WrongTag}, {"silent", SearchFault::Silent}};
  for (const auto& entry : kFaults) {
    if (text == entry.name) {
      server->fault = entry.fault;
      return true;
    }
  }
  const std::string prefix = "interface:";
  uint32_t address = 0;
  // rfind() with position 0 matches only at the start of the text. A bad address after the prefix
  // ends in the same error as an unknown name.
  if (text.rfind(prefix, 0) == 0 && ParseIpv4(text.substr(prefix.size()), &address)) {
    server->fault = SearchFault::Interface;
    server->faultInterface = address;
    return true;
  }
  *error = "unknown reply fault '" + text +
           "' (normal, short, long, wrong-id, wrong-tag, silent or interface:ADDR)";
  return false;
}

// Gives the same words that ParseSearchFault() accepts, so the two must be changed together.
std::string SearchFaultText(const SearchServer& server) {
  switch (server.fault) {
    case SearchFault::None:
      return "normal";
    case SearchFault::Short:
      return "short";
    case SearchFault::Long:
      return "long";
    case SearchFault::WrongId:
      return "wrong-id";
    case SearchFault::WrongTag:
      return "wrong-tag";
    case SearchFault::Interface:
      return "interface:" + FormatIpv4(server.faultInterface);
    case SearchFault::Silent:
      return "silent";
  }
  return "?";
}

std::optional<SearchRequest> ParseSearchRequest(const uint8_t* data, size_t size,
                                                std::string* error) {
  // Comes first because the checks below read the header bytes.
  if (size < kRequestHeaderSize) {
    *error = std::to_string(size) + " bytes, shorter than a request";
    return std::nullopt;
  }
  if (data[0] != kRequestTag || data[1] != 0x00) {
    *error = "not a search request (" + HexBytes(data, 2) + ")";
    return std::nullopt;
  }
  // The length is sent high byte first and counts the whole datagram, header included: a request
  // listing one MAC has 00 0C, which is 12.
  const size_t length = (size_t{data[2]} << 8) | data[3];
  if (length != size) {
    *error = "length field " + std::to_string(length) + " in a datagram of " +
             std::to_string(size) + " bytes";
    return std::nullopt;
  }
  const size_t listed = (size - kRequestHeaderSize) / 6;
  // The division rounds down, so the remainder is checked too: 13 bytes leave 7 after the header,
  // which is one address and a stray byte.
  if ((size - kRequestHeaderSize) % 6 != 0 || listed > kMaxListedMacs) {
    *error = "a list of " + std::to_string(size - kRequestHeaderSize) +
             " bytes is not 0 to 32 MAC addresses";
    return std::nullopt;
  }
  SearchRequest request;
  request.id[0] = data[4];
  request.id[1] = data[5];
  for (size_t i = 0; i < listed; ++i) {
    MacAddress mac;
    std::memcpy(mac.data(), data + kRequestHeaderSize + 6 * i, 6);
    request.macs.push_back(mac);
  }
  return request;
}

// An empty result means that nothing is to be sent. The requester's address is expected in host
// byte order.
std::vector<uint8_t> MakeSearchReply(const SearchServer& server, const SearchRequest& request,
                                     uint32_t requester) {
  if (server.fault == SearchFault::Silent) return {};
  // Starts with zeros, so the bytes not set below, such as 1 to 3 and the rest of a short model
  // name, go out as zero.
  std::vector<uint8_t> reply(kSearchReplySize, 0);
  reply[0] = server.fault == SearchFault::WrongTag ? kReplyTag ^ 0x01 : kReplyTag;
  reply[4] = request.id[0];
  reply[5] = request.id[1];
  if (server.fault == SearchFault::WrongId) {
    // XOR with a non-zero value guarantees that both id bytes differ from the requested ones,
    // whatever they were.
    reply[4] ^= 0xFF;
    reply[5] ^= 0x7F;
  }
  for (int i = 0; i < 4; ++i)
    reply[6 + i] = static_cast<uint8_t>(kSearchReplyValue >> (24 - 8 * i));
  // The two codes go out low byte first, unlike the four-byte values around them, which go high
  // byte first: 0x1234 becomes 34 12.
  reply[10] = static_cast<uint8_t>(server.modelCode & 0xFF);
  reply[11] = static_cast<uint8_t>(server.modelCode >> 8);
  reply[12] = static_cast<uint8_t>(kSearchSecondCode & 0xFF);
  reply[13] = static_cast<uint8_t>(kSearchSecondCode >> 8);
  // A normal reply repeats the requester's own address here; the interface fault puts the
  // configured one in its place.
  const uint32_t named = server.fault == SearchFault::Interface ? server.faultInterface : requester;
  for (int i = 0; i < 4; ++i) reply[14 + i] = static_cast<uint8_t>(named >> (24 - 8 * i));
  std::memcpy(reply.data() + 18, server.mac.data(), 6);
  // The limit keeps the copy inside its field even for a server that did not come through
  // ParseSearchServer().
  std::memcpy(reply.data() + 24, server.model.data(),
              server.model.size() < kSearchModelSize ? server.model.size() : kSearchModelSize);
  // The size faults come last, so the reply is one byte off in length but otherwise filled in as
  // usual.
  if (server.fault == SearchFault::Short) reply.pop_back();
  if (server.fault == SearchFault::Long) reply.push_back(0);
  return reply;
}

SearchResponder::SearchResponder(EventLoop& loop, FrameLog& log, uint16_t port,
                                 std::vector<SearchServer> servers)
    : log_(log), port_(port), servers_(std::move(servers)), socket_(loop) {}

bool SearchResponder::Open(std::string* error) {
  // Tells which local address each request came in on (the default source of the replies).
  auto wantArrivalAddress = [](int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  };
  bool bindFailed = false;
  uint16_t port = port_;
  const int fd = BindSocket(SOCK_DGRAM, INADDR_ANY, &port, wantArrivalAddress, &bindFailed);
  if (fd < 0) {
    *error = bindFailed ? "search responder: cannot bind UDP port " + std::to_string(port_) + ": " +
                              std::strerror(errno)
                        : std::string("search responder: socket: ") + std::strerror(errno);
    return false;
  }
  // Keeps the port number BindSocket() left in its argument; the error text above names the
  // requested one.
  port_ = port;
  if (socket_.Watch(fd, [this] { OnReadable(); })) return true;
  *error = "search responder: cannot watch the socket";
  return false;
}

std::vector<std::string> SearchResponder::Describe() const {
  std::vector<std::string> lines;
  for (const SearchServer& server : servers_) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%04X", server.modelCode);
    lines.push_back(MacText(server.mac) + " model=" + server.model + " code=" + code +
                    " address=" + (server.address ? FormatIpv4(*server.address) : "any") +
                    " reply=" + SearchFaultText(server));
  }
  // Counts well-formed requests only, including those that no server answered.
  lines.push_back("requests=" + std::to_string(requests_));
  return lines;
}

void SearchResponder::OnReadable() {
  // A bounded batch per round, like the TCP listeners.
  for (int i = 0; i < 64; ++i) {
    uint8_t datagram[2048];
    sockaddr_in from{};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec part{datagram, sizeof datagram};
    // Built anew in each round, because recvmsg() overwrites the name and control lengths with
    // what it received.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // With MSG_TRUNC the result is the real length of the datagram, even when it was cut to fit
    // the buffer.
    const ssize_t got = ::recvmsg(socket_.fd(), &message, MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: all taken
    }
    in_addr local{};
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
      if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(item), sizeof info);
        // For a broadcast request the header's destination is the broadcast address, which cannot
        // be a source. ipi_spec_dst is the local address instead.
        local = info.ipi_spec_dst;
      }
    }
    const std::string peer =
        FormatIpv4(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(ntohs(from.sin_port));
    const size_t size = static_cast<size_t>(got);
    std::string error;
    // A size above 2048 means a cut datagram; it must not reach the parser, which would trust a
    // size larger than the buffer.
    const std::optional<SearchRequest> request =
        size <= sizeof datagram ? ParseSearchRequest(datagram, size, &error) : std::nullopt;
    if (!request) {
      // The parser sets a text for each refusal, so an empty one means the datagram was too long
      // to be parsed.
      if (error.empty()) error = std::to_string(size) + " bytes, longer than a request";
      log_.ServiceEvent("search", "malformed request from " + peer + ": " + error);
      continue;
    }
    ++requests_;
    std::string listed;
    for (const MacAddress& mac : request->macs) listed += " " + MacText(mac);
    log_.ServiceEvent("search", "request from " + peer + " to " + FormatIpv4(ntohl(local.s_addr)) +
                                    ", " + std::to_string(size) + " bytes, id " +
                                    HexBytes(request->id, 2) + ", " +
                                    std::to_string(request->macs.size()) + " listed" +
                                    (listed.empty() ? "" : ":" + listed));
    Answer(*request, from, local);
  }
}

void SearchResponder::Answer(const SearchRequest& request, const sockaddr_in& from,
                             in_addr localAddress) {
  for (const SearchServer& server : servers_) {
    bool listed = false;
    for (const MacAddress& mac : request.macs) listed = listed || mac == server.mac;
    // A listed MAC keeps that server quiet, so a requester can repeat its search with the servers
    // it knows and hear only from the others.
    if (listed) continue;
    const std::vector<uint8_t> reply =
        MakeSearchReply(server, request, ntohl(from.sin_addr.s_addr));
    if (reply.empty()) continue;
    in_addr source = localAddress;
    // The configured address takes precedence over the one the request arrived on.
    if (server.address) source.s_addr = htonl(*server.address);

    // The reply leaves from the server's address (IP_PKTINFO), whatever the route would pick.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // The message structures have no const pointers, but sendmsg() only reads through them.
    iovec part{const_cast<uint8_t*>(reply.data()), reply.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&from);
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = IPPROTO_IP;
    item->cmsg_type = IP_PKTINFO;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes in the buffer size.
    item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // Only the source address is set; the zero interface index leaves the interface to routing.
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
    const std::string what = MacText(server.mac) + " " + server.model;
    // Fails, for instance, when the configured address does not belong to this host. The failure
    // is logged and the next server still gets its turn.
    if (::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL) < 0) {
      log_.ServiceEvent("search", "cannot answer as " + what + " from " +
                                      FormatIpv4(ntohl(source.s_addr)) + ": " +
                                      std::strerror(errno));
      continue;
    }
    log_.ServiceEvent(
        "search",
        what + " answered from " + FormatIpv4(ntohl(source.s_addr)) +
            (server.fault == SearchFault::None ? "" : " (" + SearchFaultText(server) + ")"));
  }
}

}  // namespace vsp::devsim
