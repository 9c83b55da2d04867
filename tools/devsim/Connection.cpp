/*
 * Moves bytes between file descriptors and callbacks on an event loop without blocking. Outgoing
 * messages wait in a queue that Flush() drains, called by Send() for the first message and on
 * write readiness for the rest; UpdateEvents() keeps the watched events in step with the queue and
 * the pause state. An error or end of stream closes the descriptor at once, while its callback is
 * deferred to the end of the round. The connecting half waits for a non-blocking connect and hands
 * over the socket, or the reason for failure, through Finish().
 */
#include "tools/devsim/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsp::devsim {

namespace {
constexpr size_t kReadChunk = 65536;
}

std::shared_ptr<Connection> Connection::Create(EventLoop& loop, int fd, std::string peer,
                                               bool socket) {
  return std::shared_ptr<Connection>(new Connection(loop, fd, std::move(peer), socket));
}

Connection::Connection(EventLoop& loop, int fd, std::string peer, bool socket)
    : loop_(loop), fd_(fd), peer_(std::move(peer)), socket_(socket) {}

Connection::~Connection() {
  Close();
}

void Connection::Start(Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  if (fd_ < 0 || watch_ != 0) return;
  // The watch holds only a weak pointer, so it does not keep the connection alive once its owners
  // have let go.
  std::weak_ptr<Connection> weak = weak_from_this();
  watch_ = loop_.Watch(fd_, EPOLLIN, [weak](uint32_t events) {
    if (auto self = weak.lock()) self->OnEvents(events);
  });
  if (watch_ == 0) Fail("cannot watch the socket");
}

void Connection::UpdateEvents() {
  if (fd_ < 0) return;
  uint32_t events = 0;
  if (!paused_) events |= EPOLLIN;
  if (!queue_.empty()) events |= EPOLLOUT;
  loop_.Modify(watch_, events);
}

// True means accepted, not sent: if the write in Flush() fails, the queue is dropped and the
// reason arrives later through onClosed.
bool Connection::Send(std::vector<uint8_t> message) {
  if (fd_ < 0) return false;
  if (message.empty()) return true;
  pending_ += message.size();
  queue_.push_back(std::move(message));
  if (queue_.size() == 1) Flush();
  UpdateEvents();
  return true;
}

void Connection::PauseReading(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  UpdateEvents();
}

void Connection::Close(bool reset) {
  if (fd_ < 0) return;
  loop_.Unwatch(watch_);
  watch_ = 0;
  if (reset && socket_) {
    linger option{};
    // Lingering switched on with a time of zero makes close() discard unsent data and send a
    // reset.
    option.l_onoff = 1;
    option.l_linger = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  ::close(fd_);
  fd_ = -1;
  queue_.clear();
  pending_ = 0;
  // Releasing may drop the last reference, so it comes last and no member is touched after it.
  if (closeWhenFlushed_) {
    closeWhenFlushed_ = false;
    loop_.Release(this);
  }
}

void Connection::CloseWhenFlushed() {
  if (queue_.empty()) {
    Close();
  } else {
    closeWhenFlushed_ = true;
    loop_.Keep(shared_from_this());
    PauseReading(true);
  }
}

void Connection::Fail(const std::string& reason) {
  if (fd_ < 0) return;
  Close();
  // Reported from the end of the round: the caller may be in the middle of a Send().
  std::weak_ptr<Connection> weak = weak_from_this();
  auto onClosed = callbacks_.onClosed;
  loop_.Defer([weak, onClosed, reason] {
    if (weak.lock() && onClosed) onClosed(reason);
  });
}

void Connection::OnEvents(uint32_t events) {
  // A callback or Close() below can drop the last other reference; this one keeps the object valid
  // until the function returns.
  auto keepAlive = shared_from_this();
  if (events & EPOLLERR) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    Fail(error ? std::strerror(error) : "socket error");
    return;
  }
  if ((events & EPOLLOUT) && fd_ >= 0) Flush();
  if (fd_ < 0) return;
  // Input goes before a hang-up, so bytes the peer sent just before closing still reach onData.
  if (events & EPOLLIN) {
    ReadOnce();
  } else if (events & EPOLLHUP) {
    Fail("closed by peer");
  }
}

