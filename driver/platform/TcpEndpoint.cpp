// TCP endpoints: creation, association, event handlers, close, and the helpers that end a
// connection and keep the event thread's watch in step with the endpoint's state.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "driver/platform/Internal.h"
#include "driver/platform/TcpInternal.h"
#include "driver/platform/ob.h"

namespace vsp::kernel::tcp {
namespace {

// The epoll events the endpoint's state asks for.
uint32_t DesiredEvents(const Endpoint& endpoint) {
  switch (endpoint.state) {
    case State::Connecting:
      return endpoint.waitOut ? uint32_t{EPOLLOUT} : 0;
    case State::Connected: {
      // A close seen by a receive is still to be reported by the event thread.
      if (endpoint.peerClosed) return endpoint.indicated ? 0 : uint32_t{EPOLLRDHUP};
      // The peer's close is watched always, without taking bytes that no one asked for.
      uint32_t events = EPOLLRDHUP;
      if (endpoint.receiveHandler != nullptr || endpoint.waitIn) events |= EPOLLIN;
      if (endpoint.waitOut) events |= EPOLLOUT;
      return events;
    }
    case State::Disconnecting:
      return endpoint.waitIn ? uint32_t{EPOLLIN | EPOLLRDHUP} : 0;
    default:
      return 0;
  }
}

// Runs when the last reference to an endpoint goes.
void DeleteEndpoint(PVOID object) {
  auto* endpoint = static_cast<Endpoint*>(object);
  ForgetEndpoint(*endpoint);
  DropSocket(*endpoint, true);
  if (endpoint->wakeFd >= 0) close(endpoint->wakeFd);
  endpoint->~Endpoint();
  ExFreePoolWithTag(endpoint, POOL_TAG_TCP_ENDPOINT);
}

// Runs `change` on the endpoint of `handle` with its lock held; STATUS_INVALID_HANDLE when the
// handle is not an open endpoint.
template <typename Change>
NTSTATUS WithEndpoint(HANDLE handle, Change change) {
  Endpoint* endpoint = ReferenceEndpoint(handle);
  if (endpoint == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status;
  {
    std::unique_lock lock(endpoint->mutex);
    status = endpoint->state == State::Closed ? STATUS_INVALID_HANDLE : change(*endpoint, lock);
  }
  ObDereferenceObject(endpoint);
  return status;
}

bool HasConnection(const Endpoint& endpoint) {
  return endpoint.state == State::Connecting || endpoint.state == State::Connected ||
         endpoint.state == State::Disconnecting;
}

}  // namespace

bool ApplyInterest(Endpoint& endpoint) {
  if (endpoint.fd < 0) return false;
  uint32_t events = DesiredEvents(endpoint);
  if (endpoint.key == 0) return events == 0 || EventRegister(endpoint, events);
  if (events == endpoint.interest) return true;
  return EventModify(endpoint, events);
}

void Unregister(Endpoint& endpoint) {
  if (endpoint.key != 0) EventUnregister(endpoint);
}

void NotePeerClose(Endpoint& endpoint, ULONG flags) {
  if (endpoint.peerClosed) return;
  endpoint.peerClosed = true;
  endpoint.peerFlags = flags;
}

void DropSocket(Endpoint& endpoint, bool reset) {
  Unregister(endpoint);
  if (endpoint.fd < 0) return;
  if (reset) {
    // Closing with a zero linger time resets the connection instead of closing it in order.
    linger abort{1, 0};
    setsockopt(endpoint.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }
  CloseSocket(endpoint.fd);
  endpoint.fd = -1;
  endpoint.socketUsed = false;
}

void WaitForCallback(Endpoint& endpoint, std::unique_lock<std::mutex>& lock) {
  endpoint.changed.wait(lock, [&] { return !endpoint.inCallback; });
}

void WakePollers(Endpoint& endpoint) {
  if (endpoint.pollers == 0 || endpoint.pollersWoken) return;
  endpoint.pollersWoken = true;
  eventfd_write(endpoint.wakeFd, 1);
}

void EndConnection(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, State next, bool reset) {
  endpoint.state = next;
  endpoint.waitIn = false;
  endpoint.waitOut = false;
  // The driver ended this connection itself: its disconnect is not reported back to it.
  endpoint.indicated = true;
  // A receive polling the socket leaves before the socket goes.
  WakePollers(endpoint);
  endpoint.changed.wait(lock, [&] { return endpoint.pollers == 0; });
  if (next != State::Disconnecting) DropSocket(endpoint, reset);
  endpoint.changed.notify_all();
  WaitForCallback(endpoint, lock);
}

}  // namespace vsp::kernel::tcp

using vsp::kernel::tcp::Endpoint;
using vsp::kernel::tcp::State;
using vsp::kernel::tcp::WithEndpoint;

NTSTATUS TcpCreateEndpoint(PDEVICE_OBJECT tcpDevice, PHANDLE endpoint) {
  vsp::kernel::tcp::CheckCallerLevel("TcpCreateEndpoint");
  if (endpoint == nullptr) return STATUS_INVALID_PARAMETER;
  *endpoint = nullptr;
  if (!vsp::kernel::tcp::IsProviderDevice(tcpDevice)) return STATUS_NO_SUCH_DEVICE;
  if (vsp::kernel::tcp::InjectFault(TcpFaultCreateEndpoint)) return STATUS_INSUFFICIENT_RESOURCES;
  PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Endpoint), POOL_TAG_TCP_ENDPOINT);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* created = new (memory) Endpoint;
  created->fd = vsp::kernel::tcp::OpenSocket();
  NTSTATUS status = STATUS_SUCCESS;
  if (created->fd < 0) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (!vsp::kernel::tcp::AddEndpoint(created)) {
    status = STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(status)) {
    if (created->fd >= 0) vsp::kernel::tcp::CloseSocket(created->fd);
    created->~Endpoint();
    ExFreePoolWithTag(memory, POOL_TAG_TCP_ENDPOINT);
    return status;
  }
  status =
      ObRegisterObject(created, vsp::kernel::tcp::EndpointType(), vsp::kernel::tcp::DeleteEndpoint);
  if (!NT_SUCCESS(status)) {
    vsp::kernel::BugCheck("TcpCreateEndpoint: endpoint %p is an object already",
                          static_cast<void*>(created));
  }
  // The handle holds the endpoint's one lasting reference.
  status = ObOpenObjectHandle(created, 0, endpoint);
  ObDereferenceObject(created);
  return status;
}

