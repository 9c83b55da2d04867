// The control socket in this process, with a stand-in for the host's answers: the line
// protocol, bad and slow clients, stopping, the socket file, and who may talk to it.
#include "driver/host/ControlSocket.h"

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>

#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "driver/host/tests/HostProcess.h"

namespace vsplink::host {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::ReadFile;

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0); }
  void TearDown() override {
    Stop();
    close(stop_[0]);
    close(stop_[1]);
  }

  std::filesystem::path Path() const { return dir_.path() / "ctl.sock"; }

  // Creates the socket and serves it on a thread of its own; `adminGroup` may list.
  void Start(gid_t adminGroup, std::chrono::milliseconds clientTimeout = 10s,
             const ControlLimits& limits = ControlLimits{}) {
    std::string error;
    socket_ = ControlSocket::Create(Path(), &error);
    ASSERT_NE(socket_, nullptr) << error;
    socket_->SetClientTimeout(clientTimeout);
    socket_->SetLimits(limits, adminGroup);
    socket_->SetEventLog(&events_);
    server_ = std::thread([this, adminGroup] {
      socket_->Serve(stop_[0], [this, adminGroup](const control::Request& request,
                                                  const RequestContext& context) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        if (request.verb == control::Verb::List && !IsAdministrator(context.peer(), adminGroup)) {
          return ControlReply{
              false, "permission denied for " + std::to_string(context.peer().uid), {}};
        }
        // "ports" waits until its client or the server gives up.
        if (request.verb == control::Verb::Ports) {
          while (!context.WaitAbandoned(10ms)) {
          }
          return ControlReply{false, "abandoned", {}};
        }
        return Answer(request);
      });
    });
  }
  void Stop() {
    if (!server_.joinable()) return;
    ASSERT_EQ(write(stop_[1], "x", 1), 1);
    server_.join();
    char byte;
    ASSERT_EQ(read(stop_[0], &byte, 1), 1);
  }

  // The stand-in host: install succeeds, remove fails with a two-line reason, list gives two
  // lines of which one breaks the line rules.
  static ControlReply Answer(const control::Request& request) {
    switch (request.verb) {
      case control::Verb::Install:
        return {};
      case control::Verb::Remove:
        return {false, "refused\nby the stand-in", {}};
      case control::Verb::List:
      case control::Verb::Ports:
      case control::Verb::Serial:
        break;
    }
    return {true, "", {"device a\tb", "bad\rline"}};
  }

  std::vector<control::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(mutex_);
    return logLines_;
  }

  vsp::testing::TempFolder dir_;
  std::unique_ptr<ControlSocket> socket_;
  std::thread server_;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<control::Request> requests_;
  std::vector<std::string> logLines_;
  ClientEventLog events_{[this](const std::string& line) {
    std::lock_guard lock(mutex_);
    logLines_.push_back(line);
  }};
};

TEST_F(ControlSocketTest, EveryRequestLineGetsOneAnswer) {
  Start(getegid());
  const std::string longKey(control::kMaxLine, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {"list\n", "device a\tb\nbad?line\nok\n"},
      {"install SYSTEM\\X\n", "ok\n"},
      {"install SYSTEM\\X\r\n", "ok\n"},
      {"remove SYSTEM\\X\n", "error refused?by the stand-in\n"},
      {"list\nremove SYSTEM\\X\n", "device a\tb\nbad?line\nok\n"},  // one request each
      {"\n", "error empty request\n"},
      {"list all\n", "error list takes no argument\n"},
      {"install\n", "error install needs an instance key\n"},
      {"remove \n", "error remove needs an instance key\n"},
      {"INSTALL SYSTEM\\X\n", "error unknown request 'INSTALL'\n"},
      {std::string(100, 'v') + "\n", "error unknown request '" + std::string(40, 'v') + "...'\n"},
      {"install a\tb\n", "error the request holds control characters\n"},
      {std::string("install a\0b\n", 12), "error the request holds control characters\n"},
      {"install " + longKey + "\n", "error the request is too long\n"},
      {std::string(3 * control::kMaxLine, 'x'), "error the request is too long\n"},
      {"list", ""},  // no line before the client's end: nobody to answer
  };
  for (const auto& [request, answer] : cases) {
    EXPECT_EQ(Exchange(Path(), request), answer) << request;
  }
  const std::vector<control::Request> seen = Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].verb, control::Verb::Install);
  EXPECT_EQ(seen[1].instanceKey, "SYSTEM\\X");
  EXPECT_EQ(seen[2].instanceKey, "SYSTEM\\X");  // the "\r" is not part of it
  EXPECT_EQ(seen[3].verb, control::Verb::Remove);
}

