// The two local services on 127.0.0.1: the name service (a device server's address for a COM
// number) and the secure-connection service (carries the data channel). Both are greeted on the
// data channel with a 12-byte frame: "TARV", COMNO low byte first, four zero bytes.
#pragma once

#include "driver/port/PortExtension.h"

namespace vsplink {

inline constexpr ULONG kGreetingBytes = 12;
inline constexpr ULONG kLoopbackAddress = 0x7F000001;  // 127.0.0.1, first octet most significant

void BuildGreeting(const PortExtension* port, PUCHAR frame);

// Points a channel at `address` (first octet most significant) and `port` (host order).
void SetRemoteAddress(TcpChannel* channel, ULONG address, ULONG port);

// Asks the name service on 127.0.0.1:FQDNPort for the port's device-server address over the
// data channel: connects within `connectMs`, greets, and takes the reply [O, K, -, -, address low
// byte first]. True (and IPAddress set) only for exactly 8 bytes beginning "OK" with an address
// other than 0. The data channel is disconnected (abort) afterwards.
bool QueryDeviceAddress(PortExtension* port, ULONG connectMs);

// With the data channel connected to the secure-connection service: greets and takes the reply.
// True only when it is exactly "OK". The reply never enters RxRing: bytes a reader has not
// taken yet stay there.
bool SecureGreeting(PortExtension* port);

}  // namespace vsplink
