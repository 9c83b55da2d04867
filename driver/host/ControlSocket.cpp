#include "driver/host/ControlSocket.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vsplink::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 16;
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

// Removes a socket file nobody listens on; false with a reason for a live socket or another
// kind of file. A missing file is fine.
bool ClearStaleSocket(const std::filesystem::path& path, std::string* error) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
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
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = ErrnoText("cannot remove the stale socket " + path.string(), errno);
    return false;
  }
  return true;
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

// Reads up to the first "\n" (not included in `line`); what follows it is ignored.
ReadResult ReadLine(int fd, int stopFd, Clock::time_point deadline, std::string* line) {
  std::string buffer;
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
    const int timeout = Remaining(deadline);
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
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      *error = "cannot make the control socket's folder " + folder.string() + ": " + ec.message();
      return nullptr;
    }
    chmod(folder.c_str(), kFolderMode);
  }
  if (!ClearStaleSocket(path, error) || !ClearStaleSocket(fresh, error)) return nullptr;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = ErrnoText("cannot create the control socket", errno);
    return nullptr;
  }
  // `code` is errno as the failed call left it, taken before anything else can change it.
  const auto fail = [&](const std::string& what, int code) {
    *error = ErrnoText(what, code);
    close(fd);
    unlink(fresh.c_str());
    return nullptr;
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&freshAddress), sizeof(freshAddress)) != 0) {
    const int code = errno;
    return fail("cannot create the control socket " + fresh.string(), code);
  }
  if (listen(fd, kBacklog) != 0) return fail("cannot listen on the control socket", errno);
  if (chmod(fresh.c_str(), kSocketMode) != 0) {
    return fail("cannot set the mode of the control socket", errno);
  }
  struct stat info {};
  if (lstat(fresh.c_str(), &info) != 0) return fail("cannot examine the control socket", errno);
  if (rename(fresh.c_str(), path.c_str()) != 0) {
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
  if (reporter_) reporter_(text);
}

size_t ControlSocket::ReapConnections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  return connections_.size();
}

void ControlSocket::Serve(int stopFd, const Handler& handler) {
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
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
    if (ReapConnections() >= kMaxConnections) {
      Report("too many control connections at once: one is turned away");
      SendAll(client, ErrorLine("the host is busy: too many requests at once"),
              Clock::now() + std::chrono::milliseconds(100));
      close(client);
      continue;
    }
    Connection& connection = connections_.emplace_back();
    connection.thread = std::thread([this, client, stopFd, &handler, &connection] {
      ServeConnection(client, stopFd, handler);
      close(client);
      connection.done = true;
    });
  }
  for (Connection& connection : connections_) connection.thread.join();
  connections_.clear();
}

void ControlSocket::ServeConnection(int fd, int stopFd, const Handler& handler) {
  const Clock::time_point deadline = Clock::now() + clientTimeout_;
  PeerCredentials peer;
  if (!ReadPeer(fd, &peer)) {
    Report(ErrnoText("cannot identify a control client", errno));
    SendAll(fd, ErrorLine("permission denied: the client cannot be identified"), deadline);
    return;
  }
  std::string line;
  switch (ReadLine(fd, stopFd, deadline, &line)) {
    case ReadResult::Line:
      break;
    case ReadResult::TimedOut:
      SendAll(fd, ErrorLine("no request line in time"), Clock::now() + clientTimeout_);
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
  if (!SendAll(fd, text, Clock::now() + clientTimeout_)) {
    Report("a control client left before taking its answer");
  }
}

}  // namespace vsplink::host
