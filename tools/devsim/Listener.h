// A listening TCP socket on one local IPv4 address and port. Closing it makes connects to that
// port fail at once (the peer sees the connection refused); opening it again takes the same port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/devsim/EventLoop.h"

namespace vsp::devsim {

// Parses a dotted IPv4 address into a number whose most significant byte is the first octet.
bool ParseIpv4(const std::string& text, uint32_t* address);
std::string FormatIpv4(uint32_t address);

// A non-blocking socket of `type` (SOCK_STREAM, SOCK_DGRAM) with SO_REUSEADDR, `prepare` done on
// it, bound to `host`:`*port`; *port becomes the port taken (0 asks for a free one). Returns -1
// with errno set when the socket or the bind fails, and `*bindFailed` says which.
int BindSocket(int type, uint32_t host, uint16_t* port, const std::function<void(int fd)>& prepare,
               bool* bindFailed);

// A bound socket that the event loop watches for reading, closed with its owner.
class WatchedSocket {
 public:
  explicit WatchedSocket(EventLoop& loop) : loop_(loop) {}
  ~WatchedSocket() { Close(); }
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

  // Takes `fd` and has the loop call `onReadable` whenever it can be read. False, with `fd`
  // closed, when the loop cannot watch it.
  bool Watch(int fd, std::function<void()> onReadable);
  void Close();
  int fd() const { return fd_; }
  EventLoop::Id watch() const { return watch_; }

 private:
  EventLoop& loop_;
  int fd_ = -1;
  EventLoop::Id watch_ = 0;
};

class Listener {
 public:
  // `onAccept` receives the new connected, non-blocking socket and the peer's "addr:port".
  using AcceptCallback = std::function<void(int fd, const std::string& peer)>;

  Listener(EventLoop& loop, std::string address, uint16_t port, AcceptCallback onAccept);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens. Port 0 picks a free port the first time; later opens reuse it.
  bool Open(std::string* error);
  void Close();
  bool IsOpen() const { return socket_.fd() >= 0; }
  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

 private:
  void OnReadable();

  EventLoop& loop_;
  std::string address_;
  uint16_t port_;
  AcceptCallback onAccept_;
  WatchedSocket socket_;
  EventLoop::Id pauseTimer_ = 0;
};

}  // namespace vsp::devsim
