// One request to vsplinkd's control socket and its answer, without allocating: the library
// runs inside any program, on any thread, possibly in a signal handler.
#pragma once

#include <cstddef>
#include <string_view>

namespace vsp::vsprun {

// The socket's path: VSPLINK_SOCKET when set and non-empty, else the host's default.
const char* HostSocketPath();

// A request line built in place: words separated by single spaces, "\n" added when sent.
class Request {
 public:
  Request& Add(std::string_view word);
  Request& Add(long long number);
  std::string_view Text() const { return {text_, size_}; }
  // The text with its final "\n", as sent.
  std::string_view Line() const { return {text_, size_ + 1}; }
  // A word did not fit (or held a control character): the request must not be sent.
  bool Broken() const { return broken_; }

 private:
  char text_[512] = {'\n'};
  size_t size_ = 0;  // without the "\n" that always follows the text
  bool broken_ = false;
};

struct Reply {
  enum class Status {
    Ok,           // "ok"; Data() is the first data line, if any
    Refused,      // "error <reason>"; Reason() is the reason
    Unreachable,  // no host listens at the socket path
    Failed,       // the host went away, took too long or answered nonsense
    Interrupted,  // a signal arrived while waiting (interruptible requests only)
  };
  Status status = Status::Failed;
  std::string_view Data() const { return {data, dataSize}; }
  std::string_view Reason() const { return {reason, reasonSize}; }

  char data[256];
  size_t dataSize = 0;
  char reason[128];
  size_t reasonSize = 0;
};

// How long a request waits for the host to take it and answer, unless it waits by its nature
// (a break, tcdrain, TIOCMIWAIT, the port's open): a busy or stuck host costs a program no more.
inline constexpr int kAnswerMs = 2000;

// How long to wait for the answer.
struct Waiting {
  int timeoutMs = kAnswerMs;   // < 0: no limit (the host answers when something happens)
  bool interruptible = false;  // a caught signal ends the wait: close, Status::Interrupted
};

// Reads a data line `<word> <decimal>` (e.g. "modem 38", "outq 12"); false when it is not one.
bool ParseCountAnswer(std::string_view text, std::string_view word, long long* value);

// Connects to `socketPath`, sends `request` and reads the answer. The connection stays open
// for writing until the answer is read: closing it is how a client gives up a request.
Reply AskHost(const char* socketPath, const Request& request, Waiting waiting);

}  // namespace vsp::vsprun
