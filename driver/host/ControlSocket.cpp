#include "driver/host/ControlSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/files/Directory.h"

namespace vsplink::host {
namespace {

using Clock = std::chrono::steady_clock;

// Room for a burst of clients: while a flood of one user is turned away, root's connection
// waits in this queue.
constexpr int kBacklog = 128;
constexpr mode_t kSocketMode = 0666;
constexpr mode_t kFolderMode = 0755;

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

bool MakeAddress(const std::filesystem::path& path, sockaddr_un* address) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// True when something listens on the socket file at `address`.
bool SomeoneListens(const sockaddr_un& address) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  return live;
}

// Removes the socket file `name` in `folder` when nobody listens on it; false with a reason for a
// live socket or another kind of file. A missing file is fine.
bool ClearStaleSocket(const vsp::files::Directory& folder, const std::string& name,
                      std::string* error) {
  const std::filesystem::path path = folder.path() / name;
  struct stat info {};
  if (!folder.Examine(name, &info)) {
    if (errno == ENOENT) return true;
    *error = ErrnoText("cannot examine " + path.string(), errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    *error = path.string() + " exists and is not a socket";
    return false;
  }
  sockaddr_un address{};
  if (MakeAddress(path, &address) && SomeoneListens(address)) {
    *error = "another process listens on " + path.string();
    return false;
  }
  if (unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    *error = ErrnoText("cannot remove the stale socket " + path.string(), errno);
    return false;
  }
  return true;
}

// The socket's folder, made when missing. Nobody but its owner may write in it: the socket
// file is made, examined and renamed there by name. A folder of ours loses the group's and
// others' write bits; somebody else's that others may write to is refused.
std::unique_ptr<vsp::files::Directory> OpenSocketFolder(const std::filesystem::path& path,
                                                        std::string* error) {
  std::unique_ptr<vsp::files::Directory> folder =
      vsp::files::Directory::Open(path, /*create=*/true, kFolderMode, error);
  if (!folder) {
    *error = "the control socket's folder: " + *error;
    return nullptr;
  }
  struct stat info {};
  if (fstat(folder->fd(), &info) != 0) {
    *error = ErrnoText("cannot examine " + path.string(), errno);
    return nullptr;
  }
  if ((info.st_mode & 022) == 0) return folder;
  if (info.st_uid == geteuid() && fchmod(folder->fd(), info.st_mode & 07755) == 0) return folder;
  *error = "the control socket's folder " + path.string() +
           " may be written by others: refused (give it a folder of its own)";
  return nullptr;
}

bool ReadPeer(int fd, PeerCredentials* peer) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  peer->pid = credentials.pid;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer->groups = std::move(groups);
      return true;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  // Without the supplementary groups only root and the primary group are let in.
  peer->groups.clear();
  return true;
}

int Remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

// Sends all of `text` before `deadline`; false when the client is gone or too slow.
bool SendAll(int fd, const std::string& text, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      const int timeout = Remaining(deadline);
      if (timeout == 0) return false;
      if (poll(&out, 1, timeout) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

enum class ReadResult { Line, Stopped, TimedOut, TooLong, Closed };

// Reads up to the first "\n" (not included in `line`); what follows it is ignored. The client
// may be silent for at most `idle` at a time.
ReadResult ReadLine(int fd, int stopFd, Clock::time_point deadline, std::chrono::milliseconds idle,
                    std::string* line) {
  std::string buffer;
  Clock::time_point quietUntil = Clock::now() + idle;
  char chunk[512];
  for (;;) {
    const size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      if (end > control::kMaxLine + 1) return ReadResult::TooLong;  // +1: a "\r"
      *line = buffer.substr(0, end);
      return ReadResult::Line;
    }
    if (buffer.size() > control::kMaxLine + 1) return ReadResult::TooLong;
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int timeout = Remaining(std::min(deadline, quietUntil));
    if (timeout == 0) return ReadResult::TimedOut;
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Closed;
    }
    if (fds[0].revents != 0) return ReadResult::Stopped;
    if (ready == 0) continue;  // the deadline is checked above
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      quietUntil = Clock::now() + idle;
    } else if (n == 0) {
      return ReadResult::Closed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadResult::Closed;
    }
  }
}

