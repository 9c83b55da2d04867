// Service control as the desktop programs see it: open a service by name and send it a control
// code, start and stop it.
//
// On Linux, starting and stopping go to the system's service manager (`systemctl start|stop
// NAME`), started and not waited for; their failures are not reported. Control codes go to the
// service's control endpoint: a Unix datagram socket named "NAME.control" in the control folder
// (ControlFolder of the root), to which the code is sent as a 4-byte little-endian datagram. A
// service that has no such endpoint cannot be opened, so it never sees a control code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vsp::service {

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // Sends a user-defined control code; true when the service took it.
  virtual bool Control(uint32_t code) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Null when there is no such service (or it takes no control codes).
  virtual std::unique_ptr<ServiceHandle> OpenService(std::string_view name) = 0;
  // Asks for the service to start / stop without waiting; false only when the request could
  // not be made at all.
  virtual bool StartService(std::string_view name) = 0;
  virtual bool StopService(std::string_view name) = 0;
};

// Folder of the services' control endpoints inside a root directory.
std::filesystem::path ControlFolder(const std::filesystem::path& root);

// Letters, digits, '.', '-', '_' and '@', not starting with '.' (so a name never leaves the
// control folder or reads as an option).
bool IsValidServiceName(std::string_view name);

class SystemServiceManager : public ServiceManager {
 public:
  // `systemctl`: the service manager's program; empty means looked up in PATH when needed.
  explicit SystemServiceManager(std::filesystem::path controlFolder,
                                std::filesystem::path systemctl = {});

  std::unique_ptr<ServiceHandle> OpenService(std::string_view name) override;
  bool StartService(std::string_view name) override;
  bool StopService(std::string_view name) override;

 private:
  bool RunSystemctl(std::string_view verb, std::string_view name);

  std::filesystem::path controlFolder_;
  std::filesystem::path systemctl_;
};

}  // namespace vsp::service
