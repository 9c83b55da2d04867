// The device setup program's two operations on the port devices of a root:
//   install  the vsplink driver on the registered devices with a hardware ID: record it in their
//            instance keys ("Service" = "vsplink") and have a running vsplinkd add and start them;
//   remove   every device with a hardware ID: a running vsplinkd sends it the remove request,
//            then its instance key is deleted (without a host, also any device map value left
//            by one that died).
// Both return only once the host has finished. Without a host the hive alone is changed: an
// installed device starts when vsplinkd starts.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/host/ControlProtocol.h"
#include "platform/registry/Hive.h"
#include "tools/setup/HostClient.h"

namespace vsp::setup {

struct PortDevice {
  std::string instance;     // "0000"
  std::string instanceKey;  // kPortsEnumKey + "\" + instance
};

// True when `inf` is a readable INF file whose [Version] section declares the Ports class
// with its class GUID; otherwise false with a reason.
bool CheckPortsInf(registry::Hive& hive, const std::filesystem::path& inf, std::string* reason);

class DeviceSetup {
 public:
  using Ask = std::function<HostAnswer(const vsplink::control::Request&)>;

  // `ask` carries one request to the host (AskHost in the program). `report` (may be empty)
  // is told what was done, one line per device.
  DeviceSetup(registry::Hive& hive, Ask ask, std::function<void(const std::string&)> report = {});

  // Both act on the devices under Enum\Root\PORTS whose hardware ID list holds `hardwareId`
  // (letter case ignored), in the hive's order.
  // False with a one-line reason when no device has the hardware ID, the hive fails, or the
  // host refuses or cannot be asked. A device the host refused keeps the "Service" value it
  // had before; the devices done before it stay done.
  bool Install(std::string_view hardwareId, std::string* reason);
  bool Remove(std::string_view hardwareId, std::string* reason);

 private:
  using DeviceStep = bool (DeviceSetup::*)(const PortDevice& device, std::string* reason);
  // Runs `step` on each device with the hardware ID, in order, up to the first that fails.
  bool ForEachDevice(std::string_view hardwareId, DeviceStep step, std::string* reason);
  bool InstallOne(const PortDevice& device, std::string* reason);
  bool RemoveOne(const PortDevice& device, std::string* reason);
  void Report(const std::string& text);

  registry::Hive& hive_;
  Ask ask_;
  std::function<void(const std::string&)> report_;
};

}  // namespace vsp::setup
