// Port to application: while the port is open for a program, one thread reads what the port has
// and writes it to the pty master. Its reads wait in this thread, on the data channel itself
// (IOCTL_PORT_READ_WAITING), so a byte from the device server wakes no other thread. A slow
// program fills the pty, which holds the reader back, which holds the port and the device server
// back.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "driver/tty/PortClient.h"

namespace vsplink::tty {

class PortReader {
 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    // A request of the reader failed with `status` (the tty looks for the port's removal).
    std::function<void(NTSTATUS status)> failed;
    // The reader gave up on a failure: the tty is to hang up.
    std::function<void()> hangUp;
    // The program the port was opened for has let go of the tty since (it may have opened it
    // again at once, before the tty thread could close the port): its bytes must not reach the
    // next session.
    std::function<bool()> sessionOver;
  };

  // `client` is the tty's open file of the port; it outlives the reader.
  PortReader(PortClient& client, Hooks hooks);
  // Stop().
  ~PortReader();
  PortReader(const PortReader&) = delete;
  PortReader& operator=(const PortReader&) = delete;

  // False with the reason when the reader's stop event cannot be made.
  bool Prepare(std::string* error);
  // Starts moving bytes to `master` (the reader must be stopped).
  void Start(int master);
  // Ends the thread: a read or wait in progress is cancelled, a write to a full master given up.
  void Stop();

 private:
  void Run(int master);
  // Whether the reader goes on after a failed request.
  bool CarriesOn(NTSTATUS status, const char* what);
  bool WriteToMaster(int master, const UCHAR* data, size_t length);

  PortClient& client_;
  Hooks hooks_;
  std::thread thread_;
  CancelToken token_;
  int stop_ = -1;  // eventfd: ends a wait for room in the master
};

}  // namespace vsplink::tty
