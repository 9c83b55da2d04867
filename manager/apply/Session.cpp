/*
 * Carries an edited port list to the system and back. An apply first refuses duplicate COM
 * numbers, then starts a worker on the model, the store and the array from the last load, while
 * the window serves that worker until it ends. The list is then read again from the store, so the
 * model shows what was really stored after success and failure alike. A stop by the duplicate
 * check skips the reload, which keeps the user's edits.
 */
#include "manager/apply/Session.h"

#include "manager/model/IpText.h"
#include "manager/model/StringTable.h"

namespace vsp::manager {

// The fields' order in the class matters: ops_ takes store_, and steps_ takes list_ and ops_, so
// the ones referred to must be declared first.
MappingSession::MappingSession(WindowsGeneration generation, registry::Hive& hive,
                               profile::Profile& profile, SystemContext context)
    : list_(generation, &hive),
      store_(generation, hive, profile),
      ops_(std::move(context), store_),
      steps_(generation, list_, ops_) {}

void MappingSession::LoadAndShow() {
  loadedArray_.assign(kComTableSize, _COMINFO{});
  const size_t capacity = static_cast<size_t>(list_.MaxComCount());
  loadedCount_ = store_.ReadStore(std::span<_COMINFO>(loadedArray_.data(), capacity));
  list_.LoadFromStore(std::span<const _COMINFO>(loadedArray_.data(), loadedCount_));
  if (onLoaded) onLoaded();
  // onLoaded has already run here, so a callback must not count on this refresh or on the secure
  // port read below.
  list_.RefreshComTable();
  list_.MarkAssigned();
  store_.ReadSecurePort(&list_.secureTcpPort);
}

// Compares zero-based COM indexes. With COM5, COM6 and COM5 it stops at i = 0, j = 2, so the
// message names the earlier port first.
bool MappingSession::DuplicateComCheck(MessageSink& messages) {
  const std::vector<_COMINFO>& ports = list_.ports;
  for (size_t i = 0; i < ports.size(); ++i) {
    for (size_t j = 0; j < ports.size(); ++j) {
      if (i == j || ports[i].comIndex != ports[j].comIndex) continue;
      messages.Show(MessageKind::Error, LoadStr(kStrComAssignedTwice) + " " +
                                            FormatIp(ports[i].ip, true) + " " + LoadStr(kStrPort) +
                                            "1" + " , " + FormatIp(ports[j].ip, true) + " " +
                                            LoadStr(kStrPort) + "1");
      return true;
    }
  }
  return false;
}

std::optional<bool> MappingSession::RunApply(ProgressWindow& window, MessageSink& messages) {
  // Going on would install two ports under one COM name.
  if (DuplicateComCheck(messages)) return std::nullopt;
  steps_.ClearFailures();
  process::Event cancel(process::Event::Reset::Auto);
  ops_.SetCancelEvent(&cancel);
  TAddComThread worker(
      TAddComThread::Parts{list_, store_, steps_, ops_,
                           std::span<const _COMINFO>(loadedArray_.data(), loadedCount_),
                           [this] { LoadAndShow(); }, [this] { unchanged_ = true; }},
      window);
  window.RunModal(worker, cancel);
  const int result = worker.WaitFor();
  // The event is a local of this call while ops_ lives on, so the pointer is withdrawn once the
  // worker has ended.
  ops_.SetCancelEvent(nullptr);
  return result == 1;
}

ApplyOutcome MappingSession::ApplyAndReload(ProgressWindow& window, MessageSink& messages) {
  const std::optional<bool> result = RunApply(window, messages);
  if (!result) return ApplyOutcome::Stopped;
  list_.ClearLists();
  LoadAndShow();
  return *result ? ApplyOutcome::Applied : ApplyOutcome::Failed;
}

ApplyOutcome MappingSession::ApplyAndReport(ProgressWindow& window, MessageSink& messages) {
  const ApplyOutcome outcome = ApplyAndReload(window, messages);
  if (outcome == ApplyOutcome::Applied) {
    // The rows are those of the reload: an apply that leaves no port gets the plain message.
    messages.Show(MessageKind::Information,
                  LoadStr(list_.rows.empty() ? kStrAppliedOk : kStrAppliedChangeMode));
  } else if (outcome == ApplyOutcome::Failed) {
    messages.Show(MessageKind::Error, LoadStr(kStrApplyFailed));
  }
  return outcome;
}

}  // namespace vsp::manager
