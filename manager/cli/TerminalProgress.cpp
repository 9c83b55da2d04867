/*
 * Shows apply progress as a text bar and turns SIGINT into a cancel. RunModal publishes the cancel
 * event in a global, because a signal handler receives no object pointer, and installs the handler
 * around the base class's modal run. Afterwards it restores the previous handler before clearing
 * the global.
 */
#include "manager/cli/TerminalProgress.h"

#include <signal.h>

#include <atomic>
#include <string>

namespace vsp::manager::cli {
namespace {

std::atomic<process::Event*> gCancelEvent{nullptr};

void OnInterrupt(int) {
  if (process::Event* event = gCancelEvent.load()) event->Set();
}

constexpr int kBarWidth = 30;

}  // namespace

void TerminalProgressWindow::RunModal(TAddComThread& worker, process::Event& cancel) {
  gCancelEvent = &cancel;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const bool installed = ::sigaction(SIGINT, &action, &previous) == 0;
  QueuedProgressWindow::RunModal(worker, cancel);
  if (installed) ::sigaction(SIGINT, &previous, nullptr);
  gCancelEvent = nullptr;
  if (drawn_) out_ << '\n' << std::flush;
}

void TerminalProgressWindow::OnProgress(int percent) {
  if (!draw_) return;
  const int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  // Integer division rounds down: 50% fills 15 of 30 cells, 99% fills 29.
  const int filled = clamped * kBarWidth / 100;
  out_ << "\r[" << std::string(static_cast<size_t>(filled), '#')
       << std::string(static_cast<size_t>(kBarWidth - filled), '.') << "] processing ... "
       << clamped << "%" << std::flush;
  drawn_ = true;
}

}  // namespace vsp::manager::cli
