// TAddComThread: the apply worker. It compares and applies the working list port by port, runs
// the whole-list save, has the main thread reload the model, and notifies the service or the
// library of the family, reporting progress (0..100) on the way. Work that touches what the
// main thread shows is handed to it synchronously through the progress window.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "manager/apply/DeviceOps.h"
#include "manager/model/DsList.h"
#include "manager/model/Store.h"
#include "platform/process/Event.h"

namespace vsp::manager {

class TAddComThread;

// The modal progress window's part (TLoadForm): it runs on the main thread.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  // Runs `call` on the main thread and returns once it has run. Called by the worker.
  virtual void Synchronize(const std::function<void()>& call) = 0;
  // On the main thread: shows a new progress value.
  virtual void SetProgress(int percent) = 0;
  // Shows the window: resumes `worker` and services its Synchronize calls until the worker has
  // ended. The window's Cancel signals `cancel`.
  virtual void RunModal(TAddComThread& worker, process::Event& cancel) = 0;
};

class TAddComThread : public ProgressSink {
 public:
  struct Parts {
    TDsList& list;
    MappingStore& store;
    PortApplier& steps;
    SystemDeviceOps& ops;
    std::span<const _COMINFO> loadedArray;  // as read at the last load
    std::function<void()> reload;           // main thread: reload the store into the model
    std::function<void()> markUnchanged;    // main thread: Apply and Undo off
  };

  // Created suspended.
  TAddComThread(Parts parts, ProgressWindow& window);
  ~TAddComThread() override;
  TAddComThread(const TAddComThread&) = delete;
  TAddComThread& operator=(const TAddComThread&) = delete;

  void Resume();
  bool Finished() const { return finished_.load(); }
  // Waits for the end of the work; 1 success, 0 failure.
  int WaitFor();
  int progress() const { return progress_.load(); }

  // Stores the value and hands it to the progress window.
  void SetProgress(int percent) override;

 private:
  int Execute();

  Parts parts_;
  ProgressWindow& window_;
  std::thread thread_;
  std::atomic<int> progress_{0};
  std::atomic<bool> finished_{false};
  int returnValue_ = 0;
};

// Most records the worker hands to the whole-list save.
inline constexpr size_t kApplyArraySize = 512;

}  // namespace vsp::manager
