// A small HTTP/1.1 server on 127.0.0.1 for the tests of the control's CGI commands: it records
// each request and answers what the test's handler says (called from the server's threads, one
// per connection), closing each connection after its answer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vsp::testbed::testing {

struct HttpRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;              // wait this long before answering
  bool dropConnection = false;  // close without any answer
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const;

  // A port on 127.0.0.1 where nothing listens (bound once, then released).
  static int UnusedPort();
  // "Basic <base64 of user:password>".
  static std::string BasicAuthorization(const std::string& user, const std::string& password);

 private:
  void Serve();
  void Handle(int fd);
  bool WaitOrStop(int ms);

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only
};

}  // namespace vsp::testbed::testing