// Connects and sends `request` without waiting for anything.
int ConnectAndSend(const std::filesystem::path& path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  if (!request.empty()) {
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  return text;
}

TEST_F(ControlSocketTest, ASilentClientIsAnsweredAfterItsTimeAndOthersGetTheirTurn) {
  Start(getegid(), 300ms);
  const int silent = ConnectAndSend(Path(), "lis");  // never finishes its line
  const int next = ConnectAndSend(Path(), "list\n");
  EXPECT_EQ(ReadAll(silent), "error no request line in time\n");
  EXPECT_EQ(ReadAll(next), "device a\tb\nbad?line\nok\n");
  close(silent);
  close(next);
  // A client that leaves without reading its answer harms nobody.
  close(ConnectAndSend(Path(), "list\n"));
  EXPECT_EQ(Exchange(Path(), "install K\n"), "ok\n");
}

TEST_F(ControlSocketTest, AClientSilentForTheIdleTimeIsDroppedLongBeforeItsTimeout) {
  Start(getegid(), 60s, ControlLimits{.idle = 200ms});
  const auto before = std::chrono::steady_clock::now();
  const int silent = ConnectAndSend(Path(), "lis");
  EXPECT_EQ(ReadAll(silent), "error no request line in time\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  close(silent);
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"dropped 1 connection of user " + std::to_string(geteuid()) +
                                     " (no request line in time)"});
}

TEST_F(ControlSocketTest, StoppingDoesNotWaitForASilentClient) {
  Start(getegid(), 60s);
  const int silent = ConnectAndSend(Path(), "");
  // Connections are taken in their order: once a later one is answered, the silent one is held.
  EXPECT_EQ(Exchange(Path(), "install K\n"), "ok\n");
  const auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(ReadAll(silent), "");  // closed without an answer
  close(silent);
  EXPECT_EQ(Requests().size(), 1u) << "the later client's alone";
}

TEST_F(ControlSocketTest, TheSocketFileIsReplacedOnlyWhenStale) {
  // Another kind of file, and a socket somebody listens on, stay.
  std::ofstream(Path()) << "data";
  std::string error;
  EXPECT_EQ(ControlSocket::Create(Path(), &error), nullptr);
  EXPECT_NE(error.find("exists and is not a socket"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(Path()), "data");
  std::filesystem::remove(Path());

  Start(getegid());
  error.clear();
  EXPECT_EQ(ControlSocket::Create(Path(), &error), nullptr);
  EXPECT_NE(error.find("another process listens on"), std::string::npos) << error;
  EXPECT_EQ(Exchange(Path(), "install K\n"), "ok\n");
  Stop();

  // Once the first is closed its socket file is gone; a socket file nobody listens on is
  // replaced.
  socket_.reset();
  EXPECT_FALSE(std::filesystem::exists(Path()));
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Path().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  Start(getegid());
  EXPECT_EQ(Exchange(Path(), "install K\n"), "ok\n");

  // A path too long for a socket address is refused with a reason.
  error.clear();
  EXPECT_EQ(ControlSocket::Create(dir_.path() / std::string(120, 'p'), &error), nullptr);
  EXPECT_NE(error.find("is too long"), std::string::npos) << error;
}

// The socket is made, examined and renamed by name in its folder: a folder others may write to
// is not used (they could swap the file between the steps); one of ours is closed to them.
TEST_F(ControlSocketTest, TheSocketsFolderIsNobodyElsesToWriteTo) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  const std::filesystem::path ours = dir_.path() / "ours";
  const std::filesystem::path theirs = dir_.path() / "theirs";
  for (const auto& folder : {ours, theirs}) {
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  }
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_NE(ControlSocket::Create(ours / "ctl.sock", &error), nullptr) << error;
  struct stat info {};
  ASSERT_EQ(stat(ours.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(ControlSocket::Create(theirs / "ctl.sock", &error), nullptr);
  EXPECT_NE(error.find("may be written by others: refused"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(theirs / "ctl.sock.new"));
}

// The peer check needs other users: the child switches to them, which only root can do.
struct PeerCase {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  bool allowed;
};

constexpr gid_t kSocketGroup = 4242;  // the root directory's group in these cases
constexpr uid_t kNobody = 65534;

TEST_F(ControlSocketTest, EveryUserReachesTheHostWhichSeesItsCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to other users needs root";
  Start(kSocketGroup);
  struct stat info {};
  ASSERT_EQ(stat(Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const PeerCase cases[] = {
      {"stranger", kNobody, kNobody, {}, false},
      {"stranger with other groups", kNobody, kNobody, {100, 4243}, false},
      {"primary group", kNobody, kSocketGroup, {}, true},
      {"supplementary group", kNobody, kNobody, {7, kSocketGroup}, true},
      {"root", 0, kNobody, {}, true},
  };

  // Runs a raw "list" exchange as the case's user in a forked child (only calls that are safe
  // after fork in a threaded process) and returns what it received, or "connect failed".
  const auto runAs = [&](const PeerCase& c) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Path().c_str(), sizeof(address.sun_path) - 1);
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      if (setgroups(c.groups.size(), c.groups.data()) != 0 || setresgid(c.gid, c.gid, c.gid) != 0 ||
          setresuid(c.uid, c.uid, c.uid) != 0) {
        _exit(3);
      }
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        (void)!write(out[1], "connect failed", 14);
        _exit(0);
      }
      (void)!send(fd, "list\n", 5, MSG_NOSIGNAL);  // the host may have refused already
      char buffer[512];
      for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) (void)!write(out[1], buffer, n);
      _exit(0);
    }
    close(out[1]);
    const std::string text = ReadAll(out[0]);
    close(out[0]);
    EXPECT_EQ(testing::WaitExit(pid), 0) << c.name;
    return text;
  };

  // The stand-in host lets administrators list: the credentials decide, group by group.
  for (const PeerCase& c : cases) {
    const std::string answer = runAs(c);
    if (c.allowed) {
      EXPECT_EQ(answer, "device a\tb\nbad?line\nok\n") << c.name;
    } else {
      EXPECT_EQ(answer, "error permission denied for 65534\n") << c.name;
    }
  }
  EXPECT_EQ(Requests().size(), std::size(cases));
}

