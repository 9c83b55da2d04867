/*
 * Connects a pseudo-terminal to the event loop: the master side becomes a Connection, while the
 * slave side is merely held open. Open() has to succeed before Start(), Write() and PauseReading()
 * do anything; until then they return silently. When Open() reports an error, it has closed the
 * descriptors it opened and left the members unset.
 */
#include "tools/devsim/PtyBridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vsp::devsim {

PtyBridge::PtyBridge(EventLoop& loop) : loop_(loop) {}

PtyBridge::~PtyBridge() {
  if (master_) master_->Close();
  if (slaveFd_ >= 0) ::close(slaveFd_);
  // link_ is set only after Open() made the link itself, so a path it refused to replace is never
  // removed here.
  if (!link_.empty()) ::unlink(link_.c_str());
}

bool PtyBridge::Open(const std::string& link, std::string* error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) {
    *error = std::string("cannot open a pty: ") + std::strerror(errno);
    return false;
  }
  char name[128] = {};
  // The slave cannot be opened until unlockpt() has released it, so these calls come before
  // open().
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    *error = std::string("cannot set up the pty: ") + std::strerror(errno);
    ::close(master);
    return false;
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    ::close(master);
    return false;
  }
  // Without raw mode the terminal layer would echo input, wait for whole lines and translate line
  // ends.
  termios mode{};
  if (::tcgetattr(slave, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  if (!link.empty()) {
    struct stat existing {};
    // lstat() looks at the link itself, so a dangling link left by an earlier run is still found;
    // stat() would miss it and symlink() would then fail because the name exists.
    if (::lstat(link.c_str(), &existing) == 0) {
      if (!S_ISLNK(existing.st_mode)) {
        *error = link + " exists and is not a symbolic link";
        ::close(slave);
        ::close(master);
        return false;
      }
      ::unlink(link.c_str());
    }
    if (::symlink(name, link.c_str()) != 0) {
      *error = "cannot make the link " + link + ": " + std::strerror(errno);
      ::close(slave);
      ::close(master);
      return false;
    }
    link_ = link;
  }
  slaveFd_ = slave;
  slavePath_ = name;
  master_ = Connection::Create(loop_, master, slavePath_, /*socket=*/false);
  return true;
}

void PtyBridge::Start(std::function<void(const uint8_t*, size_t)> onData,
                      std::function<void()> onEmpty) {
  if (!master_) return;
  Connection::Callbacks callbacks;
  callbacks.onData = std::move(onData);
  callbacks.onEmpty = std::move(onEmpty);
  // The slave stays open on our side, so the master does not see a hang-up; an error here
  // leaves the port without its line until the mode is set again.
  callbacks.onClosed = [](const std::string&) {};
  master_->Start(std::move(callbacks));
}

void PtyBridge::Write(const uint8_t* data, size_t size) {
  if (master_) master_->Send(data, size);
}

void PtyBridge::PauseReading(bool paused) {
  if (master_) master_->PauseReading(paused);
}

}  // namespace vsp::devsim
