#include "driver/tty/PortReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/tty/Descriptors.h"

namespace vsplink::tty {
namespace {

// A read asks for one ring-full at first: the bytes of a paced stream come in less, and every
// read's buffer is allocated (and filled) for its whole length. A read that comes back full says
// the device server streams faster than the program reads: the next one asks for four times as
// much, up to sixteen ring-fulls, so that each write to the master (a hand-off to the kernel's tty
// worker of its own) moves more; one that comes back with a quarter or less asks for a quarter.
constexpr ULONG kLeastReadBytes = 4096;
constexpr ULONG kMostReadBytes = 16 * 4096;

ULONG NextReadLength(ULONG length, ULONG got) {
  if (got == length) return std::min(length * 4, kMostReadBytes);
  if (got <= length / 4) return std::max(length / 4, kLeastReadBytes);
  return length;
}

// While the application has let go of the slave and the master is full, the reader looks
// again this often: the tty thread is about to close the port, or the application is back.
constexpr int kGoneRetryMs = 10;

}  // namespace

PortReader::PortReader(PortClient& client, Hooks hooks)
    : client_(client), hooks_(std::move(hooks)) {}

PortReader::~PortReader() {
  Stop();
  if (stop_ >= 0) close(stop_);
}

bool PortReader::Prepare(std::string* error) {
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_ >= 0) return true;
  *error = std::string("cannot make the reader's stop event: ") + std::strerror(errno);
  return false;
}

void PortReader::Start(int master) {
  token_.Reset();
  DrainDescriptor(stop_);
  thread_ = std::thread(&PortReader::Run, this, master);
}

void PortReader::Stop() {
  if (!thread_.joinable()) return;
  token_.Cancel();
  eventfd_write(stop_, 1);
  thread_.join();
  DrainDescriptor(stop_);
}

void PortReader::Run(int master) {
  // Grown only when the port streams: hundreds of paced ports keep to the least size.
  std::vector<UCHAR> buffer(kLeastReadBytes);
  ULONG length = kLeastReadBytes;
  while (!token_.cancelled()) {
    // Waits in this thread, on the data channel itself, until bytes are there.
    ULONG got = 0;
    const NTSTATUS status = client_.ReadWaiting(buffer.data(), length, &got, token_);
    if (!NT_SUCCESS(status)) {
      if (!CarriesOn(status, "a read")) return;
      continue;
    }
    if (got == 0) continue;
    length = NextReadLength(length, got);
    if (buffer.size() < length) buffer.resize(length);  // keeps the bytes just read
    // The close of the slave is queued by the kernel before the program's next open returns, so
    // a look just before the write keeps a closed session's bytes from the next one; the tty
    // thread closes the port.
    if (hooks_.sessionOver()) return;
    if (!WriteToMaster(master, buffer.data(), got)) return;
  }
}

bool PortReader::CarriesOn(NTSTATUS status, const char* what) {
  hooks_.failed(status);
  if (token_.cancelled()) return false;
  // A purge of the receive side cancels the current read: nothing is wrong.
  if (status == STATUS_CANCELLED) return true;
  hooks_.log(std::string(what) + " failed (" + StatusText(status) + "): the tty hangs up");
  hooks_.hangUp();
  return false;
}

bool PortReader::WriteToMaster(int master, const UCHAR* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t written = write(master, data + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;
    // Full: wait until the application reads, or until the reader is stopped.
    pollfd entries[2] = {{master, POLLOUT, 0}, {stop_, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0 && errno != EINTR) return false;
    if (entries[1].revents != 0) return false;
    if (entries[0].revents & (POLLHUP | POLLERR)) {
      // The application has let go; the tty thread closes the port, unless it is back.
      pollfd stop{stop_, POLLIN, 0};
      if (poll(&stop, 1, kGoneRetryMs) > 0) return false;
    }
  }
  return true;
}

}  // namespace vsplink::tty
