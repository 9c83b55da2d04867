// The client side of the control socket against stand-in hosts that answer well, refuse,
// leave, stall or talk nonsense.
#include "tools/setup/HostClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace vsp::setup {
namespace {

using namespace std::chrono_literals;
using Kind = HostAnswer::Kind;
using vsplink::control::DeviceRequest;
using vsplink::control::Request;
using vsplink::control::Verb;

// The address starts zeroed and at most one byte less than sun_path holds is copied, so the path
// stays null-terminated. A longer path would be cut short here, so the overlong case below hands
// its path straight to AskHost.
sockaddr_un AddressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

void Send(int fd, const std::string& text) {
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Reads the request line; what a well-behaved host does first.
std::string ReadRequest(int fd) {
  // Reading one byte at a time takes nothing beyond the newline; a closed connection or an error
  // also ends the line, and what came so far is returned.
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

struct HostCase {
  const char* name;
  // Runs on the host thread. The connection is closed as soon as it returns, so an empty function
  // is a host that leaves at once.
  std::function<void(int client)> host;  // what the stand-in does with the connection
  Kind kind;
  std::string reason;  // Refused: exact; NoAnswer: a part of it
  std::vector<std::string> lines;
};

TEST(HostClientTest, AnswersOfTheHost) {
  const HostCase cases[] = {
      {"done",
       [](int fd) {
         ReadRequest(fd);
         Send(fd, "ok\n");
       },
       Kind::Done,
       "",
       {}},
      {"done with data lines",
       [](int fd) {
         ReadRequest(fd);
         Send(fd, "device a\tb\ndevice c\nok\n");
       },
       Kind::Done,
       "",
       {"device a\tb", "device c"}},
      {"refused",
       [](int fd) {
         ReadRequest(fd);
         Send(fd, "error the port is open\n");
       },
       Kind::Refused,
       "the port is open",
       {}},
      {"refused before the request was read",
       [](int fd) { Send(fd, "error permission denied\n"); },
       Kind::Refused,
       "permission denied",
       {}},
      {"gone at once", [](int) {}, Kind::NotRunning, "", {}},
      {"gone in the middle of the answer",
       [](int fd) {
         ReadRequest(fd);
         // The final "ok" has no newline, so the answer is unfinished and must not pass for
         // success.
         Send(fd, "device a\nok");
       },
       Kind::NotRunning,
       "",
       {}},
      {"silent",
       [](int fd) {
         ReadRequest(fd);
         // One second outlasts the 300 ms given to AskHost, so the client gives up while the
         // connection is still open.
         std::this_thread::sleep_for(1s);
       },
       Kind::NoAnswer,
       "did not answer within 300 ms",
       {}},
      {"endless line",
       [](int fd) {
         ReadRequest(fd);
         // No newline comes in 100000 bytes, and the expected reason is about the nonsense, not
         // about the time limit.
         Send(fd, std::string(100000, 'x'));
       },
       Kind::NoAnswer,
       "makes no sense",
       {}},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    vsp::testing::TempFolder dir;
    const std::filesystem::path path = dir.path() / "host.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Listening before the thread starts lets the kernel queue the client's connection even if
    // accept has not been reached yet.
    ASSERT_EQ(listen(listener, 1), 0);
    std::string request;
    std::thread host([&] {
      const int fd = accept(listener, nullptr, nullptr);
      c.host(fd);
      close(fd);
    });
    const HostAnswer answer = AskHost(path, DeviceRequest(Verb::Remove, "SYSTEM\\K"), 300ms);
    // The thread uses the listener and the loop's locals by reference, so it must end before they
    // go.
    host.join();
    close(listener);
    EXPECT_EQ(answer.kind, c.kind);
    if (c.kind == Kind::NoAnswer) {
      EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
    } else {
      EXPECT_EQ(answer.reason, c.reason);
    }
    if (c.kind == Kind::Done) {
      EXPECT_EQ(answer.lines, c.lines);
    }
  }
}

TEST(HostClientTest, NoHostAtThePath) {
  vsp::testing::TempFolder dir;
  const Request list = DeviceRequest(Verb::List);
  // No socket file, and a socket file of a host that died.
  EXPECT_EQ(AskHost(dir.path() / "none.sock", list).kind, Kind::NotRunning);
  const std::filesystem::path stale = dir.path() / "stale.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(stale);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Closing a bound socket leaves its file on disk, which gives a path that exists with nobody
  // listening.
  close(fd);
  EXPECT_EQ(AskHost(stale, list).kind, Kind::NotRunning);

  // A name of 120 characters does not fit in sun_path, and the outcome is kept apart from a host
  // that is merely not running.
  const HostAnswer tooLong = AskHost(dir.path() / std::string(120, 'x'), list);
  EXPECT_EQ(tooLong.kind, Kind::Unreachable);
  EXPECT_NE(tooLong.reason.find("is too long"), std::string::npos) << tooLong.reason;
}

}  // namespace
}  // namespace vsp::setup
