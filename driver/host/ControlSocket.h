// The host's control socket (protocol in ControlProtocol.h): a Unix stream socket in the root,
// mode 0660 and owned by the root directory's group. Only root and members of that group are
// served; the peer's credentials are checked on every connection. Requests are served one at a
// time on the thread that calls Serve, one request per connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/host/ControlProtocol.h"

namespace vsplink::host {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Root, or a member of `group` (as primary or supplementary group).
bool PeerAllowed(const PeerCredentials& peer, gid_t group);

struct ControlReply {
  bool ok = true;
  std::string reason;              // when !ok
  std::vector<std::string> lines;  // data lines before "ok"
};

class ControlSocket {
 public:
  using Handler = std::function<ControlReply(const control::Request&)>;
  // Told about connections that were refused or broke off, for the host's log.
  using Reporter = std::function<void(const std::string&)>;

  static constexpr std::chrono::milliseconds kDefaultClientTimeout{10000};

  // Creates the socket file at `path` (mode 0660, group `group`) and listens. A socket file
  // left by a host that died is replaced; any other kind of file there is an error.
  static std::unique_ptr<ControlSocket> Create(const std::filesystem::path& path, gid_t group,
                                               std::string* error);
  // Closes the socket and removes its file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  gid_t group() const { return group_; }

  // How long a client may take to send its request and to take the answer.
  void SetClientTimeout(std::chrono::milliseconds timeout) { clientTimeout_ = timeout; }
  void SetReporter(Reporter reporter) { reporter_ = std::move(reporter); }

  // Serves connections until `stopFd` becomes readable (it is not read). A connection whose
  // request is still being read when that happens is closed without an answer.
  void Serve(int stopFd, const Handler& handler);

 private:
  ControlSocket(int fd, std::filesystem::path path, gid_t group, dev_t device, ino_t inode);
  void ServeConnection(int fd, int stopFd, const Handler& handler);
  void Report(const std::string& text);

  int fd_;
  std::filesystem::path path_;
  gid_t group_;
  dev_t device_;  // identity of the socket file, so that only ours is removed
  ino_t inode_;
  std::chrono::milliseconds clientTimeout_ = kDefaultClientTimeout;
  Reporter reporter_;
};

}  // namespace vsplink::host
