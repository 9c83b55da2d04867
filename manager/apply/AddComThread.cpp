/*
 * Runs one apply on a worker thread: Resume starts Execute, and WaitFor or the destructor joins
 * it. The result of CompareAndApply steers the work: -1 ends with 0, 1 goes on to the save, the
 * reload and the notice to the system, and another value skips these and ends with 1. Purging,
 * reloading and progress display cross to the main thread through Synchronize, so the worker
 * pauses for each.
 */
#include "manager/apply/AddComThread.h"

#include <algorithm>

namespace vsp::manager {

TAddComThread::TAddComThread(Parts parts, ProgressWindow& window)
    : parts_(std::move(parts)), window_(window) {}

TAddComThread::~TAddComThread() {
  if (thread_.joinable()) thread_.join();
}

void TAddComThread::Resume() {
  if (thread_.joinable() || finished_) return;
  thread_ = std::thread([this] {
    // The result is stored before the flag, so a thread that sees Finished() true finds
    // returnValue_ set.
    returnValue_ = Execute();
    finished_ = true;
  });
}

int TAddComThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
  return returnValue_;
}

void TAddComThread::SetProgress(int percent) {
  progress_ = percent;
  window_.Synchronize([this, percent] { window_.SetProgress(percent); });
}

int TAddComThread::Execute() {
  TDsList& list = parts_.list;
  window_.Synchronize([&list] { list.PurgeRemoved(); });
  const int r = list.CompareAndApply(true, &parts_.steps, this);
  int result = 1;
  if (r == -1) {
    result = 0;
  } else if (r == 1) {
    std::vector<_COMINFO> array(kApplyArraySize);
    // A list of 600 ports hands over its first 512 records, a list of 3 just those 3.
    const size_t count = std::min(list.ports.size(), kApplyArraySize);
    std::copy_n(list.ports.begin(), count, array.begin());
    parts_.store.SaveAll(std::span<const _COMINFO>(array.data(), count), parts_.loadedArray);
    list.ClearLists();
    if (parts_.reload) window_.Synchronize(parts_.reload);
    const WindowsGeneration generation = parts_.store.generation();
    if (IsPlugAndPlayGeneration(generation)) {
      parts_.ops.NotifySecureService();
    } else if (generation == WindowsGeneration::Win9x && !parts_.ops.CallFreshPort()) {
      // The refresh did not happen: the apply counts as done, the window stays changed.
      SetProgress(100);
      return 1;
    }
    SetProgress(100);
    if (parts_.markUnchanged) window_.Synchronize(parts_.markUnchanged);
    return 1;
  }
  SetProgress(100);
  return result;
}

}  // namespace vsp::manager
