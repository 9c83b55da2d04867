// Runs a devsim in this process (its event loop on a thread of its own, every port on a free
// loopback port) and talks to it as the driver and a script would: over real TCP connections
// and its control socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tools/devsim/Program.h"

namespace vsp::devsim::testing {

using Bytes = std::vector<uint8_t>;

// The steady clock does not jump when the system time is set, so deadlines built on it hold. Only
// differences between two values mean anything.
inline int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A blocking TCP client to 127.0.0.1 (or a Unix socket client) with time limits on every wait.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient() { Close(); }
  // The source gives up its descriptor; otherwise its destructor would close the connection that
  // was just handed over.
  TcpClient(TcpClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The old descriptor moves into `other` and is closed when that is destroyed. In `data =
  // ConnectData(1)` the former connection therefore stays open until the new one is made.
  TcpClient& operator=(TcpClient&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  // errno of the failed connect (ECONNREFUSED …), or 0.
  int Connect(uint16_t port) {
    // Lets one client try again and again without leaking descriptors.
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      // Saved first, since close() may overwrite errno.
      const int error = errno;
      Close();
      return error;
    }
    // Small frames go out at once instead of waiting for the acknowledgement of earlier ones.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
  }
  int ConnectUnix(const std::string& path) {
    Close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path must fit into sun_path together with its closing zero; snprintf cuts a longer one.
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      const int error = errno;
      Close();
      return error;
    }
    return 0;
  }
  bool IsOpen() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly close.
  void Abort() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
  }

  // Blocks without a time limit while the peer takes nothing, so a large transfer that is read
  // back later needs a sending thread of its own. False means the connection failed, perhaps after
  // part of the bytes had gone.
  bool Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
      // whole test process.
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }
  bool Send(const std::string& text) { return Send(Bytes(text.begin(), text.end())); }

  // Exactly `count` bytes, or fewer when the time runs out or the peer closes.
  Bytes Read(size_t count, int timeoutMs = 5000) {
    Bytes bytes;
    // One deadline for the whole read, so bytes trickling in do not extend it.
    const int64_t deadline = NowMs() + timeoutMs;
    while (bytes.size() < count) {
      const int64_t left = deadline - NowMs();
      if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
      uint8_t buffer[65536];
      // Bytes beyond `count` stay in the socket for the next read.
      const size_t want = std::min(sizeof buffer, count - bytes.size());
      const ssize_t got = ::recv(fd_, buffer, want, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }
  // Whatever arrives within `ms`.
  Bytes ReadFor(int ms) {
    Bytes bytes;
    const int64_t deadline = NowMs() + ms;
    // Ends early only when the peer closes or waiting fails. An empty result from an open
    // connection thus shows that nothing came for the full time.
    while (true) {
      const int64_t left = deadline - NowMs();
      if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
      uint8_t buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }
  // True when the peer closes (or resets) the connection within `timeoutMs`; bytes that come
  // first are skipped.
  bool WaitClosed(int timeoutMs = 5000) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (true) {
      const int64_t left = deadline - NowMs();
      if (left <= 0 || !WaitReadable(static_cast<int>(left))) return false;
      uint8_t buffer[4096];
      // 0 is an orderly close, a negative result an error such as a reset; both count as closed.
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }
  int fd() const { return fd_; }

 private:
  bool WaitReadable(int ms) {
    pollfd entry{fd_, POLLIN, 0};
    // poll() also wakes for a hang-up or an error, so a closed connection counts as readable and
    // the recv() that follows finds out.
    return ::poll(&entry, 1, ms) > 0;
  }

  int fd_ = -1;
  bool closed_ = false;
};

struct ControlResult {
  int code = -1;  // 0 ok, 1 error, 2 no answer
  std::vector<std::string> lines;
  std::string error;
};

// A newline at the end adds no empty line: "a\nb\n" gives two.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Start() opens devsim, copies the ports and paths it chose, and only then starts the loop thread.
// From there on the helpers use sockets and those copies, never the simulator's objects, which
// belong to the loop. TearDown() stops the loop again.
class DevsimTest : public ::testing::Test {
 protected:
  // Starts devsim with `args` plus free ports, a control socket and --quiet.
  void Start(std::vector<std::string> args) {
    control_ = (dir_ / "control").string();
    // Base 0 lets the system pick free ports, so test runs side by side do not collide; the real
    // numbers are read back after Open().
    args.insert(args.begin(),
                {"--data-base", "0", "--command-base", "0", "--control", control_, "--quiet"});
    const ParsedOptions parsed = ParseOptions(args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    devsim_ = std::make_unique<Devsim>(*parsed.options);
    std::string error;
    ASSERT_TRUE(devsim_->Open(&error)) << error;
    Simulator& sim = devsim_->simulator();
    // Ports count from 1, the vectors from 0: port n is at index n - 1.
    for (size_t n = 1; n <= sim.PortCount(); ++n) {
      dataPorts_.push_back(sim.Port(static_cast<int>(n))->DataPort());
      commandPorts_.push_back(sim.Port(static_cast<int>(n))->CommandPort());
      ptys_.push_back(sim.Port(static_cast<int>(n))->data().PtyPath());
    }
    // The services are optional; without one its port stays 0.
    if (sim.name()) namePort_ = sim.name()->Port();
    if (sim.secure()) securePort_ = sim.secure()->Port();
    readyLines_ = devsim_->ReadyLines();
    // Last, so that nothing above runs alongside the loop.
    thread_ = std::thread([this] { devsim_->Run(); });
  }

  void TearDown() override {
    if (devsim_) {
      // The order matters: the thread is inside Run() until Stop() takes effect, so the object may
      // go only after the join.
      devsim_->Stop();
      thread_.join();
      devsim_.reset();
    }
  }

  uint16_t DataPort(int n) const { return dataPorts_.at(static_cast<size_t>(n - 1)); }
  uint16_t CommandPort(int n) const { return commandPorts_.at(static_cast<size_t>(n - 1)); }
  const std::string& PtyPath(int n) const { return ptys_.at(static_cast<size_t>(n - 1)); }

  ControlResult Control(const std::string& line) {
    std::ostringstream out, err;
    ControlResult result;
    std::istringstream words(line);
    std::vector<std::string> command;
    // Split at white space with no quoting, so several spaces in a row count as one.
    for (std::string word; words >> word;) command.push_back(word);
    result.code = RunControlClient(control_, command, out, err);
    result.lines = Lines(out.str());
    result.error = err.str();
    return result;
  }
  // Runs a command that must succeed.
  std::vector<std::string> Ok(const std::string& line) {
    const ControlResult result = Control(line);
    EXPECT_EQ(result.code, 0) << line << ": " << result.error;
    return result.lines;
  }
  std::map<std::string, std::string> Settings(int port) {
    std::map<std::string, std::string> settings;
    for (const std::string& line : Ok("settings " + std::to_string(port))) {
      const size_t equals = line.find('=');
      // Split at the first "=", so a value may contain more of them.
      settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
  }
  // The received frames of `port`'s log, as hex.
  std::vector<std::string> LoggedFrames(int port) {
    std::vector<std::string> frames;
    for (const std::string& line : Ok("log " + std::to_string(port))) {
      // Cuts off the description: "13 00 | CMD_MODEM_STATUS" becomes "13 00".
      frames.push_back(line.substr(0, line.find(" | ")));
    }
    return frames;
  }
  // Polls `ports` until `port`'s line contains `text`.
  bool WaitForPortState(int port, const std::string& text, int timeoutMs = 5000) {
    const int64_t deadline = NowMs() + timeoutMs;
    // Asks at least once, whatever the time limit.
    do {
      const auto lines = Ok("ports");
      // A failed command may give too few lines; the size check keeps the index in range.
      if (static_cast<size_t>(port) <= lines.size() &&
          lines[static_cast<size_t>(port) - 1].find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (NowMs() < deadline);
    return false;
  }

  // Connects the command channel of `port` and makes sure devsim has taken the connection.
  TcpClient ConnectCommand(int port) {
    TcpClient client;
    EXPECT_EQ(client.Connect(CommandPort(port)), 0);
    // connect() succeeds once the kernel has queued the connection, possibly before devsim accepts
    // it. Without this wait a following control command could find no connection on the port.
    EXPECT_TRUE(WaitForPortState(port, "command-peer=127.0.0.1"));
    return client;
  }
  TcpClient ConnectData(int port) {
    TcpClient client;
    EXPECT_EQ(client.Connect(DataPort(port)), 0);
    EXPECT_TRUE(WaitForPortState(port, "data-peer=127.0.0.1"));
    return client;
  }

  // Must stay above dir_, which is initialised from it. As the first member it is also destroyed
  // last, after devsim_ and its files.
  vsp::testing::TempFolder folder_{"devsim-test"};
  const std::filesystem::path dir_ = folder_.path();
  std::string control_;
  std::unique_ptr<Devsim> devsim_;
  std::thread thread_;
  std::vector<uint16_t> dataPorts_, commandPorts_;
  std::vector<std::string> ptys_;
  uint16_t namePort_ = 0;
  uint16_t securePort_ = 0;
  std::vector<std::string> readyLines_;
};

inline std::string Hex(const Bytes& bytes) {
  std::string text;
  // Room for a space, two digits and the closing zero. The first byte gets no space: 19, 3 becomes
  // "13 03".
  char byte[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
    text += byte;
  }
  return text;
}

}  // namespace vsp::devsim::testing
