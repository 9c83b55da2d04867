/*
 * Checks what NotifyServiceManager sends to the socket named by NOTIFY_SOCKET, with a local
 * datagram socket in the service manager's place. The variable is shared by the whole process, so
 * each test sets or clears it before the call and leaves it unset.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver/host/ServiceNotify.h"
#include "tests/support/TempFolder.h"

namespace vsplink::host {
namespace {

// A datagram socket bound where NOTIFY_SOCKET points, as the service manager's is.
class NotifySocket {
 public:
  // The name must not be empty and must fit sun_path. A failure is kept in bound_ for the test to
  // assert.
  explicit NotifySocket(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading @ stands for the zero byte that marks an abstract address.
    if (name[0] == '@') address.sun_path[0] = 0;
    // The length ends with the name, because in an abstract address trailing zero bytes would
    // count as part of it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  std::string Receive() const {
    char buffer[512];
    // Does not wait, so a message that was never sent shows as "(nothing)" instead of hanging the
    // test.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string("(nothing)") : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifyTest, TheStateReachesAPathOrAnAbstractSocket) {
  const vsp::testing::TempFolder folder("notify");
  // Abstract names live outside the temporary folder, so the process id keeps parallel runs apart.
  const std::string names[] = {(folder / "notify").string(),
                               "@vsplinkd-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    std::string error;
    ASSERT_TRUE(NotifyServiceManager("READY=1\nSTATUS=serving 2 port(s)", &error)) << error;
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=serving 2 port(s)");
  }
}

TEST(ServiceNotifyTest, WithoutAServiceManagerNothingIsSentAndNothingFails) {
  unsetenv("NOTIFY_SOCKET");
  std::string error;
  EXPECT_TRUE(NotifyServiceManager("READY=1", &error));
  EXPECT_TRUE(error.empty());
}

TEST(ServiceNotifyTest, AnUnusableSocketIsReported) {
  // 201 characters, more than sun_path holds.
  const std::string tooLong = "/" + std::string(200, 'x');
  for (const char* name : {"relative/notify", tooLong.c_str(), "/nonexistent-folder/notify"}) {
    SCOPED_TRACE(name);
    setenv("NOTIFY_SOCKET", name, 1);
    std::string error;
    EXPECT_FALSE(NotifyServiceManager("READY=1", &error));
    EXPECT_FALSE(error.empty());
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace vsplink::host
