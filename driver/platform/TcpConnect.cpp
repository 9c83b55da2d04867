// Connecting an endpoint within a time limit, and disconnecting it by reset or in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "driver/platform/Internal.h"
#include "driver/platform/TcpInternal.h"
#include "driver/platform/ob.h"

namespace vsp::kernel::tcp {
namespace {

// Turns errno from connect into a status. ETIMEDOUT gives the same STATUS_IO_TIMEOUT that Connect
// returns when its own limit runs out, so callers cannot tell the two apart.
NTSTATUS StatusFromConnectError(int error) {
  switch (error) {
    case ECONNREFUSED:
      return STATUS_CONNECTION_REFUSED;
    case ENETUNREACH:
    case ENETDOWN:
      return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return STATUS_HOST_UNREACHABLE;
    case ETIMEDOUT:
      return STATUS_IO_TIMEOUT;
    case ECONNRESET:
      return STATUS_CONNECTION_RESET;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EADDRNOTAVAIL:  // no local port left
    case ENOBUFS:
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Only one well-formed IPv4 address with a real address and port is connected to: the system
// would take 0.0.0.0 for this host.
bool ToSockaddr(const TA_IP_ADDRESS* transportAddress, sockaddr_in* address) {
  if (transportAddress == nullptr) return false;
  TA_IP_ADDRESS copy;
  // Working on a local copy means the values checked are the values used, even if the caller's
  // memory changes meanwhile.
  RtlCopyMemory(&copy, transportAddress, sizeof(copy));
  if (copy.TAAddressCount != 1 || copy.AddressLength != TDI_ADDRESS_LENGTH_IP ||
      copy.AddressType != TDI_ADDRESS_TYPE_IP || copy.Address == 0 || copy.Port == 0) {
    return false;
  }
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  // Port and address are taken over without a byte swap, so the caller must supply them in network
  // order, as sockaddr_in requires.
  address->sin_port = copy.Port;
  address->sin_addr.s_addr = copy.Address;
  return true;
}

// Ends a failed connect: the endpoint is left without a connection, ready for the next one.
NTSTATUS FailConnect(Endpoint& endpoint, NTSTATUS status) {
  // The caller must hold endpoint.mutex. State and flags are settled before the notify, so woken
  // threads find the endpoint Idle.
  DropSocket(endpoint, true);
  endpoint.state = State::Idle;
  endpoint.waitOut = false;
  endpoint.changed.notify_all();
  return status;
}

// Runs under endpoint.mutex, which is given up only while waiting, so state must be checked again
// after each wait. A timeoutMs of 0 means no limit.
NTSTATUS Connect(Endpoint& endpoint, const sockaddr_in& address, ULONG timeoutMs) {
  const bool limited = timeoutMs != 0;
  // The deadline is fixed before the mutex is taken, so time spent waiting for the mutex counts
  // too, and repeated waits below do not extend the limit.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.state == State::Connected && endpoint.peerClosed) {
    // The peer ended the last connection: drop it on the way to the new one.
    EndConnection(endpoint, lock, State::Idle, false);
  }
  if (endpoint.state == State::Closed) return STATUS_INVALID_HANDLE;
  if (!endpoint.associated || endpoint.state != State::Idle) return STATUS_INVALID_DEVICE_STATE;
  if (!ProviderRunning()) return STATUS_DEVICE_NOT_READY;
  // An injected refusal returns before the socket or state is touched, so the endpoint stays Idle.
  if (InjectFault(TcpFaultConnect)) return STATUS_CONNECTION_REFUSED;

  // Every attempt runs on a socket no connect has touched yet.
  if (endpoint.socketUsed) DropSocket(endpoint, true);
  if (endpoint.fd < 0) {
    endpoint.fd = OpenSocket();
    if (endpoint.fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  }
  WatchPeer(endpoint.fd, endpoint.deadPeerMs);
  endpoint.socketUsed = true;
  // The number identifies this attempt. After a wait, the state may again be Connecting but for a
  // newer attempt by another thread, and only the number shows the difference.
  const ULONG connection = ++endpoint.connection;
  endpoint.state = State::Connecting;
  // Clears what the previous connection left behind, so that an old peer close or wait flag is not
  // taken for one of this connection.
  endpoint.peerClosed = false;
  endpoint.receiveInterrupted = false;
  endpoint.peerFlags = 0;
  endpoint.indicated = false;
  endpoint.waitIn = false;
  endpoint.waitOut = false;

  auto sockaddrOf = [&] { return reinterpret_cast<const sockaddr*>(&address); };
  if (connect(endpoint.fd, sockaddrOf(), sizeof(address)) != 0) {
    // Both codes mean the connect goes on in the background; an interrupted connect is not
    // cancelled. Other errors are final.
    if (errno != EINPROGRESS && errno != EINTR) {
      return FailConnect(endpoint, StatusFromConnectError(errno));
    }
    for (;;) {
      // Set again on each round, because the flag being cleared is one of the signals that ends
      // the wait.
      endpoint.waitOut = true;
      if (!ApplyInterest(endpoint)) return FailConnect(endpoint, STATUS_DEVICE_NOT_READY);
      auto answered = [&] {
        return !endpoint.waitOut || endpoint.state != State::Connecting ||
               endpoint.connection != connection;
      };
      bool inTime = true;
      if (limited) {
        inTime = endpoint.changed.wait_until(lock, deadline, answered);
      } else {
        endpoint.changed.wait(lock, answered);
      }
      // A disconnect or close from another thread took the attempt (and its socket) over.
      if (endpoint.state != State::Connecting || endpoint.connection != connection) {
        // FailConnect would be wrong here: it would drop the socket and reset the state of
        // whatever now uses the endpoint.
        return STATUS_CANCELLED;
      }
      // Tested after the takeover check, so that a late timeout cannot tear down another thread's
      // connection.
      if (!inTime) return FailConnect(endpoint, STATUS_IO_TIMEOUT);
      // Asking again tells a finished connect from one still under way, and gives its error.
      if (connect(endpoint.fd, sockaddrOf(), sizeof(address)) == 0 || errno == EISCONN) break;
      // Still under way, or interrupted: wait again against the same deadline.
      if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) continue;
      return FailConnect(endpoint, StatusFromConnectError(errno));
    }
  }
  endpoint.state = State::Connected;
  endpoint.waitOut = false;
  if (!ApplyInterest(endpoint)) return FailConnect(endpoint, STATUS_DEVICE_NOT_READY);
  return STATUS_SUCCESS;
}

// Sends the orderly close and waits until the peer's close arrives or the deadline passes,
// discarding what arrives meanwhile.
NTSTATUS Release(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, ULONG connection,
                 Clock::time_point deadline) {
  UCHAR discard[1024];
  // The step also runs on continue, so shutdown is called on the first pass only, while later
  // passes just read.
  for (bool closeSent = false;; closeSent = true) {
    if (endpoint.state != State::Disconnecting || endpoint.connection != connection) {
      return STATUS_CANCELLED;
    }
    // Bytes still queued go out before the close.
    if (!closeSent) shutdown(endpoint.fd, SHUT_WR);
    ssize_t received = recv(endpoint.fd, discard, sizeof(discard), MSG_DONTWAIT);
    if (received > 0) continue;
    // Zero bytes means the peer has closed its side too, which completes the orderly close.
    if (received == 0) return STATUS_SUCCESS;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return STATUS_SUCCESS;  // reset: it is gone
    endpoint.waitIn = true;
    if (!ApplyInterest(endpoint)) return STATUS_CANCELLED;
    bool inTime = endpoint.changed.wait_until(lock, deadline, [&] {
      return !endpoint.waitIn || endpoint.state != State::Disconnecting ||
             endpoint.connection != connection;
    });
    if (!inTime) {
      // Withdraws the request for input, as nobody is waiting for it any more.
      endpoint.waitIn = false;
      return STATUS_IO_TIMEOUT;
    }
  }
}

NTSTATUS Disconnect(Endpoint& endpoint, ULONG flags, ULONG waitMs) {
  // The limit matters only for an orderly close; the abort paths return without using it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock lock(endpoint.mutex);
  if (endpoint.state == State::Closed) return STATUS_INVALID_HANDLE;
  if (!endpoint.associated) return STATUS_INVALID_DEVICE_STATE;
  switch (endpoint.state) {
    case State::Connecting:
      // The thread waiting in Connect finds that its attempt is no longer current and returns
      // STATUS_CANCELLED.
      EndConnection(endpoint, lock, State::Idle, true);
      return STATUS_SUCCESS;
    case State::Connected:
      break;
    default:
      return STATUS_INVALID_CONNECTION;
  }
  // If the peer has already aborted, an orderly close has nobody to answer it, so even a release
  // request takes the abort path.
  if (flags == TDI_DISCONNECT_ABORT ||
      (endpoint.peerClosed && endpoint.peerFlags == TDI_DISCONNECT_ABORT)) {
    EndConnection(endpoint, lock, State::Idle, true);
    return STATUS_SUCCESS;
  }
  // Saved before the lock can be given up in a wait, so that Release and the check below can
  // recognize this connection.
  const ULONG connection = endpoint.connection;
  EndConnection(endpoint, lock, State::Disconnecting, false);
  NTSTATUS status = Release(endpoint, lock, connection, deadline);
  // Clean up only if the endpoint still belongs to this disconnect. This covers a timeout as well,
  // which leaves the endpoint Idle although STATUS_IO_TIMEOUT is returned.
  if (endpoint.state == State::Disconnecting && endpoint.connection == connection) {
    DropSocket(endpoint, false);
    endpoint.state = State::Idle;
    endpoint.changed.notify_all();
  }
  return status;
}

}  // namespace
}  // namespace vsp::kernel::tcp

NTSTATUS TcpConnect(HANDLE endpoint, const TA_IP_ADDRESS* remoteAddress, ULONG timeoutMs) {
  vsp::kernel::tcp::CheckCallerLevel("TcpConnect");
  sockaddr_in address;
  if (!vsp::kernel::tcp::ToSockaddr(remoteAddress, &address)) return STATUS_INVALID_ADDRESS;
  // The reference keeps the endpoint alive while Connect blocks, even if another thread closes the
  // handle. It must be dropped on each path after this point.
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = vsp::kernel::tcp::Connect(*e, address, timeoutMs);
  ObDereferenceObject(e);
  return status;
}

NTSTATUS TcpDisconnect(HANDLE endpoint, ULONG disconnectFlags, ULONG waitMs) {
  vsp::kernel::tcp::CheckCallerLevel("TcpDisconnect");
  // Exactly one of the two flags is accepted; combinations and 0 are refused before the handle is
  // looked up.
  if (disconnectFlags != TDI_DISCONNECT_ABORT && disconnectFlags != TDI_DISCONNECT_RELEASE) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* e = vsp::kernel::tcp::ReferenceEndpoint(endpoint);
  if (e == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = vsp::kernel::tcp::Disconnect(*e, disconnectFlags, waitMs);
  ObDereferenceObject(e);
  return status;
}
