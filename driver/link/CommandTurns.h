// Turns on a port's command channel: the threads that want the channel queue in the order they
// asked and are handed it one after the other, so no caller can take it back again and again
// ahead of one that waits. The reservation holder's wait for its reply is woken by the parser.
// Zero-filled memory is an empty queue; everything here is under the cancel spin lock.
#pragma once

#include "driver/platform/ke.h"

namespace vsplink {

// One thread waiting for the channel; lives on that thread's stack while it waits.
struct CommandWaiter {
  CommandWaiter* Next;
  UCHAR Opcode;  // written into CommandFrame byte 0 when the channel is handed over
  bool Granted;  // the channel is this waiter's
  KEVENT Wake;   // set when granted, or when the command channel goes down
};

struct CommandTurns {
  CommandWaiter* First;  // oldest waiter
  CommandWaiter* Last;
  KEVENT* ReplyWake;  // the holder's reply wait, set by the parser and by a disconnect
};

}  // namespace vsplink