void Connection::ReadOnce() {
  uint8_t buffer[kReadChunk];
  const ssize_t got =
      socket_ ? ::recv(fd_, buffer, sizeof buffer, 0) : ::read(fd_, buffer, sizeof buffer);
  if (got > 0) {
    if (callbacks_.onData) callbacks_.onData(buffer, static_cast<size_t>(got));
  } else if (got == 0) {
    Fail("closed by peer");
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    Fail(std::strerror(errno));
  }
}

void Connection::Flush() {
  bool emptied = false;
  while (!queue_.empty() && fd_ >= 0) {
    std::vector<uint8_t>& front = queue_.front();
    const uint8_t* data = front.data() + frontOffset_;
    const size_t size = front.size() - frontOffset_;
    const ssize_t sent =
        socket_ ? ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd_, data, size);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      Fail(std::strerror(errno));
      return;
    }
    frontOffset_ += static_cast<size_t>(sent);
    pending_ -= static_cast<size_t>(sent);
    // A short write leaves the rest for the next EPOLLOUT: if 6 of 10 bytes are taken,
    // frontOffset_ is 6 and the next call sends the last 4.
    if (frontOffset_ < front.size()) break;
    queue_.pop_front();
    frontOffset_ = 0;
    emptied = queue_.empty();
  }
  UpdateEvents();
  if (!emptied) return;
  if (closeWhenFlushed_) {
    Close();
    return;
  }
  if (callbacks_.onEmpty) {
    // Reported from the end of the round, never from inside Send().
    std::weak_ptr<Connection> weak = weak_from_this();
    auto onEmpty = callbacks_.onEmpty;
    loop_.Defer([weak, onEmpty] {
      auto self = weak.lock();
      if (self && self->IsOpen() && self->queue_.empty()) onEmpty();
    });
  }
}

Connector::Connector(EventLoop& loop, uint32_t address, uint16_t port, int64_t timeoutMs, Done done)
    : loop_(loop), done_(std::move(done)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  std::string error;
  if (fd_ >= 0) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    // A non-blocking connect normally reports EINPROGRESS. The socket becoming writable then marks
    // the end of the attempt, and SO_ERROR tells success from failure.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 &&
        errno != EINPROGRESS) {
      error = std::strerror(errno);
    }
  } else {
    error = std::strerror(errno);
  }
  if (!error.empty()) {
    // Reported from the next round, never from inside the constructor.
    startTimer_ = loop_.After(0, [this, error] {
      startTimer_ = 0;
      Finish(-1, error);
    });
    return;
  }
  watch_ = loop_.Watch(fd_, EPOLLOUT, [this](uint32_t) {
    int status = 0;
    socklen_t length = sizeof status;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &status, &length);
    if (status != 0) {
      Finish(-1, std::strerror(status));
      return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Taken out of fd_ first, because Finish() closes whatever fd_ still holds.
    const int fd = fd_;
    fd_ = -1;
    Finish(fd, "");
  });
  timer_ = loop_.After(timeoutMs, [this] {
    timer_ = 0;
    Finish(-1, "connect timed out");
  });
}

// The loop callbacks capture a bare this, so they must be gone before the object is.
Connector::~Connector() {
  loop_.Cancel(timer_);
  loop_.Cancel(startTimer_);
  loop_.Unwatch(watch_);
  if (fd_ >= 0) ::close(fd_);
}

void Connector::Finish(int fd, const std::string& error) {
  loop_.Cancel(timer_);
  timer_ = 0;
  loop_.Unwatch(watch_);
  watch_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Moved to a local so that the function object outlives a connector destroyed by the call, and
  // so that it runs at most once.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(fd, error);  // may destroy this connector: nothing may follow
}

}  // namespace vsp::devsim
