// A pseudo-terminal standing for the serial line of one port: what the driver sends on the
// data channel comes out of the pty's slave side, what a program writes to the slave goes back.
// The slave is kept open by us too, so that programs may open and close it at will, and it is
// put in raw mode so that bytes pass unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/devsim/Connection.h"
#include "tools/devsim/EventLoop.h"

namespace vsp::devsim {

class PtyBridge {
 public:
  explicit PtyBridge(EventLoop& loop);
  ~PtyBridge();
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  // Opens the pty; with a non-empty `link`, also makes the symbolic link `link` to the slave
  // (replacing an older symbolic link there, never another kind of file).
  bool Open(const std::string& link, std::string* error);
  const std::string& SlavePath() const { return slavePath_; }

  // `onData` gets what programs wrote to the slave; `onEmpty` runs when everything written to
  // the slave side has been taken by the pty.
  void Start(std::function<void(const uint8_t*, size_t)> onData, std::function<void()> onEmpty);
  void Write(const uint8_t* data, size_t size);
  size_t Pending() const { return master_ ? master_->Pending() : 0; }
  void PauseReading(bool paused);

 private:
  EventLoop& loop_;
  std::shared_ptr<Connection> master_;
  int slaveFd_ = -1;
  std::string slavePath_;
  std::string link_;
};

}  // namespace vsp::devsim
