// Internals of the TCP provider, shared by its files (not for the driver).
//
// Locking: each endpoint has its own mutex, which guards all of its fields and every system call
// on its socket (socket calls are non-blocking, so the mutex is held only briefly). Callers that
// must wait (connect, send, the graceful disconnect) arm interest in readiness, wait on the
// endpoint's condition variable, and are woken by the event thread or by whoever ends the
// connection. A receive waits in poll() on the socket itself, with the mutex released, beside the
// endpoint's wake eventfd: whoever changes what it waits for writes that, and the socket is not
// closed while a receive polls it. The provider mutex guards the endpoint set, the event
// registrations (key map and epoll) and the posted indications; it is taken after an endpoint
// mutex, never before one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/platform/tcp.h"

namespace vsp::kernel::tcp {

using Clock = std::chrono::steady_clock;

enum class State {
  Idle,           // no connection (the socket, if any, is fresh or unused)
  Connecting,     // a connect waits for its answer
  Connected,      // connected; the peer may have closed or reset it since (peerClosed)
  Disconnecting,  // the driver's disconnect is under way
  Closed,         // TcpCloseEndpoint ran
};

struct Endpoint {
  std::mutex mutex;
  std::condition_variable changed;  // whatever a blocked call may wait for has changed

  int fd = -1;              // the socket, -1 when there is none
  bool socketUsed = false;  // a connect was tried on fd: the next one needs a fresh socket
  bool associated = false;
  ULONG deadPeerMs = 0;  // TcpSetDeadPeerTimeout; applied to each connection's socket
  State state = State::Idle;
  ULONG connection = 0;  // bumped by every connect: a blocked call's connection ended when it moves

  // Event registration of fd (keys are never reused; 0: not registered).
  uint64_t key = 0;
  uint32_t interest = 0;  // the epoll events applied
  bool waitIn = false;    // a caller waits for readability; cleared by the event thread on wake
  bool waitOut = false;   // a caller waits for writability (send, connect)

  // The connection's end as the peer made it.
  bool peerClosed = false;
  ULONG peerFlags = 0;     // TDI_DISCONNECT_RELEASE or TDI_DISCONNECT_ABORT
  bool indicated = false;  // the disconnect handler was called (or will not be) for this connection

  // Receives polling fd without the mutex, and the eventfd that ends their poll (made by the
  // first receive that polls; closed with the endpoint).
  int pollers = 0;
  int wakeFd = -1;
  bool pollersWoken = false;  // wakeFd was written: the last poller out empties it and says so
  // TcpInterruptReceive was called: the next interruptible receive returns at once.
  bool receiveInterrupted = false;

  bool sending = false;     // a send is in progress: the next one waits for it
  int turnWaiters = 0;      // sends waiting for their turn: only they need a word when one ends
  bool inCallback = false;  // the event thread runs one of the handlers

  PTCP_DISCONNECT_HANDLER disconnectHandler = nullptr;
  PVOID disconnectContext = nullptr;
  PTCP_RECEIVE_HANDLER receiveHandler = nullptr;
  PVOID receiveContext = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Provider (TcpProvider.cpp)

struct Provider {
  std::mutex mutex;  // guards everything below but `sockets`
  bool running = false;
  PDRIVER_OBJECT driver = nullptr;          // "\Driver\Tcp"
  PDEVICE_OBJECT device = nullptr;          // "\Device\Tcp"; null once removed
  std::unordered_set<Endpoint*> endpoints;  // every endpoint object not yet freed
  ULONG faultCountdown[TcpFaultPointCount] = {};

  // Event thread: epoll over the registered sockets and an eventfd that wakes it.
  int epollFd = -1;
  int wakeFd = -1;
  std::unordered_map<uint64_t, Endpoint*> keys;  // registered sockets by key
  uint64_t nextKey = 1;
  std::vector<std::pair<Endpoint*, ULONG>> posted;  // reset indications: endpoint, connection
  // The endpoint whose event the event thread handles; its deletion waits until that is done.
  Endpoint* dispatching = nullptr;
  std::condition_variable dispatched;
  bool stopping = false;
  std::thread thread;

  std::atomic<ULONG> sockets{0};
};

Provider& TheProvider();

// Endpoint objects are kernel objects of this type.
POBJECT_TYPE EndpointType();

// The endpoint for a handle, referenced (drop with ObDereferenceObject); null when the handle is
// not an open endpoint.
Endpoint* ReferenceEndpoint(HANDLE handle);

// Aborts when called at DISPATCH_LEVEL: every call of the provider may block.
void CheckCallerLevel(const char* caller);

// True when the Nth-request fault of `point` fires now.
bool InjectFault(TCP_FAULT_POINT point);

bool ProviderRunning();
bool IsProviderDevice(PDEVICE_OBJECT device);
// Adds a new endpoint to the provider's set (false when the provider is not running).
bool AddEndpoint(Endpoint* endpoint);

// Sockets: a new non-blocking TCP socket (-1 on failure) and its close, counted.
int OpenSocket();
void CloseSocket(int fd);
// Keep-alive and user timeout of a socket, from the endpoint's dead-peer time.
void WatchPeer(int fd, ULONG deadPeerMs);

// ---------------------------------------------------------------------------------------------
// Endpoint helpers (TcpEndpoint.cpp). All with the endpoint's mutex held.

// The epoll events the endpoint's state asks for; applies them (registering fd when needed).
// False when the provider has stopped and fd cannot be registered.
bool ApplyInterest(Endpoint& endpoint);
// Takes fd out of the event thread's watch.
void Unregister(Endpoint& endpoint);
// Records the peer's close or reset of the connection (the first one counts).
void NotePeerClose(Endpoint& endpoint, ULONG flags);
// Closes the socket: `reset` makes the peer see a reset instead of an orderly close.
void DropSocket(Endpoint& endpoint, bool reset);
// Ends the connection the driver's way: state `next`, waiters woken, fd dropped (reset when
// `reset`), no disconnect event. Waits for a handler still running (the lock is released while
// waiting).
void EndConnection(Endpoint& endpoint, std::unique_lock<std::mutex>& lock, State next, bool reset);
// Waits until no handler runs on the endpoint.
void WaitForCallback(Endpoint& endpoint, std::unique_lock<std::mutex>& lock);
// Ends the poll of receives polling the socket, so that they look at the endpoint again.
void WakePollers(Endpoint& endpoint);

// ---------------------------------------------------------------------------------------------
// Event thread (TcpEventThread.cpp)

bool EventThreadStart();
void EventThreadStop();
// Registration of fd under a new key with `events`, its change, and its removal.
bool EventRegister(Endpoint& endpoint, uint32_t events);
bool EventModify(Endpoint& endpoint, uint32_t events);
void EventUnregister(Endpoint& endpoint);
// Takes an endpoint that is being freed out of the provider: out of the set and the event
// thread's watch, waiting for an event of it that is being handled.
void ForgetEndpoint(Endpoint& endpoint);
// Asks the event thread to report the reset of connection `connection` to the endpoint's
// disconnect handler (with the endpoint's mutex held; the endpoint gets a reference).
void PostResetIndication(Endpoint& endpoint);

// Module lifetime, driven by KernelStart/KernelStop.
NTSTATUS ProviderStart();
void ProviderStop();

}  // namespace vsp::kernel::tcp
