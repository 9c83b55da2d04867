// The host's control socket (protocol in ControlProtocol.h): a Unix stream socket that anybody
// may connect to (mode 0666, in a folder of its own); what a client may ask is decided per
// request from its credentials (Access.h) by the handler. Each connection is served on a thread
// of its own, one request per connection. No local user can crowd the others out: every user
// but root has a limit of connections at once, a part of the capacity is kept for root and the
// administrators' group, and a client that sends nothing for a while is dropped (ControlLimits).
// What clients did wrong goes to a ClientEventLog, a few lines per user however many clients.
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
#include "driver/host/ClientEventLog.h"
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

// How many connections the socket serves at once, and whose.
struct ControlLimits {
  size_t maxConnections = 64;  // at once, everybody
  size_t reserved = 16;        // of those, only for root and the administrators' group
  size_t perUser = 16;         // at once per user other than root
  // Silence allowed while the request line comes in (the whole line has the client timeout).
  std::chrono::milliseconds idle{2000};
};

class ControlSocket {
 public:
  using Handler = std::function<ControlReply(const control::Request&, const RequestContext&)>;
  // Told about failures of the socket itself, for the host's log (at most one line a second).
  using Reporter = std::function<void(const std::string&)>;

  static constexpr std::chrono::milliseconds kDefaultClientTimeout{10000};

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
  // The limits, and the group whose members share root's reserved capacity.
  void SetLimits(const ControlLimits& limits, gid_t adminGroup) {
    limits_ = limits;
    adminGroup_ = adminGroup;
  }
  // Where refused, dropped and early-leaving clients are counted; none: not logged.
  void SetEventLog(ClientEventLog* log) { events_ = log; }

  // Serves connections until `stopFd` becomes readable (it is not read), then waits for the
  // connections being served: one whose request is still being read is closed without an
  // answer; handlers that wait look at RequestContext::WaitAbandoned.
  void Serve(int stopFd, const Handler& handler);

 private:
  struct Connection {
    std::thread thread;
    uid_t uid = 0;
    bool administrator = false;
    std::atomic<bool> done{false};
  };

  ControlSocket(int fd, std::filesystem::path path, dev_t device, ino_t inode);
  void ServeConnection(int fd, int stopFd, PeerCredentials peer, const Handler& handler);
  // Joins the connections that have ended.
  void ReapConnections();
  // Whether one more connection of this client fits the limits.
  bool Admits(const PeerCredentials& peer, bool administrator) const;
  void Report(const std::string& text);
  void Note(uid_t uid, ClientEvent event);

  int fd_;
  std::filesystem::path path_;
  dev_t device_;  // identity of the socket file, so that only ours is removed
  ino_t inode_;
  std::chrono::milliseconds clientTimeout_ = kDefaultClientTimeout;
  ControlLimits limits_;
  gid_t adminGroup_ = 0;
  ClientEventLog* events_ = nullptr;
  Reporter reporter_;
  std::mutex reportMutex_;
  std::chrono::steady_clock::time_point lastReport_{};
  std::list<Connection> connections_;  // touched only by the thread in Serve
};

}  // namespace vsplink::host
