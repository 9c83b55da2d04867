// One connected TCP socket on the event loop: bytes in through a callback, messages out through
// a queue. Each message is handed to the kernel by its own send() (with TCP_NODELAY set by the
// listener), so that a device message is not glued to the one before it by our own buffering.
//
// Connections are held by shared_ptr; the callbacks never run after Close().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/devsim/EventLoop.h"

namespace vsp::devsim {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Callbacks {
    std::function<void(const uint8_t* data, size_t size)> onData;
    // The peer closed the connection, or it failed; not called after Close().
    std::function<void(const std::string& reason)> onClosed;
    // The output queue has just become empty.
    std::function<void()> onEmpty;
  };

  // Takes ownership of the connected, non-blocking socket `fd`. With `stream` false, `fd` is
  // not a socket but another non-blocking byte stream (a pty master) and is read and written
  // with read() and write().
  static std::shared_ptr<Connection> Create(EventLoop& loop, int fd, std::string peer,
                                            bool socket = true);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start(Callbacks callbacks);
  // Queues one message; false when the connection is closed.
  bool Send(std::vector<uint8_t> message);
  bool Send(const uint8_t* data, size_t size) {
    return Send(std::vector<uint8_t>(data, data + size));
  }
  size_t Pending() const { return pending_; }
  void PauseReading(bool paused);
  bool ReadingPaused() const { return paused_; }
  // Closes at once: with `reset` the peer sees a reset instead of an orderly close.
  void Close(bool reset = false);
  // Closes once the queued messages have gone out; the connection keeps itself alive until
  // then, so the caller may drop its reference at once.
  void CloseWhenFlushed();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Peer() const { return peer_; }

 private:
  Connection(EventLoop& loop, int fd, std::string peer, bool socket);
  void UpdateEvents();
  void OnEvents(uint32_t events);
  void ReadOnce();
  void Flush();
  void Fail(const std::string& reason);

  EventLoop& loop_;
  int fd_;
  std::string peer_;
  bool socket_;
  Callbacks callbacks_;
  EventLoop::Id watch_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  size_t frontOffset_ = 0;  // bytes of queue_.front() already sent
  size_t pending_ = 0;
  bool paused_ = false;
  bool closeWhenFlushed_ = false;
};

// A non-blocking connect with a time limit. `done` gets the connected socket (TCP_NODELAY set),
// or -1 and the reason. Destroying the connector before it is done cancels it silently.
class Connector {
 public:
  using Done = std::function<void(int fd, const std::string& error)>;
  Connector(EventLoop& loop, uint32_t address, uint16_t port, int64_t timeoutMs, Done done);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

 private:
  void Finish(int fd, const std::string& error);

  EventLoop& loop_;
  Done done_;
  int fd_ = -1;
  EventLoop::Id watch_ = 0;
  EventLoop::Id timer_ = 0;
  EventLoop::Id startTimer_ = 0;
};

}  // namespace vsp::devsim
