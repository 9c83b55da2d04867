/*
 * Turns an address and port into a non-blocking listening socket and hands accepted connections to
 * a callback. Listener opens through BindSocket and gives the descriptor to WatchedSocket, which
 * owns it together with its event loop watch. When the loop reports the socket readable,
 * OnReadable accepts what is waiting and passes the new descriptors on; nothing here closes them
 * afterwards. Addresses and ports are kept in host byte order and converted at the system calls.
 */
#include "tools/devsim/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsp::devsim {

bool ParseIpv4(const std::string& text, uint32_t* address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

std::string FormatIpv4(uint32_t address) {
  in_addr value{};
  value.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

int BindSocket(int type, uint32_t host, uint16_t* port, const std::function<void(int fd)>& prepare,
               bool* bindFailed) {
  *bindFailed = false;
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (prepare) prepare(fd);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(*port);
  where.sin_addr.s_addr = htonl(host);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    // close() may overwrite errno, and callers build their message from the bind failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    *bindFailed = true;
    return -1;
  }
  // With port 0 the system has chosen a number at bind time, so it is read back from the socket.
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  *port = ntohs(where.sin_port);
  return fd;
}

bool WatchedSocket::Watch(int fd, std::function<void()> onReadable) {
  // A socket watched before is dropped first, so one object holds at most one descriptor.
  Close();
  watch_ =
      loop_.Watch(fd, EPOLLIN, [onReadable = std::move(onReadable)](uint32_t) { onReadable(); });
  if (watch_ == 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void WatchedSocket::Close() {
  if (fd_ < 0) return;
  // The watch goes before the descriptor: once closed, the number can be reused by another socket.
  loop_.Unwatch(watch_);
  ::close(fd_);
  fd_ = -1;
  watch_ = 0;
}

Listener::Listener(EventLoop& loop, std::string address, uint16_t port, AcceptCallback onAccept)
    : loop_(loop),
      address_(std::move(address)),
      port_(port),
      onAccept_(std::move(onAccept)),
      socket_(loop) {}

Listener::~Listener() {
  Close();
}

bool Listener::Open(std::string* error) {
  if (IsOpen()) return true;
  uint32_t host = 0;
  if (!ParseIpv4(address_, &host)) {
    *error = "not an IPv4 address: " + address_;
    return false;
  }
  bool bindFailed = false;
  uint16_t port = port_;
  const int fd = BindSocket(SOCK_STREAM, host, &port, {}, &bindFailed);
  if (fd < 0 && !bindFailed) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (fd < 0 || ::listen(fd, 64) != 0) {
    *error = "cannot listen on " + address_ + ":" + std::to_string(port_) + ": " +
             std::strerror(errno) +
             (errno == EACCES && port_ < 1024 ? " (ports below 1024 need privileges)" : "");
    if (fd >= 0) ::close(fd);
    return false;
  }
  // Keeps the number actually bound: a Listener made with port 0 asks for the same port when it is
  // opened again.
  port_ = port;
  if (socket_.Watch(fd, [this] { OnReadable(); })) return true;
  *error = "cannot watch the listening socket";
  return false;
}

void Listener::Close() {
  if (!IsOpen()) return;
  // A pause timer left running would fire later and modify a watch that no longer exists.
  loop_.Cancel(pauseTimer_);
  pauseTimer_ = 0;
  socket_.Close();
}

void Listener::OnReadable() {
  // A bounded batch per round, so that one busy port cannot starve the others.
  for (int i = 0; i < 16 && IsOpen(); ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: stop listening a moment instead of spinning on the event.
        loop_.Modify(socket_.watch(), 0);
        loop_.Cancel(pauseTimer_);
        pauseTimer_ = loop_.After(100, [this] {
          pauseTimer_ = 0;
          loop_.Modify(socket_.watch(), EPOLLIN);
        });
      }
      return;  // EAGAIN, or a connection that went away before we took it
    }
    const int one = 1;
    // Each message of the device goes out in its own segment, as soon as it is sent.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The callback may close this listener, which is why the loop tests IsOpen() before the next
    // accept.
    onAccept_(fd,
              FormatIpv4(ntohl(peer.sin_addr.s_addr)) + ":" + std::to_string(ntohs(peer.sin_port)));
  }
}

}  // namespace vsp::devsim
