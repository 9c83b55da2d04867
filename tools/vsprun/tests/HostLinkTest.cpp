// One request to the host and its answer, against a fake host that answers well, refuses,
// leaves, stalls or talks nonsense.
#include "tools/vsprun/HostLink.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/ThreadWaits.h"
#include "tools/vsprun/tests/FakeHost.h"

namespace vsp::vsprun {
namespace {

using namespace std::chrono_literals;
using Status = Reply::Status;
using testing::FakeAnswer;
using testing::FakeHost;
using vsp::testing::TempFolder;

Request LineRequest() {
  Request request;
  request.Add("serial").Add("/dev/pts/9").Add("line");
  return request;
}

// Words are joined by single spaces and numbers become decimal text; only Line() carries the
// newline that ends a request on the socket.
TEST(HostLinkTest, RequestLines) {
  Request request;
  request.Add("serial").Add("COM5").Add("break").Add(250);
  EXPECT_EQ(request.Text(), "serial COM5 break 250");
  EXPECT_EQ(request.Line(), "serial COM5 break 250\n");
  EXPECT_FALSE(request.Broken());

  // A word that would change the request's meaning or length is refused, not sent.
  const std::string broken[] = {"two words", "new\nline", "tab\there", "", std::string(600, 'x')};
  for (const std::string& word : broken) {
    SCOPED_TRACE(word);
    Request bad;
    bad.Add("serial").Add(word).Add("line");
    EXPECT_TRUE(bad.Broken());
    TempFolder dir;
    // Nothing listens at this path, so a request that got as far as connecting would come back
    // Unreachable. Failed shows that the broken one was turned down before that.
    EXPECT_EQ(AskHost((dir.string() + "/none.sock").c_str(), bad, Waiting{}).status,
              Status::Failed);
  }
}

// Each answer is served by a fresh host, and the reply's status, data and reason are checked
// together. Data counts only when "ok" follows it: "modem 6" and then a close gives Failed with
// empty data, and "modem 6" followed by an error gives Refused with the reason alone, without its
// "error " prefix.
TEST(HostLinkTest, AnswersOfTheHost) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    Status status;
    std::string_view data;
    std::string_view reason;
  };
  const Case cases[] = {
      {"ok alone", {{"ok"}}, Status::Ok, "", ""},
      {"data then ok", {{"line 7 even 1", "ok"}}, Status::Ok, "line 7 even 1", ""},
      {"only the first data line counts",
       {{"modem 6", "modem 7", "ok"}},
       Status::Ok,
       "modem 6",
       ""},
      {"after a while", {{"outq 3", "ok"}, 150ms}, Status::Ok, "outq 3", ""},
      {"refused", {{"error invalid parameter"}}, Status::Refused, "", "invalid parameter"},
      {"refused after data",
       {{"modem 6", "error the port is not open"}},
       Status::Refused,
       "",
       "the port is not open"},
      {"gone at once", {{}}, Status::Failed, "", ""},
      {"gone before ok", {{"modem 6"}}, Status::Failed, "", ""},
      {"endless line", {{std::string(5000, 'x')}}, Status::Failed, "", ""},
      {"silent", {{}, 0ms, true}, Status::Failed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    FakeHost host(dir.string() + "/host.sock", [&](const std::string&) { return c.answer; });
    // The limit of 400 lies between the cases: the answer delayed by 150 ms still arrives in time,
    // while the silent host outlasts it and gives Failed.
    const Reply reply = AskHost(host.path().c_str(), LineRequest(), Waiting{400, false});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Data(), c.data);
    EXPECT_EQ(reply.Reason(), c.reason);
    // Exactly one request, whatever the outcome: a failed or refused one is not sent again. The
    // host strips the newline, so the text is compared without it.
    EXPECT_EQ(host.Requests(), std::vector<std::string>{"serial /dev/pts/9 line"});
  }
}

