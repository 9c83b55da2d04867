/*
 * Sends requests to a port's device and blocks the calling thread until each one has ended. Every
 * request passes through Finish, which lists it in the caller's CancelToken, waits, copies the
 * answer out and frees it. Another thread can end the wait by cancelling the token, which then
 * stays cancelled for later requests until it is reset. Open comes first, because the requests
 * carry the file it obtains.
 */
#include "driver/tty/PortClient.h"

#include <algorithm>
#include <cstring>

#include "driver/platform/ob.h"
#include "driver/port/SerialControl.h"

namespace vsplink::tty {

// The lock is held through the whole loop. Finish must pass Untrack, which takes the same lock,
// before it frees a request, so no pointer in the list can go stale here.
void CancelToken::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  for (PUSER_REQUEST request : inFlight_) IoCancelUserRequest(request);
}

// Affects later requests only; those already cancelled are not revived.
void CancelToken::Reset() {
  std::lock_guard lock(mutex_);
  cancelled_ = false;
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelToken::Track(PUSER_REQUEST request) {
  std::lock_guard lock(mutex_);
  inFlight_.push_back(request);
  // Covers a Cancel that came before the request was listed; a later one finds it in the list.
  // Adding and checking under one lock leaves no gap between the two.
  if (cancelled_) IoCancelUserRequest(request);
}

void CancelToken::Untrack(PUSER_REQUEST request) {
  std::lock_guard lock(mutex_);
  inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), request), inFlight_.end());
}

PortClient::~PortClient() {
  Close();
}

NTSTATUS PortClient::Open() {
  if (file_ != nullptr) return STATUS_SUCCESS;
  return IoOpenUserFile(portLink_, &file_);
}

// Closing a client that is not open succeeds, so the destructor may follow an explicit Close.
NTSTATUS PortClient::Close() {
  if (file_ == nullptr) return STATUS_SUCCESS;
  // Only a lack of memory leaves the file open; it is tried again, and then given up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const NTSTATUS status = IoCloseUserFile(file_);
    // Any other status, even a failure, counts as the end of the file, and the pointer is dropped
    // so that it is not used again.
    if (status != STATUS_INSUFFICIENT_RESOURCES) {
      file_ = nullptr;
      return status;
    }
  }
  Abandon();
  return STATUS_INSUFFICIENT_RESOURCES;
}

// Gives up the client's reference without sending a close, so it needs no memory for a request.
void PortClient::Abandon() {
  if (file_ == nullptr) return;
  ObDereferenceObject(file_);
  file_ = nullptr;
}

// Takes over `request` and frees it on every path. `send` is true for a request that was only
// built and false for one already issued. On failure nothing is copied and `got` stays 0.
NTSTATUS PortClient::Finish(PUSER_REQUEST request, void* output, ULONG outputLength, ULONG* got,
                            CancelToken& token, bool send) {
  if (got != nullptr) *got = 0;
  // Null means that the request could not be made, so there is nothing to wait for or free.
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  token.Track(request);
  if (send) IoSendUserRequest(request);
  IoWaitUserRequest(request, USER_WAIT_INFINITE);
  // Must come before the request is freed, or a Cancel from another thread could reach freed
  // memory. The status and output below are also read before that point.
  token.Untrack(request);
  const NTSTATUS status = IoUserRequestStatus(request).Status;
  if (NT_SUCCESS(status) && output != nullptr) {
    ULONG length = 0;
    const UCHAR* data = IoUserRequestOutput(request, &length);
    // Never more than the caller's buffer holds: an answer of 12 bytes for a buffer of 8 copies 8.
    length = std::min(length, outputLength);
    if (data != nullptr && length != 0) std::memcpy(output, data, length);
    if (got != nullptr) *got = length;
  }
  IoFreeUserRequest(request);
  return status;
}

