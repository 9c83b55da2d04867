/*
 * Controls services in two ways: control codes go as datagrams to a service's Unix socket in the
 * control folder, while start and stop requests are passed to systemctl. OpenService checks the
 * name, the path length and the socket before it hands out an EndpointHandle, and the handle
 * relies on those checks. Both ways share IsValidServiceName, since the name becomes a file name
 * in one and a command argument in the other.
 */
#include "platform/service/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/process/Process.h"
#include "platform/process/ProgramPaths.h"

namespace vsp::service {
namespace {

class EndpointHandle : public ServiceHandle {
 public:
  explicit EndpointHandle(std::string path) : path_(std::move(path)) {}

  // Opens a new socket for each call and sends the code as four bytes, lowest first: 0x01020304
  // goes out as 04 03 02 01. True means the datagram was queued, not that the service has acted on
  // it. Being non-blocking, it returns false when the receiver's queue is full.
  bool Control(uint32_t code) override {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating NUL too, so the path must be shorter than sun_path; OpenService
    // refuses longer ones before making a handle.
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const uint8_t datagram[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                 static_cast<uint8_t>(code >> 16),
                                 static_cast<uint8_t>(code >> 24)};
    ssize_t sent;
    do {
      sent = ::sendto(fd, datagram, sizeof datagram, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    return sent == static_cast<ssize_t>(sizeof datagram);
  }

 private:
  std::string path_;
};

}  // namespace

std::filesystem::path ControlFolder(const std::filesystem::path& root) {
  return root / "services";
}

bool IsValidServiceName(std::string_view name) {
  // A leading '-' would make systemctl take the name for an option. As '/' is not in the accepted
  // set below, a name cannot reach outside the control folder.
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-') {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

SystemServiceManager::SystemServiceManager(std::filesystem::path controlFolder,
                                           std::filesystem::path systemctl)
    : controlFolder_(std::move(controlFolder)), systemctl_(std::move(systemctl)) {}

std::unique_ptr<ServiceHandle> SystemServiceManager::OpenService(std::string_view name) {
  if (!IsValidServiceName(name)) return nullptr;
  const std::string path = (controlFolder_ / (std::string(name) + ".control")).string();
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return nullptr;
  std::error_code ec;
  // With the error code a missing file gives false instead of an exception. A socket file can
  // outlive its service; Control then fails when sending.
  if (!std::filesystem::is_socket(path, ec)) return nullptr;
  return std::make_unique<EndpointHandle>(path);
}

bool SystemServiceManager::RunSystemctl(std::string_view verb, std::string_view name) {
  if (!IsValidServiceName(name)) return false;
  std::filesystem::path program = systemctl_;
  // An empty path means systemctl is looked up on each call; a path given to the constructor is
  // used as it is.
  if (program.empty()) {
    const std::optional<std::filesystem::path> found = process::FindSystemProgram("systemctl");
    if (!found) return false;
    program = *found;
  }
  std::string error;
  return process::StartDetached(program, {std::string(verb), std::string(name)}, &error);
}

bool SystemServiceManager::StartService(std::string_view name) {
  return RunSystemctl("start", name);
}

bool SystemServiceManager::StopService(std::string_view name) {
  return RunSystemctl("stop", name);
}

}  // namespace vsp::service