std::string ErrorLine(const std::string& reason) {
  return std::string(control::kErrorPrefix) + control::LineField(reason) + "\n";
}

}  // namespace

bool RequestContext::WaitAbandoned(std::chrono::milliseconds wait) const {
  pollfd fds[2] = {{stopFd_, POLLIN, 0}, {clientFd_, POLLIN | POLLRDHUP, 0}};
  const int timeout = static_cast<int>(std::min<long long>(wait.count(), 1000 * 60 * 60));
  const int ready = poll(fds, 2, std::max(timeout, 0));
  return ready > 0 && (fds[0].revents != 0 || fds[1].revents != 0);
}

std::unique_ptr<ControlSocket> ControlSocket::Create(const std::filesystem::path& path,
                                                     std::string* error) {
  // The socket is made under a temporary name and renamed into place once it listens with its
  // final mode and group: a client never finds a socket file that would refuse it.
  constexpr char kFreshSuffix[] = ".new";
  const std::filesystem::path fresh = path.string() + kFreshSuffix;
  sockaddr_un address{};
  sockaddr_un freshAddress{};
  if (!MakeAddress(path, &address) || !MakeAddress(fresh, &freshAddress)) {
    *error = "the control socket path " + path.string() + " is too long (at most " +
             std::to_string(sizeof(address.sun_path) - sizeof(kFreshSuffix)) + " bytes)";
    return nullptr;
  }
  std::unique_ptr<vsp::files::Directory> folder =
      OpenSocketFolder(path.has_parent_path() ? path.parent_path() : ".", error);
  if (!folder) return nullptr;
  const std::string name = path.filename().string();
  const std::string freshName = name + kFreshSuffix;
  if (!ClearStaleSocket(*folder, name, error) || !ClearStaleSocket(*folder, freshName, error)) {
    return nullptr;
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = ErrnoText("cannot create the control socket", errno);
    return nullptr;
  }
  // `code` is errno as the failed call left it, taken before anything else can change it.
  const auto fail = [&](const std::string& what, int code) {
    *error = ErrnoText(what, code);
    close(fd);
    unlinkat(folder->fd(), freshName.c_str(), 0);
    return nullptr;
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&freshAddress), sizeof(freshAddress)) != 0) {
    const int code = errno;
    return fail("cannot create the control socket " + fresh.string(), code);
  }
  if (listen(fd, kBacklog) != 0) return fail("cannot listen on the control socket", errno);
  if (fchmodat(folder->fd(), freshName.c_str(), kSocketMode, 0) != 0) {
    return fail("cannot set the mode of the control socket", errno);
  }
  struct stat info {};
  if (!folder->Examine(freshName, &info)) return fail("cannot examine the control socket", errno);
  if (renameat(folder->fd(), freshName.c_str(), folder->fd(), name.c_str()) != 0) {
    const int code = errno;
    return fail("cannot move the control socket to " + path.string(), code);
  }
  return std::unique_ptr<ControlSocket>(new ControlSocket(fd, path, info.st_dev, info.st_ino));
}

