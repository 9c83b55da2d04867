// The handlers of the serial control requests, one group per file, and the record they work on.
// DeviceControl.cpp admits the request, applies the code's size rule and calls the handler; unless
// the handler hands the request on (to a queue), the dispatcher completes it with the status the
// handler returns and the Information it set.
#pragma once

#include <cstring>

#include "driver/port/PortExtension.h"
#include "driver/port/SerialControl.h"

namespace vsplink {

struct ControlRequest {
  PortExtension* port;
  PIRP irp;
  PVOID buffer;               // the system buffer: input on entry, output on return
  ULONG inputLength;          // at least the code's minimum
  ULONG outputLength;         // at least the code's minimum
  ULONG_PTR information = 0;  // bytes of output, set by the handler on success
  bool handedOn = false;  // the handler gave the request to a queue; its status is returned as is

  template <typename T>
  T Input() const {
    T value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
  }
  template <typename T>
  NTSTATUS Output(const T& value) {
    std::memcpy(buffer, &value, sizeof value);
    information = sizeof value;
    return STATUS_SUCCESS;
  }
};

using ControlHandler = NTSTATUS (*)(ControlRequest& request);

// LineSettings.cpp: baud rate, line control, special characters, handshake, escape character.
NTSTATUS SetBaudRate(ControlRequest& request);
NTSTATUS GetBaudRate(ControlRequest& request);
NTSTATUS SetLineControl(ControlRequest& request);
NTSTATUS GetLineControl(ControlRequest& request);
NTSTATUS SetChars(ControlRequest& request);
NTSTATUS GetChars(ControlRequest& request);
NTSTATUS SetHandflow(ControlRequest& request);
NTSTATUS GetHandflow(ControlRequest& request);
NTSTATUS InsertLineStatus(ControlRequest& request);

// TimeoutSettings.cpp
NTSTATUS SetTimeouts(ControlRequest& request);
NTSTATUS GetTimeouts(ControlRequest& request);

// ModemLines.cpp: DTR, RTS, break, XON/XOFF state.
NTSTATUS SetDtr(ControlRequest& request);
NTSTATUS ClearDtr(ControlRequest& request);
NTSTATUS SetRts(ControlRequest& request);
NTSTATUS ClearRts(ControlRequest& request);
NTSTATUS GetDtrRts(ControlRequest& request);
NTSTATUS SetBreakOn(ControlRequest& request);
NTSTATUS SetBreakOff(ControlRequest& request);
NTSTATUS SetXoff(ControlRequest& request);
NTSTATUS SetXon(ControlRequest& request);

// StatusQueries.cpp: the state the port reports, and the requests that only succeed.
NTSTATUS GetModemStatus(ControlRequest& request);
NTSTATUS GetCommStatus(ControlRequest& request);
NTSTATUS GetProperties(ControlRequest& request);
NTSTATUS GetWaitMask(ControlRequest& request);
NTSTATUS GetConfigSize(ControlRequest& request);
NTSTATUS GetStats(ControlRequest& request);
NTSTATUS ClearStats(ControlRequest& request);
NTSTATUS QueryPortId(ControlRequest& request);
NTSTATUS GetTxPending(ControlRequest& request);
NTSTATUS GetRxCount(ControlRequest& request);
NTSTATUS DoNothing(ControlRequest& request);

// WaitSent.cpp
NTSTATUS WaitSent(ControlRequest& request);

// ReadWaiting.cpp
NTSTATUS ReadWaiting(ControlRequest& request);

}  // namespace vsplink
