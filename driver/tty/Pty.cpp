#include "driver/tty/Pty.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// The kernel's termios2 (see TermiosMapping.cpp): glibc's <termios.h> must stay out.
#include <asm/termbits.h>

namespace vsplink::tty {
namespace {

std::string Reason(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::unique_ptr<Pty> Pty::Open(std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0) {
    *error = Reason("posix_openpt");
    return nullptr;
  }
  char name[128];
  const int on = 1;
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
      ioctl(master, TIOCPKT, &on) != 0) {
    *error = Reason("preparing the pseudo-terminal");
    close(master);
    return nullptr;
  }
  // A slave that was never opened does not show as closed on the master: open it once, so that
  // Held() tells the truth from the start.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) close(slave);
  return std::unique_ptr<Pty>(new Pty(master, name));
}

Pty::~Pty() {
  close(master_);
}

bool Pty::GetSettings(TtySettings* settings) const {
  termios2 t{};
  if (ioctl(master_, TCGETS2, &t) != 0) return false;
  settings->iflag = t.c_iflag;
  settings->oflag = t.c_oflag;
  settings->cflag = t.c_cflag;
  settings->lflag = t.c_lflag;
  settings->line = t.c_line;
  static_assert(sizeof settings->cc == sizeof t.c_cc);
  std::memcpy(settings->cc, t.c_cc, sizeof t.c_cc);
  settings->ispeed = t.c_ispeed;
  settings->ospeed = t.c_ospeed;
  return true;
}

bool Pty::SetSettings(const TtySettings& settings) const {
  termios2 t{};
  t.c_iflag = settings.iflag;
  t.c_oflag = settings.oflag;
  t.c_cflag = settings.cflag;
  t.c_lflag = settings.lflag;
  t.c_line = settings.line;
  std::memcpy(t.c_cc, settings.cc, sizeof t.c_cc);
  t.c_ispeed = settings.ispeed;
  t.c_ospeed = settings.ospeed;
  return ioctl(master_, TCSETS2, &t) == 0;
}

bool Pty::Held() const {
  pollfd entry{master_, POLLIN, 0};
  if (poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & POLLHUP) == 0;
}

void Pty::DiscardInput() const {
  // What the master wrote may still wait in the slave's receive buffer, on its way to the line
  // discipline: flushing the master's output empties that buffer. Then termios set through the
  // master (they are the slave's) with a flush empty the line discipline's input.
  ioctl(master_, TCFLSH, TCOFLUSH);
  termios2 t{};
  if (ioctl(master_, TCGETS2, &t) == 0) ioctl(master_, TCSETSF2, &t);
}

gid_t PortGroup() {
  gid_t dialout = static_cast<gid_t>(-1);
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r("dialout", &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    dialout = found->gr_gid;
  }
  if (geteuid() == 0) return dialout;
  if (dialout != static_cast<gid_t>(-1)) {
    if (getegid() == dialout) return dialout;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count) {
      for (const gid_t member : groups) {
        if (member == dialout) return dialout;
      }
    }
  }
  return getegid();
}

bool Pty::GrantToPortGroup(std::string* error) const {
  const gid_t group = PortGroup();
  // Root without the group: the node keeps what devpts gave it.
  if (group == static_cast<gid_t>(-1)) return true;
  if (chown(slavePath_.c_str(), static_cast<uid_t>(-1), group) != 0) {
    *error = Reason(("chown " + slavePath_).c_str());
    return false;
  }
  if (chmod(slavePath_.c_str(), 0660) != 0) {
    *error = Reason(("chmod " + slavePath_).c_str());
    return false;
  }
  return true;
}

namespace {

// The folder of `link`, opened to reach the link by name: nothing planted in the path of a
// link is followed.
int OpenLinkFolder(const std::filesystem::path& link) {
  const std::filesystem::path folder = link.has_parent_path() ? link.parent_path() : ".";
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Where the symbolic link `name` in `folder` points; empty when it is none.
std::string LinkTarget(int folder, const std::string& name) {
  char buffer[4096];
  const ssize_t length = readlinkat(folder, name.c_str(), buffer, sizeof buffer - 1);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

// A tty link a host made: it points to a pseudo-terminal slave.
bool IsPtyLink(const std::string& target) {
  return target.rfind("/dev/pts/", 0) == 0;
}

}  // namespace

bool PointLink(const std::filesystem::path& link, const std::string& target, std::string* error) {
  const int folder = OpenLinkFolder(link);
  if (folder < 0) {
    *error = Reason(("cannot open the folder of " + link.string()).c_str());
    return false;
  }
  const std::string name = link.filename().string();
  bool done = false;
  struct stat existing {};
  if (fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISLNK(existing.st_mode) || !IsPtyLink(LinkTarget(folder, name)))) {
    // Somebody else's file, or a link to something that is no tty of a host: it stays, and the
    // port goes without its tty.
    *error = link.string() +
             (S_ISLNK(existing.st_mode) ? " is a symbolic link to something other than a tty"
                                        : " exists and is not a symbolic link") +
             ": left alone";
  } else {
    const std::string temporary = "." + name + ".new-" + std::to_string(getpid());
    unlinkat(folder, temporary.c_str(), 0);
    if (symlinkat(target.c_str(), folder, temporary.c_str()) != 0) {
      *error = Reason(("symlink " + (link.parent_path() / temporary).string()).c_str());
    } else if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
      *error = Reason(("rename to " + link.string()).c_str());
      unlinkat(folder, temporary.c_str(), 0);
    } else {
      done = true;
    }
  }
  close(folder);
  return done;
}

void RemoveLinkTo(const std::filesystem::path& link, const std::string& target) {
  const int folder = OpenLinkFolder(link);
  if (folder < 0) return;
  const std::string name = link.filename().string();
  if (LinkTarget(folder, name) == target) unlinkat(folder, name.c_str(), 0);
  close(folder);
}

}  // namespace vsplink::tty
