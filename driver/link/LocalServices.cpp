#include "driver/link/LocalServices.h"

#include <arpa/inet.h>

#include <cstring>

#include "driver/link/Channels.h"
#include "driver/link/Session.h"
#include "driver/port/DriverGlobals.h"

namespace vsplink {
namespace {

// The name service's answer: "OK", two bytes, the address; the secure service's: "OK".
constexpr ULONG kNameReplyBytes = 8;
constexpr ULONG kSecureReplyBytes = 2;

// Greets on the data channel and receives the service's answer of `expected` bytes, waiting no
// longer than a connect may take (a service that never answers must not hold the open). The
// count received, or 0.
ULONG GreetAndReceive(PortExtension* port, ULONG expected) {
  UCHAR greeting[kGreetingBytes];
  BuildGreeting(port, greeting);
  ULONG sent = 0;
  if (!SendDataBytes(port, greeting, kGreetingBytes, &sent) || sent != kGreetingBytes) return 0;
  return ReceiveServiceReply(port, expected, ConnectTimeLimit(port->NetTimeOut));
}

}  // namespace

void BuildGreeting(const PortExtension* port, PUCHAR frame) {
  std::memset(frame, 0, kGreetingBytes);
  std::memcpy(frame, "TARV", 4);
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<UCHAR>(port->COMNO >> (8 * i));
}

void SetRemoteAddress(TcpChannel* channel, ULONG address, ULONG port) {
  TdiBuildIpAddress(&channel->RemoteAddress, htonl(address), htons(static_cast<USHORT>(port)));
}

bool QueryDeviceAddress(PortExtension* port, ULONG connectMs) {
  TcpChannel* channel = &port->DataChannel;
  SetRemoteAddress(channel, kLoopbackAddress, Globals.FQDNPort);
  if (!ConnectChannel(channel, connectMs)) return false;
  const ULONG received = GreetAndReceive(port, kNameReplyBytes);
  bool found = false;
  if (received == kNameReplyBytes && port->ReceiveBuffer[0] == 'O' &&
      port->ReceiveBuffer[1] == 'K') {
    const UCHAR* a = &port->ReceiveBuffer[4];
    const ULONG address = a[0] | (a[1] << 8) | (a[2] << 16) | (static_cast<ULONG>(a[3]) << 24);
    if (address != 0) {
      port->IPAddress = address;
      found = true;
    }
  }
  DisconnectChannel(channel, TDI_DISCONNECT_ABORT, port->NetTimeOut);
  return found;
}

bool SecureGreeting(PortExtension* port) {
  const ULONG received = GreetAndReceive(port, kSecureReplyBytes);
  return received == kSecureReplyBytes && port->ReceiveBuffer[0] == 'O' &&
         port->ReceiveBuffer[1] == 'K';
}

}  // namespace vsplink
