// The TCP provider ("\Device\Tcp") on POSIX sockets: client endpoints with a time-limited connect,
// abortive or graceful disconnect, blocking send and receive, and disconnect and receive events
// delivered by one event thread.
//
// An endpoint is one client connection slot, named by a kernel handle. It is created, associated
// with the provider (only then can it connect), connected, disconnected by either side and
// connected again as often as needed (each connect runs on a fresh socket under the same
// endpoint), disassociated and closed. A call made with a handle that is closed (or being closed)
// fails with STATUS_INVALID_HANDLE and touches nothing; a call that was blocked when the close
// came fails with STATUS_CANCELLED.
//
// Contracts the driver relies on:
// - Every endpoint call may block and must be made below DISPATCH_LEVEL; a call at DISPATCH_LEVEL
//   (holding a spin lock, inside a DPC or inside one of the handlers below) aborts with a message.
// - A connect never takes longer than its time limit. A connect that fails or runs out of time
//   leaves the endpoint not connected and ready for the next connect.
// - Send and receive block only while the connection lives: a disconnect or close of the endpoint
//   from another thread, the peer's close or reset, or the provider's stop wake them and they fail.
// - Sends on one endpoint never interleave: a second send waits until the first has finished.
// - Handlers run on the provider's one event thread at DISPATCH_LEVEL, one at a time, and must
//   not block (set flags, release a semaphore, parse bytes, take a spin lock briefly). The
//   disconnect handler runs at most once per connection, after every byte of that connection has
//   been handed to the receive handler; it is not called for a disconnect the driver asked for.
// - Once TcpDisconnect, TcpDisassociateEndpoint, TcpCloseEndpoint or a handler change returns, no
//   handler of that connection (or the replaced handler) is running or will be called: a call that
//   finds a handler running waits for it to return.
#pragma once

#include "driver/platform/io.h"
#include "driver/platform/ntdef.h"
#include "driver/platform/pool.h"

// ---------------------------------------------------------------------------------------------
// Addresses

inline constexpr USHORT TDI_ADDRESS_TYPE_IP = 2;
inline constexpr USHORT TDI_ADDRESS_LENGTH_IP = 14;

// One IPv4 transport address, 22 bytes: port and address in network byte order.
struct __attribute__((packed)) TA_IP_ADDRESS {
  LONG TAAddressCount;   // 1
  USHORT AddressLength;  // TDI_ADDRESS_LENGTH_IP
  USHORT AddressType;    // TDI_ADDRESS_TYPE_IP
  USHORT Port;           // network byte order
  ULONG Address;         // network byte order
  UCHAR Zero[8];
};
using PTA_IP_ADDRESS = TA_IP_ADDRESS*;
static_assert(sizeof(TA_IP_ADDRESS) == 22);

// Fills a transport address; `address` and `port` are in network byte order.
inline void TdiBuildIpAddress(PTA_IP_ADDRESS transportAddress, ULONG address, USHORT port) {
  RtlZeroMemory(transportAddress, sizeof(TA_IP_ADDRESS));
  transportAddress->TAAddressCount = 1;
  transportAddress->AddressLength = TDI_ADDRESS_LENGTH_IP;
  transportAddress->AddressType = TDI_ADDRESS_TYPE_IP;
  transportAddress->Port = port;
  transportAddress->Address = address;
}

// ---------------------------------------------------------------------------------------------
// Endpoints

// The provider's device name; KernelStart creates the device.
inline constexpr WCHAR TCP_DEVICE_NAME[] = u"\\Device\\Tcp";

// Pool tag of endpoint objects.
inline constexpr ULONG POOL_TAG_TCP_ENDPOINT = POOL_TAG("TcpE");

// Creates an endpoint and its socket on the provider device `tcpDevice` (the device found under
// TCP_DEVICE_NAME). STATUS_NO_SUCH_DEVICE when `tcpDevice` is not the running provider's device,
// STATUS_INSUFFICIENT_RESOURCES when memory or a socket cannot be had.
NTSTATUS TcpCreateEndpoint(PDEVICE_OBJECT tcpDevice, PHANDLE endpoint);

// Associates the endpoint with the provider: only an associated endpoint connects.
// STATUS_INVALID_DEVICE_STATE when it is associated already, STATUS_DEVICE_NOT_READY when the
// provider is stopping.
NTSTATUS TcpAssociateEndpoint(HANDLE endpoint);

