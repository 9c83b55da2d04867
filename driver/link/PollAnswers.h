// The device's polls waiting for their answers, in the order they came. Runs of equal values are
// counted rather than stored, so a burst of one value costs one entry; distinct values beyond
// kPollRuns (a device that never lets the monitor catch up) are dropped. Zero-filled
// memory is an empty queue. Callers hold the cancel spin lock.
#pragma once

#include "driver/platform/ntdef.h"

namespace vsplink {

inline constexpr ULONG kPollRuns = 16;

struct PollRun {
  UCHAR Value;
  ULONG Count;
};

struct PollAnswers {
  PollRun Runs[kPollRuns];
  ULONG First;  // index of the oldest run
  ULONG Used;   // runs held
};

// Queues the answer to a poll carrying `value` (0 is never answered: nothing is queued). True
// when the queue was empty before, i.e. the monitor has to be woken.
bool QueuePoll(PollAnswers* polls, UCHAR value);
// Takes up to `max` answers, oldest first, into `values`; returns how many.
ULONG TakePolls(PollAnswers* polls, PUCHAR values, ULONG max);
// Empties the queue (a new connection, or answers that could not be sent).
void ForgetPolls(PollAnswers* polls);

}  // namespace vsplink