ControlSocket::ControlSocket(int fd, std::filesystem::path path, dev_t device, ino_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

ControlSocket::~ControlSocket() {
  close(fd_);
  struct stat info {};
  if (lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    unlink(path_.c_str());
  }
}

void ControlSocket::Report(const std::string& text) {
  std::lock_guard lock(reportMutex_);
  // The failures reported here repeat as fast as clients come: one line a second is enough.
  const Clock::time_point now = Clock::now();
  if (lastReport_ != Clock::time_point{} && now - lastReport_ < std::chrono::seconds(1)) return;
  lastReport_ = now;
  if (reporter_) reporter_(text);
}

void ControlSocket::Note(uid_t uid, ClientEvent event) {
  if (events_ != nullptr) events_->Note(uid, event);
}

bool ControlSocket::Admits(const PeerCredentials& peer, bool administrator) const {
  size_t others = 0;  // connections of users outside the reserved group
  size_t same = 0;    // of this user
  for (const Connection& connection : connections_) {
    if (!connection.administrator) ++others;
    if (connection.uid == peer.uid) ++same;
  }
  if (connections_.size() >= limits_.maxConnections) return false;
  if (!administrator &&
      others + std::min(limits_.reserved, limits_.maxConnections) >= limits_.maxConnections) {
    return false;
  }
  return peer.uid == 0 || same < limits_.perUser;
}

void ControlSocket::ReapConnections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlSocket::Serve(int stopFd, const Handler& handler) {
  constexpr std::chrono::seconds kFlushEvery{1};
  Clock::time_point flushed = Clock::now();
  for (;;) {
    if (events_ != nullptr && Clock::now() - flushed >= kFlushEvery) {
      flushed = Clock::now();
      events_->Flush(flushed);
    }
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, 1000);
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (ready == 0) continue;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) == 0) {
      // An error on the listening socket: report it and do not spin on it.
      Report("the control socket reports an error");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Report(ErrnoText("cannot accept a control connection", errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // The answers here fit the socket's buffer: sending them never waits.
    const auto turnAway = [&](const std::string& reason) {
      SendAll(client, ErrorLine(reason), Clock::now());
      close(client);
    };
    PeerCredentials peer;
    if (!ReadPeer(client, &peer)) {
      Note(static_cast<uid_t>(-1), ClientEvent::Unknown);
      turnAway("permission denied: the client cannot be identified");
      continue;
    }
    ReapConnections();
    const bool administrator = IsAdministrator(peer, adminGroup_);
    if (!Admits(peer, administrator)) {
      Note(peer.uid, ClientEvent::Refused);
      turnAway("the host is busy: too many requests at once");
      continue;
    }
    Connection& connection = connections_.emplace_back();
    connection.uid = peer.uid;
    connection.administrator = administrator;
    connection.thread = std::thread(
        [this, client, stopFd, &handler, &connection, peer = std::move(peer)]() mutable {
          ServeConnection(client, stopFd, std::move(peer), handler);
          close(client);
          connection.done = true;
        });
  }
  for (Connection& connection : connections_) connection.thread.join();
  connections_.clear();
}

void ControlSocket::ServeConnection(int fd, int stopFd, PeerCredentials peer,
                                    const Handler& handler) {
  const Clock::time_point deadline = Clock::now() + clientTimeout_;
  std::string line;
  switch (ReadLine(fd, stopFd, deadline, std::min(limits_.idle, clientTimeout_), &line)) {
    case ReadResult::Line:
      break;
    case ReadResult::TimedOut:
      Note(peer.uid, ClientEvent::Dropped);
      // A client that sends nothing is given no time to take its answer either.
      SendAll(fd, ErrorLine("no request line in time"), Clock::now());
      return;
    case ReadResult::TooLong:
      SendAll(fd, ErrorLine("the request is too long"), deadline);
      return;
    case ReadResult::Stopped:
    case ReadResult::Closed:
      return;
  }
  std::string error;
  const std::optional<control::Request> request = control::ParseRequest(line, &error);
  if (!request) {
    SendAll(fd, ErrorLine(error), deadline);
    return;
  }
  const uid_t uid = peer.uid;
  const ControlReply reply = handler(*request, RequestContext(std::move(peer), fd, stopFd));
  std::string text;
  for (std::string data : reply.lines) {
    for (char& c : data) {
      if (control::IsControlCharacter(c) && c != '\t') c = '?';
    }
    text += data + "\n";
  }
  text += reply.ok ? std::string(control::kOkLine) + "\n" : ErrorLine(reply.reason);
  // The work is done: the answer gets its own time to leave.
  if (!SendAll(fd, text, Clock::now() + clientTimeout_)) Note(uid, ClientEvent::LeftEarly);
}

}  // namespace vsplink::host
