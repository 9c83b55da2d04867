// The requests the tty front end sends to one port, through the in-process I/O manager as an
// application's handle would: open and close, settings, reads, writes, purge.
// Every call waits for its request; a CancelToken lets another thread end those waits.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/userio.h"
#include "driver/tty/TermiosMapping.h"

namespace vsplink::tty {

// Cancels the requests of one thread from another. Once cancelled, the requests in flight are
// cancelled and new ones are cancelled as soon as they are issued, until Reset.
class CancelToken {
 public:
  void Cancel();
  void Reset();
  bool cancelled() const;

 private:
  friend class PortClient;
  void Track(PUSER_REQUEST request);
  void Untrack(PUSER_REQUEST request);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<PUSER_REQUEST> inFlight_;
};

class PortClient {
 public:
  // `portLink`: the port's DOS name ("\DosDevices\COM5"); `device`: its device object, which
  // the caller keeps referenced while the client is used.
  PortClient(std::u16string portLink, PDEVICE_OBJECT device)
      : portLink_(std::move(portLink)), device_(device) {}
  ~PortClient();
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  // The open request (the driver connects to the device server meanwhile) and, for an open
  // port, cleanup and close.
  NTSTATUS Open();
  NTSTATUS Close();
  // Lets go of the open file without a word to the driver: for a port being removed, whose
  // close could no longer run.
  void Abandon();
  bool IsOpen() const { return file_ != nullptr; }

  // The port's rate, line control, handshake and characters. Also on a closed port.
  NTSTATUS QuerySettings(PortSettings* settings, CancelToken& token);
  NTSTATUS SetBaudRate(ULONG rate, CancelToken& token);
  NTSTATUS SetLineControl(const SERIAL_LINE_CONTROL& line, CancelToken& token);
  NTSTATUS SetChars(const SERIAL_CHARS& chars, CancelToken& token);
  NTSTATUS SetHandFlow(const SERIAL_HANDFLOW& hand, CancelToken& token);
  NTSTATUS SetTimeouts(const SERIAL_TIMEOUTS& timeouts, CancelToken& token);
  NTSTATUS Purge(ULONG flags, CancelToken& token);
  // Waits up to `waitMs` until the port's writes have left it and the device server reports
  // its transmit buffer empty.
  NTSTATUS WaitSent(ULONG waitMs, CancelToken& token);

  // Waits for the write to complete.
  NTSTATUS Write(const void* data, ULONG length, CancelToken& token);
  // Up to `length` bytes into `buffer`; *got receives the count.
  NTSTATUS Read(void* buffer, ULONG length, ULONG* got, CancelToken& token);
  // Up to `length` bytes, waiting (without a time limit) until at least one is there.
  NTSTATUS ReadWaiting(void* buffer, ULONG length, ULONG* got, CancelToken& token);

  // Any device control request. An output shorter than `outputLength` is a failure.
  NTSTATUS Control(ULONG code, const void* input, ULONG inputLength, void* output,
                   ULONG outputLength, CancelToken& token);

 private:
  // Sends `request` when `send` (it was only built), waits for it, copies at most
  // `outputLength` bytes of its output, frees it.
  NTSTATUS Finish(PUSER_REQUEST request, void* output, ULONG outputLength, ULONG* got,
                  CancelToken& token, bool send = false);

  std::u16string portLink_;
  PDEVICE_OBJECT device_;
  PFILE_OBJECT file_ = nullptr;
};

}  // namespace vsplink::tty