NTSTATUS TcpAssociateEndpoint(HANDLE endpoint) {
  vsp::kernel::tcp::CheckCallerLevel("TcpAssociateEndpoint");
  return WithEndpoint(endpoint, [](Endpoint& e, std::unique_lock<std::mutex>&) {
    if (e.associated) return STATUS_INVALID_DEVICE_STATE;
    if (!vsp::kernel::tcp::ProviderRunning() || vsp::kernel::tcp::InjectFault(TcpFaultAssociate)) {
      return STATUS_DEVICE_NOT_READY;
    }
    e.associated = true;
    return STATUS_SUCCESS;
  });
}

NTSTATUS TcpDisassociateEndpoint(HANDLE endpoint) {
  vsp::kernel::tcp::CheckCallerLevel("TcpDisassociateEndpoint");
  return WithEndpoint(endpoint, [](Endpoint& e, std::unique_lock<std::mutex>& lock) {
    if (!e.associated) return STATUS_INVALID_DEVICE_STATE;
    if (vsp::kernel::tcp::HasConnection(e)) {
      vsp::kernel::tcp::EndConnection(e, lock, State::Idle, true);
    }
    e.associated = false;
    return STATUS_SUCCESS;
  });
}

NTSTATUS TcpCloseEndpoint(HANDLE endpoint) {
  vsp::kernel::tcp::CheckCallerLevel("TcpCloseEndpoint");
  NTSTATUS status = WithEndpoint(endpoint, [](Endpoint& e, std::unique_lock<std::mutex>& lock) {
    e.disconnectHandler = nullptr;
    e.receiveHandler = nullptr;
    vsp::kernel::tcp::EndConnection(e, lock, State::Closed, vsp::kernel::tcp::HasConnection(e));
    e.associated = false;
    return STATUS_SUCCESS;
  });
  // Calls still inside hold references of their own and leave at once: they find it closed.
  if (NT_SUCCESS(status)) ZwClose(endpoint);
  return status;
}

NTSTATUS TcpSetDeadPeerTimeout(HANDLE endpoint, ULONG timeoutMs) {
  vsp::kernel::tcp::CheckCallerLevel("TcpSetDeadPeerTimeout");
  return WithEndpoint(endpoint, [&](Endpoint& e, std::unique_lock<std::mutex>&) {
    e.deadPeerMs = timeoutMs;
    return STATUS_SUCCESS;
  });
}

NTSTATUS TcpSetDisconnectHandler(HANDLE endpoint, PTCP_DISCONNECT_HANDLER handler, PVOID context) {
  vsp::kernel::tcp::CheckCallerLevel("TcpSetDisconnectHandler");
  return WithEndpoint(endpoint, [&](Endpoint& e, std::unique_lock<std::mutex>& lock) {
    if (vsp::kernel::tcp::InjectFault(TcpFaultSetEventHandler)) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    e.disconnectHandler = handler;
    e.disconnectContext = context;
    vsp::kernel::tcp::WaitForCallback(e, lock);
    return STATUS_SUCCESS;
  });
}

NTSTATUS TcpSetReceiveHandler(HANDLE endpoint, PTCP_RECEIVE_HANDLER handler, PVOID context) {
  vsp::kernel::tcp::CheckCallerLevel("TcpSetReceiveHandler");
  return WithEndpoint(endpoint, [&](Endpoint& e, std::unique_lock<std::mutex>& lock) {
    if (vsp::kernel::tcp::InjectFault(TcpFaultSetEventHandler)) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    e.receiveHandler = handler;
    e.receiveContext = context;
    // Bytes of a live connection now go to the handler (or stay for TcpReceive); a receive that
    // waits learns of the change.
    if (e.state == State::Connected) vsp::kernel::tcp::ApplyInterest(e);
    e.changed.notify_all();
    vsp::kernel::tcp::WakePollers(e);
    vsp::kernel::tcp::WaitForCallback(e, lock);
    return STATUS_SUCCESS;
  });
}
