/*
 * Accepts connections on a loopback port, reads one HTTP request from each, stores it and sends
 * back the handler's answer. The constructor listens before it starts the accepting thread, so a
 * client can connect as soon as the object exists. Each connection runs on its own thread, and
 * mutex_ guards the stored requests. The destructor writes a byte to stopPipe_ that nobody reads,
 * so it stays there to wake every poll, and joins the threads before closing the descriptors they
 * use.
 */
#include "testbed/tests/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vsp::testbed::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE could end the whole test process.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for port_.
  sockaddr_in a = Loopback(0);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 16);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  // Started last, since Serve uses listenFd_ and stopPipe_ without a lock.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  if (stopPipe_[1] >= 0) {
    const char byte = 1;
    (void)!write(stopPipe_[1], &byte, 1);
  }
  // The accepting thread is joined first because it adds to connections_; once it has ended, the
  // loop below walks a vector that no longer grows.
  thread_.join();
  for (std::thread& t : connections_) t.join();
  close(listenFd_);
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int LoopbackHttpServer::UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string LoopbackHttpServer::BasicAuthorization(const std::string& user,
                                                   const std::string& password) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes fill 24 bits from the top and are cut into four 6-bit indexes. "a:b" is
    // 0x613A62, giving 24, 19, 41, 34 and so "YTpi". A lone ":" leaves two bytes missing and
    // becomes "Og==".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

bool LoopbackHttpServer::WaitOrStop(int ms) {
  pollfd p{stopPipe_[0], POLLIN, 0};
  // poll returns 0 only when the full time passed with no stop byte. It ignores a descriptor of
  // -1, so stop_ is checked as well.
  return poll(&p, 1, ms) == 0 && !stop_;
}

void LoopbackHttpServer::Serve() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents || stop_) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Handle returns early in several places, so the descriptor is closed here, after whichever
    // return it takes.
    connections_.emplace_back([this, fd] {
      Handle(fd);
      close(fd);
    });
  }
}

void LoopbackHttpServer::Handle(int fd) {
  std::string data;
  char chunk[4096];
  size_t headerEnd = std::string::npos;
  // Headers, then a body of Content-Length bytes.
  // Waits for bytes from the client; false on stop or after 10 s of silence.
  auto readable = [&] {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    return poll(p, 2, 10000) > 0 && !p[1].revents && !stop_;
  };
  while (headerEnd == std::string::npos) {
    if (!readable()) return;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    data.append(chunk, size_t(n));
    // The whole buffer is searched again because the blank line can be split between two reads.
    headerEnd = data.find("\r\n\r\n");
  }
  HttpRequest request;
  const std::string head = data.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header replaces the earlier one.
    request.headers[Lower(line.substr(0, colon))] = value;
  }
  size_t length = 0;
  if (request.headers.count("content-length")) {
    length = std::stoul(request.headers["content-length"]);
  }
  // Reads may run past the headers, so the body starts with what already arrived after the 4-byte
  // separator.
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    if (!readable()) return;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    request.body.append(chunk, size_t(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the handler runs, so delayed and dropped requests are recorded too. The lock
    // ends with this block, which lets a handler call requests() without deadlock.
    requests_.push_back(request);
  }
  const HttpResponse response = handler_(request);
  if (response.delayMs > 0 && !WaitOrStop(response.delayMs)) return;
  if (response.dropConnection) return;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  WriteAll(fd, out);
}

}  // namespace vsp::testbed::testing
