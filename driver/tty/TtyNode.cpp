#include "driver/tty/TtyNode.h"

#include <cerrno>
#include <cstring>

#include "driver/tty/Descriptors.h"

namespace vsplink::tty {

TtyNode::~TtyNode() {
  Remove();
}

bool TtyNode::Replace(const TtySettings* base, const PortSettings& port, TtySettings* shown,
                      std::string* error) {
  std::unique_ptr<Pty> fresh = Pty::Open(error);
  if (!fresh) return false;
  TtySettings current;
  if (!fresh->GetSettings(&current)) {
    *error = std::string("cannot read the termios: ") + std::strerror(errno);
    return false;
  }
  if (base != nullptr) current = *base;
  if (!fresh->SetSettings(ShowPort(port, current)) || !fresh->GetSettings(shown)) {
    *error = std::string("cannot set the termios: ") + std::strerror(errno);
    return false;
  }
  // The reports of our own termios changes are no news.
  DrainDescriptor(fresh->master());
  std::string why;
  if (!fresh->GrantToPortGroup(&why)) config_.log(why);

  const int watch = config_.watcher->Add(fresh->slavePath(), config_.slaveEvent);
  if (watch < 0) {
    *error = std::string("cannot watch ") + fresh->slavePath() + ": " + std::strerror(errno);
    return false;
  }
  if (!PointLink(config_.link, fresh->slavePath(), error)) {
    config_.watcher->Remove(watch, config_.slaveEvent);
    // The kernel gave the old watch's number to this one: the old one had ended already.
    if (watch == watch_) watch_ = -1;
    return false;
  }
  // The old slave stays open (its master is held) until the pty is replaced below, so its watch
  // is still ours: only a number the kernel reused for the new watch is kept.
  if (watch_ != watch) Unwatch();
  watch_ = watch;
  {
    std::lock_guard lock(mutex_);
    pty_ = std::move(fresh);  // the old master closes: whoever held it sees the hang-up
  }
  if (config_.ports) config_.ports->Set(config_.link.filename().string(), pty_->slavePath());
  return true;
}

void TtyNode::Remove() {
  Unwatch();
  if (!pty_) return;
  if (config_.ports) config_.ports->Drop(config_.link.filename().string(), pty_->slavePath());
  RemoveLinkTo(config_.link, pty_->slavePath());
  std::lock_guard lock(mutex_);
  pty_.reset();  // an application still holding the tty sees it hang up
}

std::string TtyNode::SlavePath() const {
  std::lock_guard lock(mutex_);
  return pty_ ? pty_->slavePath() : std::string();
}

bool TtyNode::Held() const {
  std::lock_guard lock(mutex_);
  return pty_ != nullptr && pty_->Held();
}

void TtyNode::Unwatch() {
  if (watch_ < 0) return;
  config_.watcher->Remove(watch_, config_.slaveEvent);
  watch_ = -1;
}

}  // namespace vsplink::tty