// Ends the association; a live connection is reset first (no disconnect event).
// STATUS_INVALID_DEVICE_STATE when the endpoint is not associated.
NTSTATUS TcpDisassociateEndpoint(HANDLE endpoint);

// Resets a live connection (no disconnect event), wakes every call blocked on the endpoint, waits
// for a handler still running, closes the handle and frees the endpoint once no call uses it.
NTSTATUS TcpCloseEndpoint(HANDLE endpoint);

// ---------------------------------------------------------------------------------------------
// Event handlers, kept across reconnections until changed. A null handler removes the event.
// `context` is passed back unchanged. The results of the handlers are not used.

// disconnectFlags
inline constexpr ULONG TDI_DISCONNECT_ABORT = 0x2;    // reset
inline constexpr ULONG TDI_DISCONNECT_RELEASE = 0x4;  // orderly close

// The peer closed (TDI_DISCONNECT_RELEASE) or reset (TDI_DISCONNECT_ABORT) the connection, or the
// provider had to reset it (TDI_DISCONNECT_ABORT; see TcpSend).
using PTCP_DISCONNECT_HANDLER = NTSTATUS (*)(PVOID context, ULONG disconnectFlags);
// Bytes of the connection as they arrive, in order, in blocks of at most TCP_RECEIVE_BLOCK bytes.
// They are valid only during the call and the handler takes all of them: a message cut at the
// end of a block is the handler's to keep.
using PTCP_RECEIVE_HANDLER = NTSTATUS (*)(PVOID context, const UCHAR* bytes, ULONG length);
inline constexpr ULONG TCP_RECEIVE_BLOCK = 4096;

// An endpoint with a receive handler hands all its bytes to the handler (TcpReceive on it fails
// with STATUS_INVALID_DEVICE_STATE). One with a disconnect handler only still learns of the peer's
// close or reset at once, without any of its bytes being taken.
NTSTATUS TcpSetDisconnectHandler(HANDLE endpoint, PTCP_DISCONNECT_HANDLER handler, PVOID context);
NTSTATUS TcpSetReceiveHandler(HANDLE endpoint, PTCP_RECEIVE_HANDLER handler, PVOID context);

// ---------------------------------------------------------------------------------------------
// Connection

// Connects to the IPv4 address and port, waiting at most `timeoutMs` (0: the system's own limit).
// STATUS_SUCCESS when connected. Failures: STATUS_INVALID_ADDRESS (malformed address, address
// 0.0.0.0 or port 0), STATUS_INVALID_DEVICE_STATE (not associated, or connecting or connected
// already), STATUS_CONNECTION_REFUSED, STATUS_NETWORK_UNREACHABLE, STATUS_HOST_UNREACHABLE,
// STATUS_IO_TIMEOUT (the time ran out: the attempt is cancelled), STATUS_CANCELLED (a disconnect
// or close from another thread ended the attempt), STATUS_INSUFFICIENT_RESOURCES (no socket),
// STATUS_DEVICE_NOT_READY (the provider is stopping).
// A connection whose peer has closed or reset it is dropped first, so a reconnection needs no
// disconnect of its own.
NTSTATUS TcpConnect(HANDLE endpoint, const TA_IP_ADDRESS* remoteAddress, ULONG timeoutMs);

// How long a peer may stay silent before the connection counts as dead, for the endpoint's
// connections from the next connect on: bytes sent and not acknowledged for `timeoutMs`, or an
// idle connection whose keep-alive probes go unanswered for about as long, end the connection
// like a reset (sends and receives fail, the disconnect handler gets TDI_DISCONNECT_ABORT).
// Nothing extra goes on the wire but TCP's own keep-alive probes. The time is kept within
// 1 s and 20 s; 0 turns the watch off (the system's defaults: hours).
NTSTATUS TcpSetDeadPeerTimeout(HANDLE endpoint, ULONG timeoutMs);

// Disconnects. TDI_DISCONNECT_ABORT resets the connection at once (the peer sees a reset, bytes
// not yet sent are dropped). TDI_DISCONNECT_RELEASE sends the bytes still queued and an orderly
// close, then waits at most `waitMs` for the peer's close, discarding what arrives meanwhile;
// STATUS_IO_TIMEOUT when the peer did not close in time (the connection is dropped all the same).
// Calls blocked on the endpoint fail at once; a connect in progress is cancelled. Afterwards the
// endpoint is not connected and may connect again. STATUS_INVALID_CONNECTION when there was no
// connection, STATUS_INVALID_PARAMETER for other flags.
NTSTATUS TcpDisconnect(HANDLE endpoint, ULONG disconnectFlags, ULONG waitMs);