// With small limits: a user's connections beyond its share are turned away, the users outside
// the administrators' group together never take the reserved part, and root and the group are
// served all the while.
TEST_F(ControlSocketTest, LimitsPerUserAndAReservedPartKeepRootAndTheGroupServed) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to other users needs root";
  Start(kSocketGroup, 10s, ControlLimits{.maxConnections = 6, .reserved = 2, .perUser = 3});
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Path().c_str(), sizeof(address.sun_path) - 1);
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);

  // A forked child sends "ports" as the user (the stand-in holds that request until its client
  // goes) and tells what came back within a moment: "held", or the host's answer. It keeps
  // its connection until `release` is closed. System calls only: this process has threads.
  const auto holdAs = [&](uid_t uid, gid_t gid, pid_t* pid) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    *pid = fork();
    if (*pid == 0) {
      close(out[0]);
      close(release[1]);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(3);
      }
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
      (void)!send(fd, "ports\n", 6, MSG_NOSIGNAL);
      pollfd answer{fd, POLLIN, 0};
      char buffer[256];
      if (poll(&answer, 1, 500) == 1) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) (void)!write(out[1], buffer, static_cast<size_t>(n));
        _exit(0);
      }
      (void)!write(out[1], "held", 4);
      close(out[1]);
      (void)!read(release[0], buffer, 1);
      _exit(0);
    }
    close(out[1]);
    const std::string text = ReadAll(out[0]);
    close(out[0]);
    return text;
  };
  constexpr uid_t kOther = 65533;
  constexpr uid_t kThird = 65532;
  constexpr uid_t kMember = 65531;
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
    bool held;
  } steps[] = {
      {"stranger 1", kNobody, kNobody, true},
      {"stranger 2", kNobody, kNobody, true},
      {"stranger 3", kNobody, kNobody, true},
      {"stranger 4: beyond the user's share", kNobody, kNobody, false},
      {"another user", kOther, kOther, true},
      {"a third user: the rest is reserved", kThird, kThird, false},
      {"a member of the group", kMember, kSocketGroup, true},
      {"root", 0, 0, true},
      {"root beyond all connections", 0, 0, false},
  };
  std::vector<pid_t> children;
  size_t held = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    pid_t pid = -1;
    const std::string answer = holdAs(step.uid, step.gid, &pid);
    children.push_back(pid);
    if (step.held) {
      EXPECT_EQ(answer, "held");
      ++held;
      ASSERT_TRUE(testing::WaitFor([&] { return Requests().size() == held; }));
    } else {
      EXPECT_EQ(answer, "error the host is busy: too many requests at once\n");
    }
  }
  close(release[1]);
  for (pid_t pid : children) EXPECT_EQ(testing::WaitExit(pid), 0);
  close(release[0]);
  const std::vector<std::string> lines = LogLines();
  for (uid_t uid : {kNobody, kThird, uid_t{0}}) {
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "refused 1 connection of user " + std::to_string(uid) + " (too many at once)"),
        lines.end())
        << uid;
  }
}

TEST_F(ControlSocketTest, AWaitingRequestHoldsUpNobodyAndEndsWithItsClientOrTheServer) {
  Start(getegid());
  const int waiting = ConnectAndSend(Path(), "ports\n");
  EXPECT_EQ(Exchange(Path(), "install K\n"), "ok\n");  // served beside it
  close(waiting);                                      // the client gives up
  ASSERT_TRUE(testing::WaitFor([&] { return Requests().size() == 2; }));

  const int second = ConnectAndSend(Path(), "ports\n");
  ASSERT_TRUE(testing::WaitFor([&] { return Requests().size() == 3; }));
  const auto before = std::chrono::steady_clock::now();
  Stop();  // ends the wait: the client hears why
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(ReadAll(second), "error abandoned\n");
  close(second);
}

}  // namespace
}  // namespace vsplink::host
