// A stand-in for vsplinkd's control socket: a Unix socket server in the test process that
// records every request line and answers from the test's handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vsp::vsprun::testing {

struct FakeAnswer {
  std::vector<std::string> lines;  // sent as they are, each with "\n" ("ok", "error ...", data)
  std::chrono::milliseconds delay{0};
  bool never = false;  // answer nothing; wait until the client gives up by closing
};

class FakeHost {
 public:
  using Handler = std::function<FakeAnswer(const std::string& request)>;

  FakeHost(std::string socketPath, Handler handler);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> Requests() const;
  // Waits (up to `limit`) until `count` clients gave up a request by closing; true if so.
  bool WaitGaveUp(int count, std::chrono::milliseconds limit);

 private:
  void Accept();
  void Serve(int fd);

  std::string path_;
  Handler handler_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  int gaveUp_ = 0;
  std::vector<std::thread> clients_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace vsp::vsprun::testing
