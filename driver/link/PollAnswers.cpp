/*
 * The runs form a circular array: the newest sits at First + Used - 1 modulo kPollRuns, and taking
 * answers counts the oldest run down before First moves on.
 */
#include "driver/link/PollAnswers.h"

namespace vsplink {

bool QueuePoll(PollAnswers* polls, UCHAR value) {
  if (value == 0) return false;
  const bool wasEmpty = polls->Used == 0;
  if (!wasEmpty) {
    PollRun& last = polls->Runs[(polls->First + polls->Used - 1) % kPollRuns];
    // A full count would wrap to 0, so the next equal poll starts a new run.
    if (last.Value == value && last.Count != 0xFFFFFFFFu) {
      ++last.Count;
      return false;
    }
  }
  if (polls->Used == kPollRuns) return false;
  polls->Runs[(polls->First + polls->Used) % kPollRuns] = PollRun{value, 1};
  ++polls->Used;
  return wasEmpty;
}

ULONG TakePolls(PollAnswers* polls, PUCHAR values, ULONG max) {
  ULONG taken = 0;
  while (taken < max && polls->Used != 0) {
    PollRun& run = polls->Runs[polls->First];
    while (taken < max && run.Count != 0) {
      values[taken++] = run.Value;
      --run.Count;
    }
    // Taking 3 from a run of 5 leaves it at the head with 2.
    if (run.Count == 0) {
      polls->First = (polls->First + 1) % kPollRuns;
      --polls->Used;
    }
  }
  return taken;
}

void ForgetPolls(PollAnswers* polls) {
  polls->First = 0;
  polls->Used = 0;
}

}  // namespace vsplink
