/*
 * Sends one request line to the host over a Unix socket and waits for its answer, with a new
 * connection for each request. A Request collects words into a fixed buffer and remembers any bad
 * one, so callers can chain Add calls and leave the check to AskHost. The answer is read line by
 * line: the first plain line is kept as data, and "ok" or "error ..." ends the exchange. Data
 * therefore counts only once "ok" has followed it.
 */
#include "tools/vsprun/HostLink.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vsp::vsprun {
namespace {

constexpr const char* kDefaultSocket = "/run/vsplink/vsplinkd.sock";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kErrorPrefix = "error ";

// The monotonic clock keeps deadlines right when the system time is changed.
long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Closes the descriptor on every way out.
class Connection {
 public:
  Connection() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Reply Result(Reply::Status status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// Cuts what does not fit and adds no terminator, so readers must go by *size.
void Copy(const char* from, size_t length, char* to, size_t capacity, size_t* size) {
  *size = std::min(length, capacity);
  std::memcpy(to, from, *size);
}

bool Connect(int fd, const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // The path needs room for its terminator too, so a length equal to the array is already too
  // long.
  if (length >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path, length + 1);
  // Bounds a connect while the host's queue is full, and the send.
  timeval limit{kAnswerMs / 1000, (kAnswerMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    // A connect that a signal interrupted may have completed by the time it is retried, and the
    // retry then reports this error.
    if (errno == EISCONN) return true;
    if (errno != EINTR) return false;
  }
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL, a host that has closed its end would kill the process with SIGPIPE;
    // this way it is an EPIPE error that AskHost can handle. A send may take only part of the
    // text, so the loop carries on with the rest.
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const char* HostSocketPath() {
  const char* path = std::getenv("VSPLINK_SOCKET");
  return path != nullptr && path[0] != '\0' ? path : kDefaultSocket;
}

// Broken is permanent: once a word is empty, too long or holds a space or control character, later
// calls add nothing and AskHost refuses the request. A space would split the word in two and a
// newline would end the line early.
Request& Request::Add(std::string_view word) {
  const size_t needed = word.size() + (size_ > 0 ? 1 : 0);
  // Room is kept for the final "\n".
  if (broken_ || word.empty() || needed > sizeof(text_) - 1 - size_) {
    broken_ = true;
    return *this;
  }
  for (const char c : word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') broken_ = true;
  }
  if (size_ > 0) text_[size_++] = ' ';
  std::memcpy(text_ + size_, word.data(), word.size());
  size_ += word.size();
  // Written past size_ and not counted, so the next word overwrites it with its space and the line
  // is complete after any successful Add.
  text_[size_] = '\n';
  return *this;
}

Request& Request::Add(long long number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), number);
  return Add(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

// With the word "count", "count 12" gives 12, while "count", "count 12x" and a number too big for
// long long are refused and leave *value untouched.
bool ParseCountAnswer(std::string_view text, std::string_view word, long long* value) {
  if (text.size() <= word.size() + 1 || !text.starts_with(word) || text[word.size()] != ' ') {
    return false;
  }
  std::string_view digits = text;
  digits.remove_prefix(word.size() + 1);
  // from_chars would accept a minus sign, so the first character is checked here to keep negative
  // counts out.
  if (digits[0] < '0' || digits[0] > '9') return false;
  long long parsed = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (result.ec != std::errc{} || result.ptr != digits.data() + digits.size()) return false;
  *value = parsed;
  return true;
}

// Unreachable means no connection was made; Failed means the request was broken or the exchange
// went wrong. Signals during connect and send are retried, so Interrupted can only come from the
// wait for an answer.
Reply AskHost(const char* socketPath, const Request& request, Waiting waiting) {
  if (request.Broken()) return Result(Reply::Status::Failed);
  Connection connection;
  if (connection.fd() < 0) return Result(Reply::Status::Unreachable);
  if (!Connect(connection.fd(), socketPath)) return Result(Reply::Status::Unreachable);

  if (!SendAll(connection.fd(), request.Line())) {
    // A host that refuses a peer may answer without reading: the answer is still worth reading.
    if (errno != EPIPE && errno != ECONNRESET) return Result(Reply::Status::Failed);
  }

  Reply reply;
  bool haveData = false;
  // Holds the unfinished line; our answers are short, a longer line is nonsense.
  char buffer[512];
  size_t filled = 0;
  // Fixed once, after the send, so slow pieces of an answer and repeated signals cannot extend it.
  // A negative timeout waits without limit and the 0 is not used.
  const long long deadline = waiting.timeoutMs < 0 ? 0 : NowMs() + waiting.timeoutMs;
  for (;;) {
    char* end;
    // One recv may bring several lines, as in "count 3\nok\n", so all complete lines are handled
    // before waiting again.
    while ((end = static_cast<char*>(std::memchr(buffer, '\n', filled))) != nullptr) {
      const std::string_view answer(buffer, static_cast<size_t>(end - buffer));
      if (answer == kOk) {
        reply.status = Reply::Status::Ok;
        return reply;
      }
      if (answer.starts_with(kErrorPrefix)) {
        reply.status = Reply::Status::Refused;
        reply.dataSize = 0;
        Copy(answer.data() + kErrorPrefix.size(), answer.size() - kErrorPrefix.size(), reply.reason,
             sizeof(reply.reason), &reply.reasonSize);
        return reply;
      }
      // Later plain lines are dropped. The flag is needed because an empty first line also counts
      // as data, with size 0.
      if (!haveData) {
        if (answer.size() > sizeof(reply.data)) return Result(Reply::Status::Failed);
        Copy(answer.data(), answer.size(), reply.data, sizeof(reply.data), &reply.dataSize);
        haveData = true;
      }
      const size_t used = static_cast<size_t>(end - buffer) + 1;
      std::memmove(buffer, buffer + used, filled - used);
      filled -= used;
    }
    // No line end in a full buffer. Going on would call recv with length 0, whose return of 0
    // looks like a closed connection.
    if (filled == sizeof(buffer)) return Result(Reply::Status::Failed);

    int pollMs = -1;
    if (waiting.timeoutMs >= 0) {
      const long long left = deadline - NowMs();
      if (left <= 0) return Result(Reply::Status::Failed);
      // Capped to fit poll's int. A timeout of 90000 waits 60000 first; poll then returns 0, and
      // the loop works out the remaining 30000.
      pollMs = static_cast<int>(std::min<long long>(left, 60000));
    }
    pollfd in{connection.fd(), POLLIN, 0};
    const int ready = poll(&in, 1, pollMs);
    if (ready < 0) {
      if (errno != EINTR) return Result(Reply::Status::Failed);
      if (waiting.interruptible) return Result(Reply::Status::Interrupted);
      continue;
    }
    if (ready == 0) continue;
    const ssize_t n = recv(connection.fd(), buffer + filled, sizeof(buffer) - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // The host closed the connection, or reading failed, before a final line came, so data
      // already received is not reported.
      return Result(Reply::Status::Failed);
    }
  }
}

}  // namespace vsp::vsprun
