// The Plug and Play manager of the host: finds the port devices installed in the hive, creates
// their physical device objects on the root bus, adds the driver to each and starts it, and
// removes them again.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/io.h"
#include "platform/registry/Hive.h"

namespace vsplink::host {

inline constexpr char kPortsEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS";
inline constexpr char kDriverService[] = "vsplink";

class PnpManager {
 public:
  PnpManager(vsp::registry::Hive& hive, PDRIVER_OBJECT driver) : hive_(hive), driver_(driver) {}
  ~PnpManager() { RemoveAll(); }
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // Instance keys (hive paths) of the port devices whose function driver is ours.
  std::vector<std::string> InstalledDevices();

  // Adds and starts every installed device; returns how many run. Failures are reported on
  // stderr and leave that device out.
  size_t StartInstalledDevices();

  // Sends each device the remove request and deletes it.
  void RemoveAll();

  size_t DeviceCount() const { return devices_.size(); }

 private:
  bool AddAndStart(const std::string& instanceKey);

  struct Device {
    std::string instanceKey;
    PDEVICE_OBJECT pdo;
  };
  vsp::registry::Hive& hive_;
  PDRIVER_OBJECT driver_;
  std::vector<Device> devices_;
};

}  // namespace vsplink::host
