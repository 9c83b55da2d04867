/*
 * Listens on a Unix stream socket with one accepting thread, and gives each connection its own
 * thread, which reads one request line, asks the handler, records the request and then answers,
 * waits or hangs up. The requests, the give-up count and the list of client threads are shared
 * under mutex_. Shutdown runs through the stop_ pipe: its one byte is never read, so it stays
 * readable and wakes the acceptor and the waiting client threads alike.
 */
#include "tools/vsprun/tests/FakeHost.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vsp::vsprun::testing {

FakeHost::FakeHost(std::string socketPath, Handler handler)
    : path_(std::move(socketPath)), handler_(std::move(handler)) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ||
      listen(listener_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fake host cannot listen at " + path_);
  }
  acceptor_ = std::thread([this] { Accept(); });
}

FakeHost::~FakeHost() {
  (void)!write(stop_[1], "x", 1);
  // The acceptor goes first: once it has ended, no further client thread can be added behind the
  // swap below.
  acceptor_.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock, because Serve() takes mutex_ itself and a join that held it could
    // wait for ever.
    clients.swap(clients_);
  }
  for (std::thread& client : clients) client.join();
  close(listener_);
  unlink(path_.c_str());
  close(stop_[0]);
  close(stop_[1]);
}

std::vector<std::string> FakeHost::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHost::WaitGaveUp(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return gaveUp_ >= count; });
}

void FakeHost::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    clients_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHost::Serve(int fd) {
  std::string request;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') request += c;
  FakeAnswer answer = handler_(request);
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer goes out, so a client that has its reply finds the request in
    // Requests().
    requests_.push_back(request);
  }
  // Waits out the delay, or for ever, but notices a client that closes meanwhile (or the
  // end of the test).
  const auto until = std::chrono::steady_clock::now() + answer.delay;
  while (answer.never || std::chrono::steady_clock::now() < until) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, 10) > 0) {
      // Zero bytes means the client closed, which counts as giving up. Any event, the stop byte
      // included, ends the connection unanswered.
      if (fds[0].revents != 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
        std::lock_guard lock(mutex_);
        ++gaveUp_;
        changed_.notify_all();
      }
      close(fd);
      return;
    }
  }
  std::string text;
  for (const std::string& line : answer.lines) text += line + "\n";
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  close(fd);
}

}  // namespace vsp::vsprun::testing
