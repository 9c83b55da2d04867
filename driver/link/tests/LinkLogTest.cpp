// The operator's lines of a port's link: the words for each failed connect, the level prefix
// journald reads, and the rate limit per port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/link/LinkLog.h"
#include "driver/link/tests/LinkFixture.h"

namespace vsplink::testing {
namespace {

// What the calls of `body` write to the standard error.
std::string StderrOf(const std::function<void()>& body) {
  vsp::kernel::testing::TempDir dir;
  const std::string path = (std::filesystem::path(dir.path()) / "stderr").string();
  std::fflush(stderr);
  const int saved = dup(2);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, 2);
  close(file);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using LinkLogTest = LinkTest;

TEST_F(LinkLogTest, ConnectFailuresInWordsWithTheirLevel) {
  std::u16string name = u"COM5";
  std::copy(name.begin(), name.end(), port()->PortName);
  TA_IP_ADDRESS address;
  TdiBuildIpAddress(&address, htonl(0x0A000005), htons(950));
  const struct {
    NTSTATUS status;
    LinkLogLevel level;
    const char* line;
  } cases[] = {
      {STATUS_CONNECTION_REFUSED, kLinkWarning,
       "<4>vsplink: COM5: connection refused by 10.0.0.5:950\n"},
      {STATUS_IO_TIMEOUT, kLinkWarning,
       "<4>vsplink: COM5: no answer from 10.0.0.5:950 within 5000 ms\n"},
      {STATUS_HOST_UNREACHABLE, kLinkError, "<3>vsplink: COM5: host unreachable: 10.0.0.5:950\n"},
      {STATUS_NETWORK_UNREACHABLE, kLinkWarning,
       "<4>vsplink: COM5: network unreachable: 10.0.0.5:950\n"},
      {STATUS_UNSUCCESSFUL, kLinkWarning, "<4>vsplink: COM5: cannot connect to 10.0.0.5:950\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StderrOf([&] { LogConnectFailure(port(), address, c.status, 5000, c.level); }),
              c.line);
  }
}

TEST_F(LinkLogTest, LinesOfOnePortAreRateLimitedAndTheHeldBackOnesCounted) {
  std::u16string name = u"COM7";
  std::copy(name.begin(), name.end(), port()->PortName);
  const std::string burst = StderrOf([&] {
    for (ULONG i = 0; i < kLinkLogBurst + 5; ++i) LinkLog(port(), kLinkInfo, "line %u", i);
  });
  EXPECT_EQ(std::count(burst.begin(), burst.end(), '\n'), kLinkLogBurst);
  // Another port has its own allowance.
  auto other = std::make_unique<PortExtension>();
  std::copy(name.begin(), name.end(), other->PortName);
  EXPECT_EQ(StderrOf([&] { LinkLog(other.get(), kLinkInfo, "other"); }),
            "<6>vsplink: COM7: other\n");
  // The window has passed: the next line says how many were held back.
  port()->LogLimit.WindowStart -= static_cast<ULONGLONG>(kLinkLogWindowMs) * 10000;
  EXPECT_EQ(StderrOf([&] { LinkLog(port(), kLinkWarning, "again"); }),
            "<4>vsplink: COM7: again (5 earlier line(s) held back)\n");
}

}  // namespace
}  // namespace vsplink::testing