// Three ways to have no host, all Unreachable rather than Failed: no file, a socket file nobody
// listens on, and a path that cannot be a socket address.
TEST(HostLinkTest, NoHostAtThePath) {
  TempFolder dir;
  EXPECT_EQ(AskHost((dir.string() + "/none.sock").c_str(), LineRequest(), Waiting{}).status,
            Status::Unreachable);
  // The socket file of a host that died.
  const std::string stale = dir.string() + "/stale.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing the descriptor leaves the file that bind() made, so connecting finds a socket but is
  // refused.
  close(fd);
  EXPECT_EQ(AskHost(stale.c_str(), LineRequest(), Waiting{}).status, Status::Unreachable);
  // The 120 characters alone exceed sun_path, which holds 108 bytes on Linux, so the path must be
  // rejected and not cut short.
  const std::string tooLong = dir.string() + "/" + std::string(120, 'x');
  EXPECT_EQ(AskHost(tooLong.c_str(), LineRequest(), Waiting{}).status, Status::Unreachable);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the test process.
void OnSignal(int) {}

// A caught signal ends an interruptible wait (the host sees the client leave) and nothing else.
TEST(HostLinkTest, SignalsWhileWaiting) {
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: poll() returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  for (const bool interruptible : {true, false}) {
    SCOPED_TRACE(interruptible ? "interruptible" : "not interruptible");
    TempFolder dir;
    FakeHost host(dir.string() + "/host.sock", [&](const std::string&) {
      // The silent answer leaves the signal as the way out of the wait. The other one comes after
      // 600 ms, which leaves time for the signal to arrive first and be ignored.
      return interruptible ? FakeAnswer{{}, 0ms, true} : FakeAnswer{{"modem 32", "ok"}, 600ms};
    });
    const pthread_t self = pthread_self();
    const pid_t selfId = vsp::testing::ThisThread();
    std::thread signaller([self, selfId] {
      // Sent only once the asking thread sits in its poll; a signal that came earlier would be
      // handled before the wait and interrupt nothing.
      EXPECT_TRUE(vsp::testing::WaitUntilPolling(selfId)) << "the request waits";
      // Aimed at the asking thread, since a signal to the whole process could be delivered to one
      // of the fake host's threads instead.
      pthread_kill(self, SIGUSR1);
    });
    Request request;
    request.Add("serial").Add("COM5").Add("modem-wait").Add(32);
    const Reply reply = AskHost(host.path().c_str(), request, Waiting{-1, interruptible});
    signaller.join();
    if (interruptible) {
      EXPECT_EQ(reply.status, Status::Interrupted);
      // The host notices the close on its own thread, a little after AskHost() returns, hence a
      // wait and not a plain check.
      EXPECT_TRUE(host.WaitGaveUp(1, 5s));
    } else {
      EXPECT_EQ(reply.status, Status::Ok);
      EXPECT_EQ(reply.Data(), "modem 32");
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(HostLinkTest, SocketPathFromTheEnvironment) {
  const char* saved = std::getenv("VSPLINK_SOCKET");
  // Copied, because the setenv() calls below may invalidate the pointer that getenv() returned.
  const std::string keep = saved != nullptr ? saved : "";
  setenv("VSPLINK_SOCKET", "/tmp/elsewhere.sock", 1);
  EXPECT_STREQ(HostSocketPath(), "/tmp/elsewhere.sock");
  // An empty variable counts as unset and gives the default path.
  setenv("VSPLINK_SOCKET", "", 1);
  EXPECT_STREQ(HostSocketPath(), "/run/vsplink/vsplinkd.sock");
  unsetenv("VSPLINK_SOCKET");
  EXPECT_STREQ(HostSocketPath(), "/run/vsplink/vsplinkd.sock");
  if (saved != nullptr) setenv("VSPLINK_SOCKET", keep.c_str(), 1);
}

// The answer must be the expected word, one space and plain digits to the end: signs, a trailing
// space, a missing number and a longer word such as "outqq" all fail. Twenty nines exceed the
// range of long long (about 9.2e18) and fail too, rather than wrap or saturate.
TEST(HostLinkTest, HostCountAnswers) {
  struct Case {
    std::string_view text;
    std::string_view word;
    bool valid;
    long long value;
  };
  const Case cases[] = {
      {"modem 294", "modem", true, 294}, {"outq 0", "outq", true, 0},
      {"outq 12 ", "outq", false, 0},    {"outq -1", "outq", false, 0},
      {"outq +1", "outq", false, 0},     {"outq", "outq", false, 0},
      {"outq ", "outq", false, 0},       {"outqq 1", "outq", false, 0},
      {"modem 1", "outq", false, 0},     {"outq 99999999999999999999", "outq", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No valid count is negative, so finding -7 afterwards proves that a rejected answer left the
    // output untouched.
    long long value = -7;
    EXPECT_EQ(ParseCountAnswer(c.text, c.word, &value), c.valid);
    EXPECT_EQ(value, c.valid ? c.value : -7);
  }
}

}  // namespace
}  // namespace vsp::vsprun
