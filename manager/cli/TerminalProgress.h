// The apply progress on a terminal: "processing ... n%" with a bar, redrawn in place. An
// interrupt (Ctrl+C) while it is shown is the progress window's Cancel.
#pragma once

#include <ostream>

#include "manager/apply/QueuedProgressWindow.h"

namespace vsp::manager::cli {

class TerminalProgressWindow : public QueuedProgressWindow {
 public:
  // Draws on `out` only when `draw` is set.
  TerminalProgressWindow(std::ostream& out, bool draw) : out_(out), draw_(draw) {}

  void RunModal(TAddComThread& worker, process::Event& cancel) override;

 protected:
  void OnProgress(int percent) override;

 private:
  std::ostream& out_;
  bool draw_;
  bool drawn_ = false;
};

}  // namespace vsp::manager::cli
