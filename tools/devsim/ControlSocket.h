// The control socket: a Unix stream socket on which people and scripts drive a running devsim
// with the text commands of ControlCommands, one line each. Several clients may be connected;
// each client's lines are answered in order, a "wait" holding back the lines after it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/devsim/Connection.h"
#include "tools/devsim/ControlCommands.h"
#include "tools/devsim/EventLoop.h"
#include "tools/devsim/Simulator.h"

namespace vsp::devsim {

class ControlSocket {
 public:
  static constexpr size_t kMaxLine = 65536;
  static constexpr size_t kMaxQueuedLines = 10000;

  ControlSocket(EventLoop& loop, Simulator& simulator, std::string path,
                std::function<void()> onQuit);
  ~ControlSocket();  // removes the socket file
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Creates the socket. A stale socket file of an earlier run is replaced; a live one, or
  // another kind of file, is an error.
  bool Open(std::string* error);
  const std::string& path() const { return path_; }

 private:
  struct Client {
    std::shared_ptr<Connection> connection;
    std::string buffer;
    std::deque<std::string> lines;
    std::optional<WaitCondition> wait;
    EventLoop::Id timer = 0;
  };
  void OnAccept();
  void OnData(uint64_t id, const uint8_t* data, size_t size);
  void Process(uint64_t id);
  void Answer(Client& client, const ControlAnswer& answer);
  void CheckWaits();
  void Drop(uint64_t id);

  EventLoop& loop_;
  Simulator& sim_;
  ControlCommands commands_;
  std::string path_;
  std::function<void()> onQuit_;
  int fd_ = -1;
  EventLoop::Id watch_ = 0;
  std::map<uint64_t, Client> clients_;
  uint64_t nextId_ = 1;
  bool checkQueued_ = false;
};

}  // namespace vsp::devsim
