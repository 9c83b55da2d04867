// The control socket's port requests, carried out on the ports' ttys: "ports" lists the ports
// a client may open, "serial" runs one serial request on a port whose tty it may open.
#pragma once

#include <sys/types.h>

#include "driver/host/ControlSocket.h"
#include "driver/tty/TtyFrontEnd.h"

namespace vsplink::host {

// `adminGroup`: members (and root) see every port.
ControlReply AnswerPorts(const tty::TtyFrontEnd& ttys, gid_t adminGroup,
                         const RequestContext& context);

ControlReply AnswerSerial(const tty::TtyFrontEnd& ttys, const control::Request& request,
                          const RequestContext& context);

}  // namespace vsplink::host
