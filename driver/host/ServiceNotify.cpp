/*
 * Makes one datagram socket per call, sends the whole state to the address built from the
 * environment and closes the socket again, so nothing is kept between calls.
 */
#include "driver/host/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vsplink::host {

bool NotifyServiceManager(std::string_view state, std::string* error) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == 0) return true;
  const size_t length = std::strlen(path);
  // Zeroed first: the copy below leaves out the terminator, which a file path still needs.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // "/path" names a socket file; "@name" an abstract socket, whose name begins with a zero byte.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof(address.sun_path)) {
    *error = "NOTIFY_SOCKET is not a socket path";
    return false;
  }
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = 0;
  // The length tells the two kinds apart: "/a/b" counts 4 bytes plus its terminator, "@abc" just
  // 4, because in an abstract name a trailing zero would be part of the name.
  const socklen_t addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/' ? 1 : 0));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make the notification socket: ") + std::strerror(errno);
    return false;
  }
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), addressLength);
  // Saved before close(), which may overwrite errno.
  const int cause = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(state.size())) {
    *error = std::string("cannot notify the service manager at ") + path + ": " +
             (sent < 0 ? std::strerror(cause) : "short send");
    return false;
  }
  return true;
}

}  // namespace vsplink::host
