// The video servers' side of the manager's UDP search. On its port (4000, every local address)
// it takes search requests and answers each with one 64-byte reply per simulated server, sent
// to the requester from the server's own address:
//
//   C9 00 00 00  ID ID  12 34 56 78  CODE(le)  02 01  REQUESTER(4)  MAC(6)  MODEL(40, zero-padded)
//
// REQUESTER is the request's source address; the identifier is echoed. A server whose MAC the
// request lists stays silent: the searcher has it already. A fault per server turns its reply
// into one the searcher must drop (or into none).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/EventLoop.h"
#include "tools/devsim/FrameLog.h"
#include "tools/devsim/Listener.h"

namespace vsp::devsim {

using MacAddress = std::array<uint8_t, 6>;

inline constexpr uint16_t kDefaultSearchPort = 4000;
inline constexpr size_t kSearchReplySize = 64;
inline constexpr size_t kSearchModelSize = 40;
inline constexpr uint32_t kSearchReplyValue = 0x12345678;  // bytes 6..9, carried by the searcher
inline constexpr uint16_t kSearchSecondCode = 0x0102;      // bytes 12..13, likewise

enum class SearchFault {
  None,
  Short,      // 63 bytes
  Long,       // 65 bytes
  WrongId,    // another request identifier
  WrongTag,   // byte 0 is not C9
  Interface,  // bytes 14..17 name `faultInterface` instead of the requester
  Silent,     // no reply at all
};

struct SearchServer {
  std::string model;  // at most 40 bytes
  uint16_t modelCode = 0;
  MacAddress mac{};
  // Source address of the replies (first octet most significant); it must be an address of
  // this machine. Unset: the address the request came in on.
  std::optional<uint32_t> address;
  SearchFault fault = SearchFault::None;
  uint32_t faultInterface = 0;
};

// "MODEL,CODE,MAC[,IP]": CODE 0..65535 (decimal or 0x…), MAC as 00:11:22:33:44:55.
std::optional<SearchServer> ParseSearchServer(const std::string& text, std::string* error);
// "normal", "short", "long", "wrong-id", "wrong-tag", "silent" or "interface:ADDR".
bool ParseSearchFault(const std::string& text, SearchServer* server, std::string* error);
std::string SearchFaultText(const SearchServer& server);
bool ParseMac(const std::string& text, MacAddress* mac);
std::string MacText(const MacAddress& mac);

struct SearchRequest {
  uint8_t id[2] = {};
  std::vector<MacAddress> macs;  // servers the searcher has found already
};

// A well-formed request: tag 48 00, the length field equal to the datagram's length, and
// whole MAC addresses after the 6-byte header, at most 32. nullopt with the reason otherwise.
std::optional<SearchRequest> ParseSearchRequest(const uint8_t* data, size_t size,
                                                std::string* error);

// The reply of `server` to `request` from `requester` (first octet most significant), with the
// server's fault applied; empty for a silent server.
std::vector<uint8_t> MakeSearchReply(const SearchServer& server, const SearchRequest& request,
                                     uint32_t requester);

class SearchResponder {
 public:
  SearchResponder(EventLoop& loop, FrameLog& log, uint16_t port, std::vector<SearchServer> servers);
  SearchResponder(const SearchResponder&) = delete;
  SearchResponder& operator=(const SearchResponder&) = delete;

  // Binds the port on every local address. Port 0 takes any free port.
  bool Open(std::string* error);
  uint16_t Port() const { return port_; }
  uint64_t RequestCount() const { return requests_; }
  // One line per server ("MAC model=… code=… address=… reply=…") and "requests=N".
  std::vector<std::string> Describe() const;

 private:
  void OnReadable();
  void Answer(const SearchRequest& request, const sockaddr_in& from, in_addr localAddress);

  FrameLog& log_;
  uint16_t port_;
  std::vector<SearchServer> servers_;
  WatchedSocket socket_;
  uint64_t requests_ = 0;
};

}  // namespace vsp::devsim
