// TCP endpoints: the provider device, the steps of opening an endpoint and their failures, what a
// closed handle and a malformed address get, and the level the calls must be made at.
#include "driver/platform/tests/TcpPeer.h"

namespace vsp::kernel::testing {
namespace {

using TcpEndpointTest = TcpTest;

// Removing the provider withdraws its name and stops new endpoints, but leaves open ones working.
// The endpoint is therefore created first, as creation is refused afterwards.
TEST_F(TcpEndpointTest, ProviderDeviceCanBeRemovedAsOnASystemWithoutOne) {
  HANDLE endpoint = nullptr;
  ASSERT_EQ(TcpCreateEndpoint(device_, &endpoint), STATUS_SUCCESS);
  // The socket belongs to the endpoint from its creation, before any association or connect.
  EXPECT_EQ(TcpOpenSocketCount(), 1u);

  TcpRemoveProviderDevice();
  EXPECT_EQ(IoGetDeviceByName(TCP_DEVICE_NAME), nullptr);
  // A reference taken before still names the device, but it no longer provides endpoints.
  HANDLE another = nullptr;
  EXPECT_EQ(TcpCreateEndpoint(device_, &another), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(another, nullptr);
  // Nor does any other device.
  EXPECT_EQ(TcpCreateEndpoint(nullptr, &another), STATUS_NO_SUCH_DEVICE);
  // What was open stays usable until closed.
  EXPECT_EQ(TcpAssociateEndpoint(endpoint), STATUS_SUCCESS);
  EXPECT_EQ(TcpCloseEndpoint(endpoint), STATUS_SUCCESS);
}

// Each step of opening fails where it should when told to, leaves nothing behind, and works again
// at the next attempt.
TEST_F(TcpEndpointTest, InjectedFailuresHitTheirStepOnce) {
  Fd listener = BoundSocket(8);
  struct Case {
    TCP_FAULT_POINT point;
    NTSTATUS status;
  };
  // The cases follow the order in which an attempt takes its steps, so each later fault is reached
  // only after the earlier steps have succeeded.
  for (Case c : {Case{TcpFaultCreateEndpoint, STATUS_INSUFFICIENT_RESOURCES},
                 Case{TcpFaultAssociate, STATUS_DEVICE_NOT_READY},
                 Case{TcpFaultSetEventHandler, STATUS_INSUFFICIENT_RESOURCES},
                 Case{TcpFaultConnect, STATUS_CONNECTION_REFUSED}}) {
    SCOPED_TRACE(c.point);
    // Armed once for both attempts: the first uses the fault up, and the second passes the same
    // point without it.
    TcpFailNthRequest(c.point, 1);
    // A step runs only if the one before succeeded, so the status is that of the first failure.
    // Once creation has succeeded the handle is returned even on failure, and the caller must
    // close it. With TcpFaultAssociate the result is STATUS_DEVICE_NOT_READY and a live handle,
    // and neither the handler nor the connect step runs.
    auto attempt = [&]() -> std::pair<NTSTATUS, HANDLE> {
      HANDLE endpoint = nullptr;
      NTSTATUS status = TcpCreateEndpoint(device_, &endpoint);
      if (!NT_SUCCESS(status)) return {status, nullptr};
      status = TcpAssociateEndpoint(endpoint);
      if (NT_SUCCESS(status)) status = TcpSetReceiveHandler(endpoint, nullptr, nullptr);
      if (NT_SUCCESS(status)) status = Connect(endpoint, listener.get());
      return {status, endpoint};
    };
    auto [failed, first] = attempt();
    EXPECT_EQ(failed, c.status);
    if (first != nullptr) {
      EXPECT_EQ(TcpCloseEndpoint(first), STATUS_SUCCESS);
    }
    EXPECT_EQ(TcpOpenSocketCount(), 0u);
    // A failed creation hands out no handle, so it must have freed its own socket and pool block;
    // after the later failures the close above has to do so.
    EXPECT_EQ(PoolOutstanding(POOL_TAG_TCP_ENDPOINT), 0u);

    auto [succeeded, second] = attempt();
    EXPECT_EQ(succeeded, STATUS_SUCCESS);
    // The connect completes while the connection still sits in the listener's queue, so accepting
    // afterwards on the same thread works.
    Fd peer = Accept(listener.get());
    EXPECT_TRUE(peer);
    if (second != nullptr) {
      EXPECT_EQ(TcpCloseEndpoint(second), STATUS_SUCCESS);
    }
  }
}

// The caller gets no handle to clean up with, so creation itself must undo whatever it took before
// or after the failed allocation.
TEST_F(TcpEndpointTest, OutOfPoolFailsCreationWithoutLeavingASocket) {
  PoolFailNthAllocation(1, POOL_TAG_TCP_ENDPOINT);
  HANDLE endpoint = nullptr;
  EXPECT_EQ(TcpCreateEndpoint(device_, &endpoint), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_EQ(TcpOpenSocketCount(), 0u);
  EXPECT_EQ(TcpEndpointCount(), 0u);
}

TEST_F(TcpEndpointTest, AssociationGatesConnectingAndIsUndoneOnce) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = nullptr;
  ASSERT_EQ(TcpCreateEndpoint(device_, &endpoint), STATUS_SUCCESS);
  // The listener is ready, so the refusal comes from the missing association and not from the
  // network.
  EXPECT_EQ(Connect(endpoint, listener.get()), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TcpDisassociateEndpoint(endpoint), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TcpAssociateEndpoint(endpoint), STATUS_SUCCESS);
  EXPECT_EQ(TcpAssociateEndpoint(endpoint), STATUS_INVALID_DEVICE_STATE);

  // Disassociating a live connection resets it.
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(TcpDisassociateEndpoint(endpoint), STATUS_SUCCESS);
  EXPECT_EQ(ReadToEnd(peer.get()).end, ECONNRESET);
  // The endpoint is back where it was before association: connecting is refused, yet the handle
  // stays valid and still has to be closed.
  EXPECT_EQ(Connect(endpoint, listener.get()), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TcpCloseEndpoint(endpoint), STATUS_SUCCESS);
}

// A closed handle names nothing: every call refuses it without touching freed memory.
TEST_F(TcpEndpointTest, EveryCallRefusesAClosedHandle) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  Fd peer = ConnectPeer(endpoint, listener.get());
  ASSERT_EQ(CloseEndpoint(endpoint), STATUS_SUCCESS);
  EXPECT_EQ(ReadToEnd(peer.get()).end, ECONNRESET);  // closing a live connection resets it

  // A well-formed address and an open listener leave the closed handle as the only reason to
  // refuse the connect.
  TA_IP_ADDRESS address = LoopbackAddress(LocalPort(listener.get()));
  UCHAR buffer[4] = {};
  // A nonzero start value makes the final check meaningful: a refused transfer sets the count to
  // 0.
  ULONG count = 99;
  const std::vector<std::pair<const char*, std::function<NTSTATUS()>>> calls = {
      {"associate", [&] { return TcpAssociateEndpoint(endpoint); }},
      {"disassociate", [&] { return TcpDisassociateEndpoint(endpoint); }},
      {"disconnect handler", [&] { return TcpSetDisconnectHandler(endpoint, nullptr, nullptr); }},
      {"receive handler", [&] { return TcpSetReceiveHandler(endpoint, nullptr, nullptr); }},
      {"connect", [&] { return TcpConnect(endpoint, &address, 1000); }},
      {"disconnect", [&] { return TcpDisconnect(endpoint, TDI_DISCONNECT_ABORT, 100); }},
      {"send", [&] { return TcpSend(endpoint, buffer, sizeof(buffer), 0, &count); }},
      {"receive", [&] { return TcpReceive(endpoint, buffer, sizeof(buffer), &count); }},
      {"close", [&] { return TcpCloseEndpoint(endpoint); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(count, 0u);
}

TEST_F(TcpEndpointTest, MalformedAddressesAreRefusedBeforeAnyConnect) {
  HANDLE endpoint = OpenEndpoint();
  // Nothing needs to listen on this port, since each address below must be refused before a
  // connection is tried.
  TA_IP_ADDRESS good = LoopbackAddress(5000);
  struct Case {
    const char* what;
    std::function<void(TA_IP_ADDRESS&)> spoil;
  };
  const Case cases[] = {
      {"two addresses", [](TA_IP_ADDRESS& a) { a.TAAddressCount = 2; }},
      {"no address", [](TA_IP_ADDRESS& a) { a.TAAddressCount = 0; }},
      {"IPv6 type", [](TA_IP_ADDRESS& a) { a.AddressType = 23; }},
      {"wrong length", [](TA_IP_ADDRESS& a) { a.AddressLength = 22; }},
      {"address 0.0.0.0", [](TA_IP_ADDRESS& a) { a.Address = 0; }},
      {"port 0", [](TA_IP_ADDRESS& a) { a.Port = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps exactly one field wrong at a time.
    TA_IP_ADDRESS address = good;
    c.spoil(address);
    EXPECT_EQ(TcpConnect(endpoint, &address, 1000), STATUS_INVALID_ADDRESS);
  }
  EXPECT_EQ(TcpConnect(endpoint, nullptr, 1000), STATUS_INVALID_ADDRESS);
  // The address lives packed as 22 bytes: port at offset 8, address at 10, both network order.
  const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&good);
  // Count, length and type are in host order, low byte first here, so one byte of each is enough
  // to check these small values.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4], TDI_ADDRESS_LENGTH_IP);
  EXPECT_EQ(bytes[6], TDI_ADDRESS_TYPE_IP);
  // 5000 is 0x1388, so byte 8 holds 19 and byte 9 holds 136: 19 * 256 + 136 = 5000. Host order
  // would read as 34835.
  EXPECT_EQ(bytes[8] * 256 + bytes[9], 5000);
  EXPECT_EQ(bytes[10], 127);
  EXPECT_EQ(bytes[13], 1);
}

TEST_F(TcpEndpointTest, BadArgumentsAreRefused) {
  Fd listener = BoundSocket(8);
  HANDLE endpoint = OpenEndpoint();
  EXPECT_EQ(TcpCreateEndpoint(device_, nullptr), STATUS_INVALID_PARAMETER);
  // Exactly one of the two flags is required. This is checked before the state, as valid flags on
  // an unconnected endpoint give STATUS_INVALID_CONNECTION.
  EXPECT_EQ(TcpDisconnect(endpoint, 0, 100), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TcpDisconnect(endpoint, TDI_DISCONNECT_ABORT | TDI_DISCONNECT_RELEASE, 100),
            STATUS_INVALID_PARAMETER);
  // Connected from here on, so the refusals below are due to the arguments and not to a missing
  // connection.
  Fd peer = ConnectPeer(endpoint, listener.get());
  UCHAR buffer[4] = {};
  ULONG count = 7;
  EXPECT_EQ(TcpReceive(endpoint, buffer, 0, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TcpReceive(endpoint, nullptr, 4, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TcpSend(endpoint, nullptr, 4, 0, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TcpSend(endpoint, buffer, 4, 0, nullptr), STATUS_INVALID_PARAMETER);
  // A null buffer is accepted when the length is 0.
  EXPECT_EQ(TcpSend(endpoint, nullptr, 0, 0, &count), STATUS_SUCCESS);
}

TEST_F(TcpEndpointTest, CallsAtDispatchLevelAbort) {
  HANDLE endpoint = OpenEndpoint();
  // The statement runs in a child process, so neither the raised level nor the abort reaches this
  // one. The endpoint is not connected, so the level must be checked before the connection for the
  // expected message to appear.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        UCHAR byte = 0;
        ULONG count = 0;
        TcpSend(endpoint, &byte, 1, 0, &count);
      },
      "TcpSend: called at DISPATCH_LEVEL");
}

}  // namespace
}  // namespace vsp::kernel::testing
