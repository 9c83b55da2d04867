// MappingSession: what the main window holds besides its controls — the model, the store, the
// system operations, the array read at the last load and the unchanged mark — with the load,
// the duplicate check and the whole apply. The window and the command line both drive it.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "manager/apply/AddComThread.h"
#include "manager/apply/DeviceOps.h"
#include "manager/apply/PortSteps.h"
#include "manager/model/DsList.h"
#include "manager/model/Messages.h"
#include "manager/model/Store.h"

namespace vsp::manager {

enum class ApplyOutcome {
  Stopped,  // the duplicate check reported a duplicate; nothing was done, the list is kept
  Applied,
  Failed,
};

class MappingSession {
 public:
  MappingSession(WindowsGeneration generation, registry::Hive& hive, profile::Profile& profile,
                 SystemContext context);

  TDsList& list() { return list_; }
  MappingStore& store() { return store_; }
  SystemDeviceOps& ops() { return ops_; }
  const std::vector<_COMINFO>& loadedArray() const { return loadedArray_; }
  size_t loadedCount() const { return loadedCount_; }
  bool unchanged() const { return unchanged_; }
  void SetUnchanged(bool unchanged) { unchanged_ = unchanged; }

  // Called on the main thread after every load (the view refills its list).
  std::function<void()> onLoaded;

  // Reads the store into a fresh array and the model, then the COM table and the secure port.
  void LoadAndShow();

  // Reports the first two ports sharing a COM number (kStrComAssignedTwice) and returns true.
  bool DuplicateComCheck(MessageSink& messages);

  // The apply with its progress window. nullopt when stopped by the duplicate check; else
  // whether the worker reported success.
  std::optional<bool> RunApply(ProgressWindow& window, MessageSink& messages);

  // The Apply action once confirmed: RunApply, reload, and the result message (kStrAppliedOk or
  // kStrAppliedChangeMode on success, kStrApplyFailed on failure).
  ApplyOutcome ApplyAndReport(ProgressWindow& window, MessageSink& messages);
  // RunApply and the reload, without the result message (the command line words its own).
  ApplyOutcome ApplyAndReload(ProgressWindow& window, MessageSink& messages);

  // The per-port steps that failed in the last apply, each with its port and cause.
  const std::vector<std::string>& applyFailures() const { return steps_.failures(); }

 private:
  TDsList list_;
  MappingStore store_;
  SystemDeviceOps ops_;
  GenerationPortSteps steps_;
  std::vector<_COMINFO> loadedArray_;
  size_t loadedCount_ = 0;
  bool unchanged_ = true;
};

}  // namespace vsp::manager
