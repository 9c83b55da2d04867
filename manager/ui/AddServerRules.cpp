/*
 * Decides whether servers and port numbers entered in the dialogs are acceptable, and adds the
 * accepted ones to the working list. The adding functions make their checks before the first
 * change, so a refusal leaves the list as it was. A refusal carries the message to show, and an
 * empty one means success.
 */
#include "manager/ui/AddServerRules.h"

#include "manager/model/IpText.h"
#include "manager/model/StringTable.h"
#include "manager/ui/UiText.h"

namespace vsp::manager::ui {
namespace {

constexpr int32_t kMaxTcpPort = 65535;

// One mapped port is enough. Ports count from 1, and each number gives the data and command port
// to look up.
bool AnyPortMapped(const TDsList& list, const FoundServer& server) {
  for (int n = 1; n <= ServerPortCount(server); ++n) {
    if (list.FindServerPort(server.serverAddress, ListedDataPort(n), ListedCommandPort(n))) {
      return true;
    }
  }
  return false;
}

// A MAC of all zeros counts as unknown.
bool HasMac(const FoundServer& server) {
  for (const uint8_t b : server.mac) {
    if (b != 0) return true;
  }
  return false;
}

}  // namespace

bool CheckedWhenListed(const TDsList& list, const FoundServer& server) {
  return !AnyPortMapped(list, server);
}

// Compares each pair once and leaves out servers without a known MAC.
bool HasDuplicateAddress(const std::vector<FoundServer>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!HasMac(servers[i])) continue;
    for (size_t j = i + 1; j < servers.size(); ++j) {
      if (HasMac(servers[j]) && servers[j].serverAddress == servers[i].serverAddress) return true;
    }
  }
  return false;
}

// Two ticked servers with one address are refused first, since their ports would be the same
// entries.
Refusal AddListedServers(TDsList& list, const std::vector<FoundServer>& checked) {
  for (size_t i = 0; i < checked.size(); ++i) {
    for (size_t j = i + 1; j < checked.size(); ++j) {
      if (checked[j].serverAddress == checked[i].serverAddress)
        return LoadStr(kStrSameAddressSelected);
    }
  }
  if (checked.empty()) return LoadStr(kStrNoServerSelected);
  for (const FoundServer& server : checked) {
    if (AnyPortMapped(list, server)) return LoadStr(kStrAddressTakenAbort);
  }
  for (const FoundServer& server : checked) {
    for (int n = 1; n <= ServerPortCount(server); ++n) {
      list.AddServerPort(server.serverAddress, ListedDataPort(n), ListedCommandPort(n));
    }
  }
  return std::nullopt;
}

Refusal AddManualServer(TDsList& list, const ManualEntry& entry) {
  const std::optional<uint32_t> address = ParseDottedIp(entry.address);
  const uint32_t lastOctet = address ? (IpToHostOrder(*address) & 0xFF) : 0;
  if (!address || lastOctet == 0 || lastOctet == 255) return LoadStr(kStrInvalidIpAddress);

  const std::optional<int32_t> dataPort = ParseWholeNumber(entry.dataPort);
  if (!dataPort) return NotANumberMessage(entry.dataPort);
  const std::optional<int32_t> commandPort = ParseWholeNumber(entry.commandPort);
  if (!commandPort) return NotANumberMessage(entry.commandPort);
  const std::optional<int32_t> count = ParseWholeNumber(entry.portCount);
  if (!count) return NotANumberMessage(entry.portCount);
  // A count of zero or less is accepted and adds nothing.
  if (*count <= 0) return std::nullopt;

  // Port numbers are 16 bits: a larger one would be stored cut short, as another port.
  const int64_t lastOffset = *count - 1;
  // The highest port used counts: first port 65535 with two ports would reach 65536 and is
  // refused. The 64-bit offset keeps the sum from overflowing.
  if (*dataPort < 1 || *dataPort + lastOffset > kMaxTcpPort) return LoadStr(kStrInvalidDataPort);
  if (*commandPort < 1 || *commandPort + lastOffset > kMaxTcpPort)
    return LoadStr(kStrInvalidCommandPort);
  if (*count > list.MaxComCount()) return LoadStr(kStrComLimitAbort);

  if (list.FindServerPort(*address, static_cast<uint16_t>(*dataPort),
                          static_cast<uint16_t>(*commandPort))) {
    return LoadStr(kStrAddressTakenAbort);
  }
  // The range checks above ensure that these sums fit 16 bits.
  for (int32_t i = 0; i < *count; ++i) {
    list.AddServerPort(*address, static_cast<uint16_t>(*dataPort + i),
                       static_cast<uint16_t>(*commandPort + i));
  }
  return std::nullopt;
}

// Text that is not a number counts as changed. Comparing in 64 bits keeps -1 from equalling
// 4294967295.
bool SecurePortChanged(std::string_view text, uint32_t openedWith) {
  const std::optional<int32_t> number = ParseWholeNumber(text);
  return !number || static_cast<int64_t>(*number) != static_cast<int64_t>(openedWith);
}

// Sets either the refusal or the port, so callers must look at the refusal first.
SecurePortInput ParseSecurePort(std::string_view text) {
  SecurePortInput input;
  const std::optional<int32_t> number = ParseWholeNumber(text);
  if (!number) {
    input.refusal = NotANumberMessage(text);
  } else if (*number < 1 || *number > kMaxTcpPort) {
    input.refusal = LoadStr(kStrTcpPortRange);
  } else {
    input.port = static_cast<uint32_t>(*number);
  }
  return input;
}

}  // namespace vsp::manager::ui
