/*
 * Carries out one request over a Unix stream socket and blocks until there is an outcome. Ask
 * connects, sends the line, then collects data lines until "ok" or an error line ends the answer.
 * Socket failures come back as an Answer kind with a reason. Each call has a connection of its
 * own, closed on every return path.
 */
#include "driver/host/ControlClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "driver/host/ControlProtocol.h"

namespace vsplink::control {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Answer::Kind;

// Data lines of a list answer can be long; anything beyond this is not an answer of ours.
constexpr size_t kMaxAnswerLine = 1 << 16;

Answer Make(Kind kind, std::string reason = {}) {
  Answer answer;
  answer.kind = kind;
  answer.reason = std::move(reason);
  return answer;
}

// Owns the descriptor, so the early returns of Ask need no close of their own. Copying is deleted
// because two owners would close the same descriptor twice.
class Socket {
 public:
  Socket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Whole seconds, rounded down, from 1000 ms up: 1500 ms gives "1 s", 250 ms gives "250 ms".
std::string Seconds(std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return seconds >= 1 ? std::to_string(seconds) + " s" : std::to_string(timeout.count()) + " ms";
}

}  // namespace

Answer Ask(const std::filesystem::path& socketPath, std::string_view request,
           std::optional<std::chrono::milliseconds> timeout) {
  // Taken before connecting, so time spent on the connect and the send shortens the wait for the
  // answer. Without a timeout the value is not used.
  const Clock::time_point deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds{});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero needs a byte of sun_path too, hence >= here and the + 1 in the copy.
  if (socketPath.native().size() >= sizeof(address.sun_path)) {
    return Make(Kind::Unreachable, "the socket path " + socketPath.string() + " is too long");
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size() + 1);

  Socket socket;
  if (socket.fd() < 0) {
    return Make(Kind::Unreachable, std::string("cannot make a socket: ") + std::strerror(errno));
  }
  if (timeout) {
    // Bounds the connect while the host's queue of connections is full, and the send.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    // The remainder in microseconds: 2500 ms becomes 2 s and 500000 us.
    limit.tv_usec = static_cast<suseconds_t>(timeout->count() % 1000 * 1000);
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // No socket file, or one that nobody listens on any more (a host that died): no host.
    if (errno == ENOENT || errno == ECONNREFUSED) return Make(Kind::NotRunning);
    // A Unix socket's connect that runs into SO_SNDTIMEO fails with EAGAIN.
    if (errno == EAGAIN && timeout) {
      return Make(Kind::Unreachable, "vsplinkd took no connection within " + Seconds(*timeout));
    }
    return Make(Kind::Unreachable,
                "cannot reach vsplinkd at " + socketPath.string() + ": " + std::strerror(errno));
  }

  // A host that refuses us answers without reading the request: a failed send still leaves
  // its answer to read.
  const std::string line = std::string(request) + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; the SIGPIPE raised otherwise
    // would by default end the process. A send may take only part of the line, so the loop goes on
    // from `sent`.
    const ssize_t n = send(socket.fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }

  Answer answer;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end;
    // One recv can bring several lines or a piece of one: complete lines are taken out here, and
    // the rest waits in `buffer` for the next chunk.
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string text = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text == kOkLine) {
        answer.kind = Kind::Done;
        return answer;
      }
      if (text.rfind(kErrorPrefix, 0) == 0) {
        answer.kind = Kind::Refused;
        answer.reason = text.substr(kErrorPrefix.size());
        return answer;
      }
      answer.lines.push_back(std::move(text));
    }
    // Only an unfinished line is left by now, so this measures that line and not the whole answer.
    if (buffer.size() > kMaxAnswerLine) {
      return Make(Kind::NoAnswer, "vsplinkd gave an answer that makes no sense");
    }
    int wait = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return Make(Kind::NoAnswer, "vsplinkd did not answer within " + Seconds(*timeout));
      }
      // The cap of a minute keeps the value within poll's int. When poll returns 0 the loop starts
      // over and checks the deadline again, so longer timeouts still hold.
      wait = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    pollfd in{socket.fd(), POLLIN, 0};
    const int ready = poll(&in, 1, wait);
    if (ready < 0 && errno != EINTR) {
      return Make(Kind::NoAnswer, std::string("waiting for vsplinkd: ") + std::strerror(errno));
    }
    if (ready <= 0) continue;
    const ssize_t n = recv(socket.fd(), chunk, sizeof(chunk), 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      // The stream ended before "ok" or an error line. Data lines read so far are dropped, since
      // Make starts a fresh Answer, and a caller does not take a partial list for a complete one.
      return Make(Kind::Gone, "vsplinkd closed the connection without an answer");
    } else if (errno != EINTR && errno != EAGAIN) {
      return Make(Kind::NoAnswer,
                  std::string("reading vsplinkd's answer: ") + std::strerror(errno));
    }
  }
}

}  // namespace vsplink::control
