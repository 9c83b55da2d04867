// Arbitrary datagrams on the search port: parsed as requests, answered by every kind of server
// (each reply must be the size its fault says), and the same bytes as option texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/devsim/SearchResponder.h"

using namespace vsp::devsim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> datagram(data, data + size);  // exactly `size` bytes
  std::string error;
  const std::optional<SearchRequest> request =
      ParseSearchRequest(datagram.data(), datagram.size(), &error);
  if (request) {
    if (request->macs.size() > 32 || 6 + 6 * request->macs.size() != size) std::abort();
    for (const char* fault :
         {"normal", "short", "long", "wrong-id", "wrong-tag", "silent", "interface:10.0.0.9"}) {
      SearchServer server;
      server.model = std::string(40, 'M');
      if (!ParseSearchFault(fault, &server, &error)) std::abort();
      const std::vector<uint8_t> reply = MakeSearchReply(server, *request, 0x0A000001);
      const size_t expected = server.fault == SearchFault::Silent  ? 0
                              : server.fault == SearchFault::Short ? 63
                              : server.fault == SearchFault::Long  ? 65
                                                                   : 64;
      if (reply.size() != expected) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }
  const std::string text(data, data + size);
  if (const auto server = ParseSearchServer(text, &error)) {
    if (server->model.size() > 40) std::abort();
  }
  SearchServer server;
  ParseSearchFault(text, &server, &error);
  MacAddress mac;
  if (ParseMac(text, &mac) && MacText(mac).size() != 17) std::abort();
  return 0;
}
