// Blocking send and receive on a connected endpoint.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "driver/platform/Internal.h"
#include "driver/platform/TcpInternal.h"
#include "driver/platform/ob.h"

namespace vsp::kernel::tcp {
namespace {

NTSTATUS StatusOfPeerClose(const Endpoint& endpoint) {
  return endpoint.peerFlags == TDI_DISCONNECT_ABORT ? STATUS_CONNECTION_RESET
                                                    : STATUS_GRACEFUL_DISCONNECT;
}

// The connection a call started on is still the endpoint's live connection.
bool StillConnected(const Endpoint& endpoint, ULONG connection) {
  return endpoint.state == State::Connected && endpoint.connection == connection;
}

// A send cut off after part of its buffer went out leaves the peer with half a message: the
// connection is reset, and the reset is reported like a peer's.
void ResetAfterCutSend(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, ULONG connection) {
  const bool reported = endpoint.indicated;
  EndConnection(endpoint, lock, State::Idle, true);
  if (!reported && endpoint.state == State::Idle && endpoint.connection == connection) {
    endpoint.indicated = false;
    PostResetIndication(endpoint);
  }
}

// Hands TCP what it takes now of the rest of `data` (from *sent on): STATUS_SUCCESS once all of it
// went or the socket's buffer is full (*sent tells which), STATUS_CONNECTION_RESET (noted on the
// endpoint) on a failure.
NTSTATUS SendWhatFits(Endpoint& endpoint, const UCHAR* data, ULONG length, ULONG* sent) {
  while (*sent < length) {
    const size_t chunk = std::min<size_t>(length - *sent, INT_MAX);
    const ssize_t written = send(endpoint.fd, data + *sent, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written > 0) {
      *sent += static_cast<ULONG>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      NotePeerClose(endpoint, TDI_DISCONNECT_ABORT);
      return STATUS_CONNECTION_RESET;
    }
    break;
  }
  return STATUS_SUCCESS;
}

// One receive of what has arrived, never waiting: STATUS_SUCCESS with *received the count (0:
// nothing has arrived), STATUS_GRACEFUL_DISCONNECT at the peer's close, STATUS_CONNECTION_RESET on
// a failure; a close or failure is noted on the endpoint. The end seen here counts at once (a
// connect may follow at once); the event thread still reports it to the disconnect handler.
NTSTATUS ReceiveWhatArrived(Endpoint& endpoint, UCHAR* buffer, ULONG length, ULONG* received) {
  for (;;) {
    const ssize_t count =
        recv(endpoint.fd, buffer, std::min<size_t>(length, INT_MAX), MSG_DONTWAIT);
    if (count > 0) {
      *received = static_cast<ULONG>(count);
      return STATUS_SUCCESS;
    }
    if (count == 0) {
      NotePeerClose(endpoint, TDI_DISCONNECT_RELEASE);
      return STATUS_GRACEFUL_DISCONNECT;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return STATUS_SUCCESS;
    NotePeerClose(endpoint, TDI_DISCONNECT_ABORT);
    return STATUS_CONNECTION_RESET;
  }
}

// Whether the endpoint takes a receive now (its lock held).
NTSTATUS ReceiveAllowed(const Endpoint& endpoint) {
  if (endpoint.state == State::Closed) return STATUS_INVALID_HANDLE;
  if (endpoint.receiveHandler != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (endpoint.state != State::Connected) return STATUS_INVALID_CONNECTION;
  return STATUS_SUCCESS;
}

NTSTATUS SendAll(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, const UCHAR* data,
                 ULONG length, bool limited, Clock::time_point deadline, ULONG* sent) {
  const ULONG connection = endpoint.connection;
  for (;;) {
    const NTSTATUS status = SendWhatFits(endpoint, data, length, sent);
    if (status != STATUS_SUCCESS || *sent == length) return status;
    // The socket's buffer is full: wait until it drains (the peer reads) or the call ends.
    endpoint.waitOut = true;
    if (!ApplyInterest(endpoint)) return STATUS_CANCELLED;
    auto wake = [&] {
      return !endpoint.waitOut || !StillConnected(endpoint, connection) || endpoint.peerClosed;
    };
    bool inTime = true;
    if (limited) {
      inTime = endpoint.changed.wait_until(lock, deadline, wake);
    } else {
      endpoint.changed.wait(lock, wake);
    }
    if (!StillConnected(endpoint, connection)) return STATUS_CANCELLED;
    if (endpoint.peerClosed) return StatusOfPeerClose(endpoint);
    if (!inTime) {
      endpoint.waitOut = false;
      if (*sent != 0) {
        ResetAfterCutSend(endpoint, lock, connection);
      } else {
        ApplyInterest(endpoint);
      }
      return STATUS_CANCELLED;
    }
  }
}

NTSTATUS Send(Endpoint& endpoint, const UCHAR* data, ULONG length, ULONG timeoutMs, ULONG* sent) {
  const bool limited = timeoutMs != 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.state == State::Closed) return STATUS_INVALID_HANDLE;
  // Sends take turns, so that two buffers never interleave on the connection.
  const ULONG connection = endpoint.connection;
  auto turn = [&] {
    return !endpoint.sending || !StillConnected(endpoint, connection) || endpoint.peerClosed;
  };
  if (endpoint.sending) {
    bool inTime = true;
    ++endpoint.turnWaiters;
    if (limited) {
      inTime = endpoint.changed.wait_until(lock, deadline, turn);
    } else {
      endpoint.changed.wait(lock, turn);
    }
    --endpoint.turnWaiters;
    // Ended while this send waited for its turn.
    if (!StillConnected(endpoint, connection) || !inTime) return STATUS_CANCELLED;
  }
  if (endpoint.state != State::Connected) return STATUS_INVALID_CONNECTION;
  if (endpoint.peerClosed) return StatusOfPeerClose(endpoint);
  if (length == 0) return STATUS_SUCCESS;
  endpoint.sending = true;
  NTSTATUS status = SendAll(endpoint, lock, data, length, limited, deadline, sent);
  endpoint.sending = false;
  // Waking everybody after every send would also wake a receive waiting on this endpoint, for
  // nothing, once per chunk sent.
  if (endpoint.turnWaiters > 0) endpoint.changed.notify_all();
  return status;
}

// Waits with the mutex released until the socket is readable (or closed or failed), the
// endpoint's wake eventfd is written or `deadline` passes; false on the deadline. The caller
// looks at the endpoint again either way.
bool PollSocket(Endpoint& endpoint, std::unique_lock<std::mutex>& lock,
                std::optional<Clock::time_point> deadline) {
  int timeoutMs = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return false;
    timeoutMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
  }
  pollfd fds[2] = {{endpoint.fd, POLLIN | POLLRDHUP, 0}, {endpoint.wakeFd, POLLIN, 0}};
  ++endpoint.pollers;
  lock.unlock();
  int ready = poll(fds, 2, timeoutMs);
  lock.lock();
  if (--endpoint.pollers == 0 && endpoint.pollersWoken) {
    eventfd_t count;
    eventfd_read(endpoint.wakeFd, &count);
    endpoint.pollersWoken = false;
    endpoint.changed.notify_all();
  }
  return ready != 0 || !deadline || Clock::now() < *deadline;
}

NTSTATUS TrySend(Endpoint& endpoint, const UCHAR* data, ULONG length, ULONG* sent) {
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.state == State::Closed) return STATUS_INVALID_HANDLE;
  if (endpoint.state != State::Connected) return STATUS_INVALID_CONNECTION;
  if (endpoint.peerClosed) return StatusOfPeerClose(endpoint);
  if (endpoint.sending) return STATUS_DEVICE_BUSY;
  return SendWhatFits(endpoint, data, length, sent);
}

NTSTATUS TryReceive(Endpoint& endpoint, UCHAR* buffer, ULONG length, ULONG* received) {
  std::unique_lock lock(endpoint.mutex);
  const NTSTATUS allowed = ReceiveAllowed(endpoint);
  if (allowed != STATUS_SUCCESS) return allowed;
  const NTSTATUS status = ReceiveWhatArrived(endpoint, buffer, length, received);
  // A reset another call saw first still counts as one.
  return status == STATUS_GRACEFUL_DISCONNECT ? StatusOfPeerClose(endpoint) : status;
}

// `deadline`: when to give up waiting for the first byte (none: wait until something happens).
// An `interruptible` receive ends with STATUS_CANCELLED when TcpInterruptReceive was called.
NTSTATUS Receive(Endpoint& endpoint, UCHAR* buffer, ULONG length, ULONG* received,
                 std::optional<Clock::time_point> deadline, bool interruptible = false) {
  std::unique_lock lock(endpoint.mutex);
  const NTSTATUS allowed = ReceiveAllowed(endpoint);
  if (allowed != STATUS_SUCCESS) return allowed;
  const ULONG connection = endpoint.connection;
  // An interruptible receive is made by a reader that has just taken all that had arrived: it
  // waits first instead of asking the socket for nothing (unless the peer has closed: what it
  // sent before is taken first).
  bool look = !interruptible || endpoint.peerClosed;
  for (;;) {
    if (interruptible && endpoint.receiveInterrupted) {
      endpoint.receiveInterrupted = false;
      return STATUS_CANCELLED;
    }
    if (look) {
      const NTSTATUS status = ReceiveWhatArrived(endpoint, buffer, length, received);
      if (status != STATUS_SUCCESS || *received != 0) return status;
    }
    look = true;
    // A closed or reset connection never leaves recv waiting; this is only a safeguard.
    if (endpoint.peerClosed) return StatusOfPeerClose(endpoint);
    if (endpoint.wakeFd < 0) endpoint.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (endpoint.wakeFd >= 0) {
      // The receiving thread waits on the socket itself: no hand-off through the event thread.
      if (!PollSocket(endpoint, lock, deadline)) return STATUS_IO_TIMEOUT;
      if (!StillConnected(endpoint, connection)) return STATUS_CANCELLED;
      if (endpoint.receiveHandler != nullptr) return STATUS_INVALID_DEVICE_STATE;
      continue;
    }
    // No eventfd to spare: the event thread wakes the receive.
    endpoint.waitIn = true;
    if (!ApplyInterest(endpoint)) return STATUS_CANCELLED;
    const auto woken = [&] {
      return !endpoint.waitIn || !StillConnected(endpoint, connection) ||
             endpoint.receiveHandler != nullptr || endpoint.peerClosed ||
             (interruptible && endpoint.receiveInterrupted);
    };
    if (!deadline) {
      endpoint.changed.wait(lock, woken);
    } else if (!endpoint.changed.wait_until(lock, *deadline, woken)) {
      endpoint.waitIn = false;
      ApplyInterest(endpoint);
      return STATUS_IO_TIMEOUT;
    }
    if (!StillConnected(endpoint, connection)) return STATUS_CANCELLED;
    if (endpoint.receiveHandler != nullptr) return STATUS_INVALID_DEVICE_STATE;
  }
}

NTSTATUS InterruptReceive(Endpoint& endpoint) {
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.state == State::Closed) return STATUS_INVALID_HANDLE;
  endpoint.receiveInterrupted = true;
  WakePollers(endpoint);
  endpoint.changed.notify_all();
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace vsp::kernel::tcp

NTSTATUS TcpSend(HANDLE endpoint, const void* data, ULONG length, ULONG timeoutMs,
                 PULONG bytesSent) {
  vsp::kernel::tcp::CheckCallerLevel("TcpSend");
  if (bytesSent != nullptr) *bytesSent = 0;
  if (bytesSent == nullptr || (data == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status =
      vsp::kernel::tcp::Send(*e, static_cast<const UCHAR*>(data), length, timeoutMs, bytesSent);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpTrySend(HANDLE endpoint, const void* data, ULONG length, PULONG bytesSent) {
  vsp::kernel::tcp::CheckCallerLevel("TcpTrySend");
  if (bytesSent != nullptr) *bytesSent = 0;
  if (bytesSent == nullptr || (data == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status =
      vsp::kernel::tcp::TrySend(*e, static_cast<const UCHAR*>(data), length, bytesSent);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpReceive(HANDLE endpoint, void* buffer, ULONG length, PULONG bytesReceived) {
  vsp::kernel::tcp::CheckCallerLevel("TcpReceive");
  if (bytesReceived != nullptr) *bytesReceived = 0;
  if (bytesReceived == nullptr || buffer == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = vsp::kernel::tcp::Receive(*e, static_cast<UCHAR*>(buffer), length,
                                              bytesReceived, std::nullopt);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpTryReceive(HANDLE endpoint, void* buffer, ULONG length, PULONG bytesReceived) {
  vsp::kernel::tcp::CheckCallerLevel("TcpTryReceive");
  if (bytesReceived != nullptr) *bytesReceived = 0;
  if (bytesReceived == nullptr || buffer == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status =
      vsp::kernel::tcp::TryReceive(*e, static_cast<UCHAR*>(buffer), length, bytesReceived);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpReceiveWithin(HANDLE endpoint, void* buffer, ULONG length, ULONG timeoutMs,
                          PULONG bytesReceived) {
  vsp::kernel::tcp::CheckCallerLevel("TcpReceiveWithin");
  if (bytesReceived != nullptr) *bytesReceived = 0;
  if (bytesReceived == nullptr || buffer == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto deadline = vsp::kernel::tcp::Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status =
      vsp::kernel::tcp::Receive(*e, static_cast<UCHAR*>(buffer), length, bytesReceived, deadline);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpReceiveInterruptible(HANDLE endpoint, void* buffer, ULONG length,
                                 PULONG bytesReceived) {
  vsp::kernel::tcp::CheckCallerLevel("TcpReceiveInterruptible");
  if (bytesReceived != nullptr) *bytesReceived = 0;
  if (bytesReceived == nullptr || buffer == nullptr || length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = vsp::kernel::tcp::Receive(*e, static_cast<UCHAR*>(buffer), length,
                                              bytesReceived, std::nullopt, true);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpInterruptReceive(HANDLE endpoint) {
  vsp::kernel::tcp::CheckCallerLevel("TcpInterruptReceive");
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  const NTSTATUS status = vsp::kernel::tcp::InterruptReceive(*e);
  ObDereferenceObject(e);
  return status;
}
