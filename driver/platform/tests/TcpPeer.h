// Helpers for tests of the TCP provider: listeners and peers of the test's own on 127.0.0.1 (never
// any other address), and a fixture that opens endpoints on a started kernel.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/testing.h"
#include "tests/support/Eventually.h"

namespace vsp::kernel::testing {

using namespace std::chrono_literals;
using TestClock = std::chrono::steady_clock;

// Every wait of these tests is bounded generously: a slow machine must not fail them.
inline constexpr std::chrono::milliseconds kPatience = 20s;

inline ULONG Loopback() {
  return htonl(INADDR_LOOPBACK);
}

inline TA_IP_ADDRESS LoopbackAddress(USHORT port) {
  TA_IP_ADDRESS address;
  TdiBuildIpAddress(&address, Loopback(), htons(port));
  return address;
}

// Polls `condition` until it holds or `limit` passes; true when it holds.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = kPatience) {
  return vsp::testing::Eventually(condition, limit, 2ms);
}

inline long ElapsedMs(TestClock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TestClock::now() - since).count());
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Bytes that have arrived at socket `fd` and are not read yet.
inline int Unread(int fd) {
  int count = -1;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Bytes socket `fd` has sent that its peer has not acknowledged yet (0: all arrived).
inline int Unacknowledged(int fd) {
  int count = -1;
  return ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

// Another call's send is under way on `endpoint`: a send that never waits is refused, and sends
// nothing.
inline bool SendUnderWay(HANDLE endpoint) {
  ULONG sent = 0;
  return TcpTrySend(endpoint, nullptr, 0, &sent) == STATUS_DEVICE_BUSY;
}

inline USHORT LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on a port of the system's choice; listening when `backlog` >= 0.
// With backlog -1 the port is held but nothing listens: connects to it are refused.
inline Fd BoundSocket(int backlog) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = Loopback();
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return Fd();
  if (backlog >= 0 && listen(fd.get(), backlog) != 0) return Fd();
  return fd;
}

// Accepts one connection, waiting at most kPatience.
inline Fd Accept(int listener) {
  pollfd entry{listener, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(kPatience.count())) != 1) {
    return Fd();
  }
  Fd peer(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  int one = 1;
  setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return peer;
}

// A plain blocking client connection to a port on 127.0.0.1.
inline Fd ConnectTo(USHORT port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = Loopback();
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return Fd();
  return fd;
}

inline bool SendAllTo(int fd, const void* data, size_t length) {
  auto* bytes = static_cast<const UCHAR*>(data);
  while (length > 0) {
    ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Makes the peer's close a reset instead of an orderly close.
inline void ResetOnClose(int fd) {
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

// What a peer reads until the connection ends: the bytes, and how it ended (0: orderly close,
// otherwise the errno; ETIMEDOUT when it had not ended within kPatience).
struct PeerRead {
  std::vector<UCHAR> bytes;
  int end = ETIMEDOUT;
};
inline PeerRead ReadToEnd(int fd) {
  PeerRead result;
  auto deadline = TestClock::now() + kPatience;
  UCHAR buffer[16384];
  while (TestClock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    if (count > 0) {
      result.bytes.insert(result.bytes.end(), buffer, buffer + count);
      continue;
    }
    result.end = count == 0 ? 0 : errno;
    return result;
  }
  return result;
}

// Threads of this process (the provider must not add one per connection).
inline int ProcessThreadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Fixture: a started kernel, the provider's device and endpoints that are closed at the end.
class TcpTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    device_ = IoGetDeviceByName(TCP_DEVICE_NAME);
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    for (HANDLE endpoint : endpoints_) TcpCloseEndpoint(endpoint);
    EXPECT_EQ(TcpOpenSocketCount(), 0u);
    EXPECT_EQ(TcpEndpointCount(), 0u);
    EXPECT_EQ(PoolOutstanding(POOL_TAG_TCP_ENDPOINT), 0u);
    if (device_ != nullptr) ObDereferenceObject(device_);
    KernelTest::TearDown();
  }

  // A created and associated endpoint (closed by the fixture unless the test closes it).
  HANDLE OpenEndpoint() {
    HANDLE endpoint = nullptr;
    EXPECT_EQ(TcpCreateEndpoint(device_, &endpoint), STATUS_SUCCESS);
    EXPECT_EQ(TcpAssociateEndpoint(endpoint), STATUS_SUCCESS);
    endpoints_.push_back(endpoint);
    return endpoint;
  }
  // Closes an endpoint the fixture opened.
  NTSTATUS CloseEndpoint(HANDLE endpoint) {
    std::erase(endpoints_, endpoint);
    return TcpCloseEndpoint(endpoint);
  }

  NTSTATUS Connect(HANDLE endpoint, int listener, ULONG timeoutMs = 5000) {
    TA_IP_ADDRESS address = LoopbackAddress(LocalPort(listener));
    return TcpConnect(endpoint, &address, timeoutMs);
  }
  // Connects the endpoint to `listener` and returns the accepted peer.
  Fd ConnectPeer(HANDLE endpoint, int listener) {
    EXPECT_EQ(Connect(endpoint, listener), STATUS_SUCCESS);
    return Accept(listener);
  }

  PDEVICE_OBJECT device_ = nullptr;

 private:
  std::vector<HANDLE> endpoints_;
};

}  // namespace vsp::kernel::testing
