/*
 * Serves text commands over a Unix stream socket, driven by the event loop. OnData() cuts a
 * client's bytes into lines and queues them; Process() runs them one at a time and either sends
 * the answer or parks the client on a wait. A parked client goes on when its timer fires or when
 * CheckWaits(), scheduled by the log's receive observer, finds enough frames. Callbacks carry the
 * client's id, not a reference, and look it up again because the client may have been dropped
 * meanwhile.
 */
#include "tools/devsim/ControlSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsp::devsim {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address, std::string* error) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // One byte is kept for the terminating zero that memcpy copies along. On Linux, where sun_path
  // has 108 bytes, 107 characters pass and 108 fail.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = "control socket path must have 1 to " + std::to_string(sizeof address->sun_path - 1) +
             " characters: " + path;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

ControlSocket::ControlSocket(EventLoop& loop, Simulator& simulator, std::string path,
                             std::function<void()> onQuit)
    : loop_(loop),
      sim_(simulator),
      commands_(simulator),
      path_(std::move(path)),
      onQuit_(std::move(onQuit)) {}

ControlSocket::~ControlSocket() {
  for (auto& [id, client] : clients_) {
    loop_.Cancel(client.timer);
    client.connection->Close();
  }
  sim_.log().SetReceiveObserver(nullptr);
  // fd_ is set only when Open() has succeeded, so a failed start never unlinks the socket file of
  // another running program.
  if (fd_ >= 0) {
    loop_.Unwatch(watch_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

bool ControlSocket::Open(std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path_, &address, error)) return false;
  struct stat existing {};
  // lstat() does not follow symbolic links, so a link at this path counts as "not a socket" and is
  // left alone.
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = path_ + " exists and is not a socket";
      return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file outlives its process, so its presence proves nothing. Only a connect that
    // succeeds shows that somebody is listening.
    const bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *error = "another program answers on the control socket " + path_;
      return false;
    }
    ::unlink(path_.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Only the owner may inject faults.
  const mode_t old = ::umask(0077);
  // bind() creates the file with the umask applied, so the narrow mask must be set before it. The
  // mask belongs to the whole process and is therefore put back at once.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 16) != 0) {
    *error = "cannot create the control socket " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  watch_ = loop_.Watch(fd_, EPOLLIN, [this](uint32_t) { OnAccept(); });
  sim_.log().SetReceiveObserver([this] {
    // Checked after the round: the frame that triggers this is still being handled.
    if (checkQueued_) return;
    // Several frames in one round lead to a single check. The flag is cleared before CheckWaits()
    // runs, so a frame logged during the check queues another.
    checkQueued_ = true;
    loop_.Defer([this] {
      checkQueued_ = false;
      CheckWaits();
    });
  });
  return true;
}

void ControlSocket::OnAccept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  const uint64_t id = nextId_++;
  Client& client = clients_[id];
  client.connection = Connection::Create(loop_, fd, "control");
  Connection::Callbacks callbacks;
  callbacks.onData = [this, id](const uint8_t* data, size_t size) { OnData(id, data, size); };
  callbacks.onClosed = [this, id](const std::string&) { Drop(id); };
  client.connection->Start(std::move(callbacks));
}

// A line may arrive in pieces: "he" leaves two bytes in the buffer, and a later "lp\n" completes
// "help". Both line endings, "\n" and "\r\n", are accepted.
void ControlSocket::OnData(uint64_t id, const uint8_t* data, size_t size) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      std::string line = std::move(client.buffer);
      client.buffer.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      client.lines.push_back(std::move(line));
    } else {
      client.buffer += static_cast<char>(data[i]);
    }
  }
  if (client.buffer.size() > kMaxLine || client.lines.size() > kMaxQueuedLines) {
    const std::string error =
        client.buffer.size() > kMaxLine
            ? "error: line longer than " + std::to_string(kMaxLine) + " bytes\n"
            : "error: too many lines waiting\n";
    client.connection->Send(reinterpret_cast<const uint8_t*>(error.data()), error.size());
    // The client is gone after this, so the reference must not be used again. Drop() closes by
    // CloseWhenFlushed(), which lets the error text go out first.
    Drop(id);
    return;
  }
  Process(id);
}

void ControlSocket::Answer(Client& client, const ControlAnswer& answer) {
  std::string text;
  for (const std::string& line : answer.lines) text += line + "\n";
  text += answer.error.empty() ? "ok\n" : "error: " + answer.error + "\n";
  client.connection->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Runs queued lines until none is left or a wait parks the client; lines behind the wait stay
// queued, which keeps answers in order. The client is looked up anew on each pass because
// answering or quitting may have removed it.
void ControlSocket::Process(uint64_t id) {
  while (true) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    Client& client = it->second;
    if (client.wait || client.lines.empty()) return;
    const std::string line = std::move(client.lines.front());
    client.lines.pop_front();
    if (SplitWords(line).empty()) continue;  // blank lines get no answer
    ControlAnswer answer = commands_.Execute(line);
    if (answer.wait) {
      // A wait that already holds is answered "ok" right away: with a count of 2 and 3 frames
      // seen, no timer is started.
      if (commands_.WaitProgress(*answer.wait) < answer.wait->count) {
        client.wait = answer.wait;
        client.timer = loop_.After(answer.wait->timeoutMs, [this, id] {
          auto found = clients_.find(id);
          if (found == clients_.end() || !found->second.wait) return;
          Client& waiting = found->second;
          waiting.timer = 0;
          ControlAnswer timeout;
          timeout.error = "timeout: " + std::to_string(commands_.WaitProgress(*waiting.wait)) +
                          " of " + std::to_string(waiting.wait->count) + " frames";
          // Must come after the text above, which reads the count, and before Process(), which
          // returns at once while a wait is set.
          waiting.wait.reset();
          Answer(waiting, timeout);
          Process(id);
        });
        return;
      }
      answer.wait.reset();
    }
    Answer(client, answer);
    // The answer is handed to the connection before the quit callback runs, so the client can
    // still get its "ok".
    if (answer.quit && onQuit_) onQuit_();
  }
}

// Answers the waits that now hold. Process() runs further commands that may change clients_, so
// the ids are collected first and resumed after the loop.
void ControlSocket::CheckWaits() {
  std::vector<uint64_t> ready;
  for (auto& [id, client] : clients_) {
    if (client.wait && commands_.WaitProgress(*client.wait) >= client.wait->count) {
      loop_.Cancel(client.timer);
      client.timer = 0;
      client.wait.reset();
      Answer(client, ControlAnswer{});
      ready.push_back(id);
    }
  }
  for (uint64_t id : ready) Process(id);
}

// Calling this twice for one id is harmless, as the second call finds no entry. The timer is
// cancelled so that it does not fire for a client that has left.
void ControlSocket::Drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  loop_.Cancel(it->second.timer);
  it->second.connection->CloseWhenFlushed();
  clients_.erase(it);
}

}  // namespace vsp::devsim
