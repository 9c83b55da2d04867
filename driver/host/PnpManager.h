// The Plug and Play manager of the host: finds the port devices installed in the hive, creates
// their physical device objects on the root bus, adds the driver to each and starts it, and
// removes them again — at boot and shutdown, and one by one while the host runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/host/ControlProtocol.h"
#include "driver/platform/io.h"
#include "platform/registry/Hive.h"

namespace vsplink::host {

using control::kDriverService;
using control::kPortsEnumKey;

// The instance name of a port device's instance key: kPortsEnumKey, "\" and the instance
// ("...\Root\PORTS\0000" gives "0000", in any letter case); false for any other path.
bool PortInstanceName(std::string_view instanceKey, std::string* instance);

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

  // Adds and starts the installed device of `instanceKey`; a device that runs already is left
  // as it is. False with a one-line reason when the key is no port device's, the driver is not
  // installed on it, or adding or starting it fails.
  bool StartDevice(std::string_view instanceKey, std::string* reason);

  // Asks the running device of `instanceKey` whether it can go (refused while its port is
  // open), then sends it the remove request and deletes it. A device that does not run has
  // nothing to remove. False with a one-line reason when the key is no port device's, or the
  // device refuses.
  bool RemoveDevice(std::string_view instanceKey, std::string* reason);

  // Sends each device the remove request and deletes it.
  void RemoveAll();

  // Asked after a device started whether it is usable (its tty is there); false with the
  // reason fails the start: the device is removed again.
  void SetCheckStarted(std::function<bool(PDEVICE_OBJECT, std::string*)> check) {
    checkStarted_ = std::move(check);
  }

  // Called with a device's physical device object just before its remove request.
  void SetBeforeRemove(std::function<void(PDEVICE_OBJECT)> hook) {
    beforeRemove_ = std::move(hook);
  }

  struct RunningDevice {
    std::string instanceKey;
    std::u16string deviceName;          // of the driver's device object
    std::vector<std::u16string> links;  // symbolic links to it
  };
  std::vector<RunningDevice> RunningDevices() const;

 private:
  struct Device {
    std::string instanceKey;
    PDEVICE_OBJECT pdo;
  };
  bool AddAndStart(const std::string& instanceKey, std::string* reason);
  bool IsInstalled(vsp::registry::KeyId instance);
  std::vector<Device>::iterator FindDevice(std::string_view instance);

  vsp::registry::Hive& hive_;
  PDRIVER_OBJECT driver_;
  std::function<bool(PDEVICE_OBJECT, std::string*)> checkStarted_;
  std::function<void(PDEVICE_OBJECT)> beforeRemove_;
  std::vector<Device> devices_;
};

}  // namespace vsplink::host