NTSTATUS PortClient::Control(ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, CancelToken& token) {
  // Sent once tracked: a handler that waits in this thread can then be cancelled too.
  PUSER_REQUEST request =
      IoBuildDeviceControl(device_, file_, code, input, inputLength, outputLength, FALSE);
  ULONG got = 0;
  const NTSTATUS status = Finish(request, output, outputLength, &got, token, true);
  // A short answer leaves the caller's record half filled: not a success.
  if (NT_SUCCESS(status) && output != nullptr && got != outputLength) return STATUS_UNSUCCESSFUL;
  return status;
}

NTSTATUS PortClient::QuerySettings(PortSettings* settings, CancelToken& token) {
  // Filled step by step and handed over only when all four queries have succeeded, so a failure
  // halfway leaves the caller's settings as they were.
  PortSettings answer;
  SERIAL_BAUD_RATE rate{};
  NTSTATUS status = Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, sizeof rate, token);
  if (NT_SUCCESS(status)) {
    answer.BaudRate = rate.BaudRate;
    status = Control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &answer.LineControl,
                     sizeof answer.LineControl, token);
  }
  if (NT_SUCCESS(status)) {
    status = Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &answer.HandFlow,
                     sizeof answer.HandFlow, token);
  }
  if (NT_SUCCESS(status)) {
    status = Control(IOCTL_SERIAL_GET_CHARS, nullptr, 0, &answer.Chars, sizeof answer.Chars, token);
  }
  if (NT_SUCCESS(status)) *settings = answer;
  return status;
}

NTSTATUS PortClient::SetBaudRate(ULONG rate, CancelToken& token) {
  // With no output buffer, as in the other setters, Control skips its length check and the
  // request's status alone decides.
  const SERIAL_BAUD_RATE input{rate};
  return Control(IOCTL_SERIAL_SET_BAUD_RATE, &input, sizeof input, nullptr, 0, token);
}

NTSTATUS PortClient::SetLineControl(const SERIAL_LINE_CONTROL& line, CancelToken& token) {
  return Control(IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0, token);
}

NTSTATUS PortClient::SetChars(const SERIAL_CHARS& chars, CancelToken& token) {
  return Control(IOCTL_SERIAL_SET_CHARS, &chars, sizeof chars, nullptr, 0, token);
}

NTSTATUS PortClient::SetHandFlow(const SERIAL_HANDFLOW& hand, CancelToken& token) {
  return Control(IOCTL_SERIAL_SET_HANDFLOW, &hand, sizeof hand, nullptr, 0, token);
}

NTSTATUS PortClient::SetTimeouts(const SERIAL_TIMEOUTS& timeouts, CancelToken& token) {
  return Control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, token);
}

NTSTATUS PortClient::Purge(ULONG flags, CancelToken& token) {
  return Control(IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0, token);
}

NTSTATUS PortClient::WaitSent(ULONG waitMs, CancelToken& token) {
  // The value is not passed on, but it has to be received: Control treats an answer shorter than
  // it as a failure.
  ULONG sent = 0;
  return Control(IOCTL_PORT_WAIT_SENT, &waitMs, sizeof waitMs, &sent, sizeof sent, token);
}

NTSTATUS PortClient::Write(const void* data, ULONG length, CancelToken& token) {
  // Already issued when Finish lists it. A Cancel that falls in between is not lost, because Track
  // checks the flag.
  return Finish(IoIssueWrite(device_, file_, data, length), nullptr, 0, nullptr, token);
}

NTSTATUS PortClient::Read(void* buffer, ULONG length, ULONG* got, CancelToken& token) {
  // Fewer bytes than asked for is still a success here: a read of 100 that ends with 7 sets `got`
  // to 7.
  return Finish(IoIssueRead(device_, file_, length), buffer, length, got, token);
}

NTSTATUS PortClient::ReadWaiting(void* buffer, ULONG length, ULONG* got, CancelToken& token) {
  PUSER_REQUEST request =
      IoBuildDeviceControl(device_, file_, IOCTL_PORT_READ_WAITING, nullptr, 0, length, FALSE);
  // Goes to Finish directly rather than through Control, which would turn an answer shorter than
  // the buffer into a failure.
  return Finish(request, buffer, length, got, token, true);
}

}  // namespace vsplink::tty
