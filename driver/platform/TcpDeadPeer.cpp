// Noticing a dead peer: TCP keep-alive and the user timeout on each connection's socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "driver/platform/TcpInternal.h"

namespace vsp::kernel::tcp {
namespace {

constexpr ULONG kMinDeadPeerMs = 1000;
constexpr ULONG kMaxDeadPeerMs = 20000;
constexpr int kProbes = 3;

void SetOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

void WatchPeer(int fd, ULONG deadPeerMs) {
  if (deadPeerMs == 0) {
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 0);
    return;
  }
  const ULONG limit = std::clamp(deadPeerMs, kMinDeadPeerMs, kMaxDeadPeerMs);
  // Unacknowledged bytes end the connection after `limit`; an idle one is probed after half of
  // it, and the user timeout ends it when the probes have gone unanswered for `limit` more.
  // Keep-alive times are whole seconds.
  const int idle = static_cast<int>(std::max<ULONG>(1, limit / 2000));
  const int interval = static_cast<int>(std::max<ULONG>(1, limit / (1000 * kProbes)));
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kProbes);
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limit));
}

}  // namespace vsp::kernel::tcp
