// The floor of a tty bridge: one pty pair and one loopback TCP connection, bytes copied between
// the pty's master and the socket with nothing else done to them. tty_bench.py measures it beside
// vsplinkd and socat.
//
//   tty_bench_relay LINK PORT
//
// Links LINK to the pty's slave (raw, no echo), connects to 127.0.0.1:PORT, prints "ready" and
// relays until the socket closes or SIGTERM arrives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kBufferSize = 65536;

// Bytes read from one side and not yet written to the other. While any are held, that side is
// not read, so a slow reader slows the writer down instead of filling memory.
struct Direction {
  Direction(int fromFd, int toFd) : from(fromFd), to(toFd) {}

  int from;
  int to;
  char buffer[kBufferSize];
  size_t begin = 0;
  size_t end = 0;

  bool Holding() const { return begin < end; }
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tty_bench_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Opens a pty pair; returns the master and keeps the slave open (in *slave) so that the master
// never sees a hang-up between the bench's own opens of the link.
int OpenPty(const char* link, int* slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Die("pty");
  const char* name = ptsname(master);
  if (name == nullptr) Die("ptsname");
  *slave = open(name, O_RDWR | O_NOCTTY);
  if (*slave < 0) Die(name);
  termios settings{};
  if (tcgetattr(*slave, &settings) != 0) Die("tcgetattr");
  cfmakeraw(&settings);
  if (tcsetattr(*slave, TCSANOW, &settings) != 0) Die("tcsetattr");
  unlink(link);
  if (symlink(name, link) != 0) Die(link);
  return master;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Moves what one side has to offer to the other. Returns false once the source has closed.
bool Pump(Direction& direction, short fromEvents, short toEvents) {
  if (direction.Holding() && (toEvents & (POLLOUT | POLLERR | POLLHUP))) {
    const ssize_t wrote =
        write(direction.to, direction.buffer + direction.begin, direction.end - direction.begin);
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (wrote > 0) direction.begin += static_cast<size_t>(wrote);
    if (!direction.Holding()) direction.begin = direction.end = 0;
  }
  if (!direction.Holding() && (fromEvents & (POLLIN | POLLERR | POLLHUP))) {
    const ssize_t got = read(direction.from, direction.buffer, kBufferSize);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    direction.end = static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  if (argc != 3 ||
      std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), port).ec != std::errc() ||
      port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: tty_bench_relay LINK PORT (PORT on 127.0.0.1)\n");
    return 2;
  }
  int slave = -1;
  const int master = OpenPty(argv[1], &slave);
  const int socketFd = ConnectLoopback(port);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_NONBLOCK);
  std::printf("ready\n");
  std::fflush(stdout);

  static Direction toSocket(master, socketFd);
  static Direction toPty(socketFd, master);
  while (true) {
    pollfd fds[2] = {{master, 0, 0}, {socketFd, 0, 0}};
    fds[0].events =
        static_cast<short>((toSocket.Holding() ? 0 : POLLIN) | (toPty.Holding() ? POLLOUT : 0));
    fds[1].events =
        static_cast<short>((toPty.Holding() ? 0 : POLLIN) | (toSocket.Holding() ? POLLOUT : 0));
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (!Pump(toSocket, fds[0].revents, fds[1].revents)) break;
    if (!Pump(toPty, fds[1].revents, fds[0].revents)) break;
  }
  close(socketFd);
  close(master);
  close(slave);
  unlink(argv[1]);
  return 0;
}
