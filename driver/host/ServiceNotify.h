// Tells the service manager how vsplinkd is doing (the notification protocol of Type=notify
// units): one datagram of "KEY=value" lines to the Unix socket named in NOTIFY_SOCKET. Without
// NOTIFY_SOCKET (started by hand) nothing is sent.
#pragma once

#include <string>
#include <string_view>

namespace vsplink::host {

// Sends `state` (e.g. "READY=1\nSTATUS=serving 2 port(s)"). False with *error when
// NOTIFY_SOCKET is set but the datagram could not be sent; true when it was sent or there is no
// service manager to tell.
bool NotifyServiceManager(std::string_view state, std::string* error);

}  // namespace vsplink::host
