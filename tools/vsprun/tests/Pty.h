// A pty pair for a test, as vsplinkd makes one per port.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace vsp::vsprun::testing {

class Pty {
 public:
  Pty() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    path_ = name;
  }
  ~Pty() {
    close(slave_);
    close(master_);
    // The next pty, likely under the same number, gets a later inode change time: that is
    // what tells the library's cache the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace vsp::vsprun::testing