// ---------------------------------------------------------------------------------------------
// Transfer

// Sends the whole buffer, blocking until TCP has taken all of it. `timeoutMs` 0 waits without
// limit; otherwise the send is cancelled when the time runs out (STATUS_CANCELLED), also while it
// still waits for its turn behind another send. A send cut off after part of the buffer went out
// resets the connection and reports it to the disconnect handler (TDI_DISCONNECT_ABORT): the peer
// must not take half a message for a whole one.
// *bytesSent receives the bytes handed to TCP. Failures: STATUS_INVALID_CONNECTION (not
// connected), STATUS_GRACEFUL_DISCONNECT or STATUS_CONNECTION_RESET (the peer closed or reset it),
// STATUS_CANCELLED (cancelled, or disconnected or closed from another thread).
NTSTATUS TcpSend(HANDLE endpoint, const void* data, ULONG length, ULONG timeoutMs,
                 PULONG bytesSent);

// Hands TCP what it takes of the buffer now, never waiting: *bytesSent may be anything from 0 to
// `length` (STATUS_SUCCESS). STATUS_DEVICE_BUSY with nothing sent while another send is under
// way; otherwise the failures of TcpSend but STATUS_CANCELLED. What was not sent is the
// caller's to send later, before anything else.
NTSTATUS TcpTrySend(HANDLE endpoint, const void* data, ULONG length, PULONG bytesSent);

// Receives up to `length` bytes, blocking until at least one has arrived; *bytesReceived is the
// count (0 on any failure). Bytes that arrived before the peer's close are still received, then
// STATUS_GRACEFUL_DISCONNECT. Failures: STATUS_INVALID_PARAMETER (length 0),
// STATUS_INVALID_CONNECTION (not connected), STATUS_INVALID_DEVICE_STATE (the endpoint has a
// receive handler), STATUS_CONNECTION_RESET, STATUS_CANCELLED (disconnected or closed from
// another thread).
NTSTATUS TcpReceive(HANDLE endpoint, void* buffer, ULONG length, PULONG bytesReceived);
// TcpReceive that never waits: STATUS_SUCCESS with *bytesReceived 0 when nothing has arrived.
NTSTATUS TcpTryReceive(HANDLE endpoint, void* buffer, ULONG length, PULONG bytesReceived);
// TcpReceive waiting at most `timeoutMs` for the first byte: STATUS_IO_TIMEOUT when none came.
NTSTATUS TcpReceiveWithin(HANDLE endpoint, void* buffer, ULONG length, ULONG timeoutMs,
                          PULONG bytesReceived);
// TcpReceive that another thread can end with TcpInterruptReceive: STATUS_CANCELLED, nothing
// received, the connection kept.
NTSTATUS TcpReceiveInterruptible(HANDLE endpoint, void* buffer, ULONG length, PULONG bytesReceived);
// Ends the interruptible receive waiting on the endpoint, or, when none is waiting, the next one
// made on this connection (an interrupt is never lost between a caller's look and its receive).
NTSTATUS TcpInterruptReceive(HANDLE endpoint);

// ---------------------------------------------------------------------------------------------
// For tests and the host.

// Removes "\Device\Tcp", as on a system without a TCP provider: it can no longer be found, and
// endpoints can no longer be created on it.
void TcpRemoveProviderDevice();

// Makes the Nth request of a kind from now on fail (1 = the next one); 0 switches it off.
// Creation fails with STATUS_INSUFFICIENT_RESOURCES, association with STATUS_DEVICE_NOT_READY,
// a handler registration with STATUS_INSUFFICIENT_RESOURCES and a connect with
// STATUS_CONNECTION_REFUSED (without touching the network). KernelStart switches all off.
enum TCP_FAULT_POINT {
  TcpFaultCreateEndpoint = 0,
  TcpFaultAssociate = 1,
  TcpFaultSetEventHandler = 2,
  TcpFaultConnect = 3,
  TcpFaultPointCount = 4,
};
void TcpFailNthRequest(TCP_FAULT_POINT point, ULONG n);

// Sockets the provider holds open, and endpoints not yet freed.
ULONG TcpOpenSocketCount();
ULONG TcpEndpointCount();
