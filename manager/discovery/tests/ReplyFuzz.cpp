// Fuzzes the reply check with arbitrary datagrams, and merges what it accepts into a list that
// must keep each server once.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "manager/discovery/SearchProtocol.h"

using namespace vsp::manager::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The seeds are replies to request 0x1234 heard on 10.0.0.1/24.
  const uint32_t interfaceAddress = htonl(0x0A000001);
  const uint32_t mask = htonl(0xFFFFFF00);
  std::vector<uint8_t> datagram(data, data + size);  // exactly `size` bytes, for the sanitizer
  const auto info = ParseSearchReply(datagram.data(), datagram.size(), 0x1234, interfaceAddress,
                                     htonl(0x0A000063));
  if (!info) return 0;
  if (size != kReplySize || info->valid != 1 || info->interfaceAddress != interfaceAddress) {
    std::abort();
  }
  std::vector<ombrix_info> found;
  ombrix_info other = *info;
  other.interfaceAddress = htonl(0x0A000101);
  MergeFound(found, other, mask);
  MergeFound(found, *info, mask);
  MergeFound(found, *info, mask);
  if (found.size() != 1 || found[0].interfaceAddress != interfaceAddress) std::abort();
  const DiscoveredDevice device = MakeDiscoveredDevice(found[0]);
  if (std::strlen(device.modelName) > kModelNameSize) std::abort();
  if (FormatMac(info->mac).size() != 17) std::abort();
  return 0;
}
