// The host's control socket (protocol in ControlProtocol.h): a Unix stream socket that anybody
// may connect to (mode 0666, in a folder of its own); what a client may ask is decided per
// request from its credentials (Access.h) by the handler. Each connection is served on a thread
// of its own, one request per connection, at most kMaxConnections at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/Access.h"
#include "driver/host/ControlProtocol.h"

namespace vsplink::host {

struct ControlReply {
  bool ok = true;
  std::string reason;              // when !ok
  std::vector<std::string> lines;  // data lines before "ok"
};

// What a handler knows of the request's connection.
class RequestContext {
 public:
  RequestContext(PeerCredentials peer, int clientFd, int stopFd)
      : peer_(std::move(peer)), clientFd_(clientFd), stopFd_(stopFd) {}
  const PeerCredentials& peer() const { return peer_; }
  // Waits up to `wait` for the client to go away (it closed or sent more than its request) or
  // the host to stop; true once either happened. For handlers that wait without a time limit.
  bool WaitAbandoned(std::chrono::milliseconds wait) const;

 private:
  PeerCredentials peer_;
  int clientFd_;
  int stopFd_;
};

class ControlSocket {
 public:
  using Handler = std::function<ControlReply(const control::Request&, const RequestContext&)>;
  // Told about connections that were refused or broke off, for the host's log.
  using Reporter = std::function<void(const std::string&)>;

  static constexpr std::chrono::milliseconds kDefaultClientTimeout{10000};
  static constexpr size_t kMaxConnections = 64;

  // Creates the socket file at `path` (mode 0666; its folder is made, mode 0755, when missing)
  // and listens. A socket file left by a host that died is replaced; a socket somebody listens
  // on, or any other kind of file there, is an error.
  static std::unique_ptr<ControlSocket> Create(const std::filesystem::path& path,
                                               std::string* error);
  // Closes the socket and removes its file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // How long a client may take to send its request and to take the answer.
  void SetClientTimeout(std::chrono::milliseconds timeout) { clientTimeout_ = timeout; }
  void SetReporter(Reporter reporter) { reporter_ = std::move(reporter); }

  // Serves connections until `stopFd` becomes readable (it is not read), then waits for the
  // connections being served: one whose request is still being read is closed without an
  // answer; handlers that wait look at RequestContext::WaitAbandoned.
  void Serve(int stopFd, const Handler& handler);

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  ControlSocket(int fd, std::filesystem::path path, dev_t device, ino_t inode);
  void ServeConnection(int fd, int stopFd, const Handler& handler);
  // Joins the connections that have ended; returns how many are still served.
  size_t ReapConnections();
  void Report(const std::string& text);

  int fd_;
  std::filesystem::path path_;
  dev_t device_;  // identity of the socket file, so that only ours is removed
  ino_t inode_;
  std::chrono::milliseconds clientTimeout_ = kDefaultClientTimeout;
  Reporter reporter_;
  std::mutex reportMutex_;
  std::list<Connection> connections_;  // touched only by the thread in Serve
};

}  // namespace vsplink::host
