// Stands in for the device setup program in the manager's tests: `OPERATION HARDWARE_ID ARG`.
// It works on the hive of VSPLINK_ROOT, as the real one does, and plays the driver host's part
// in the device map:
//   1  gives the devices with that hardware ID the driver ("Service" = "vsplink") and a device
//      map value for their COM number;
//   2  removes every device with that hardware ID and its device map value.
// Every run appends "OPERATION|HARDWARE_ID|ARG" to <root>/setup.log. <root>/fake-setup.conf may
// hold lines "install_exit=N", "hang=1" (an install writes its pid to <root>/fake-setup.pid and
// waits to be killed), "friendly_name=TEXT", "remove_noop=1", "keep_device_map=1".
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/registry/Hive.h"

namespace {

using vsp::registry::Hive;
using vsp::registry::KeyId;
using vsp::registry::Status;

constexpr char kPorts[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS";
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Instance key names of the devices carrying `hardwareId`.
std::vector<std::string> DevicesWith(Hive& hive, KeyId ports, const std::string& hardwareId) {
  std::vector<std::string> found;
  std::string name;
  for (uint32_t i = 0; hive.EnumKey(ports, i, &name) == Status::Ok; ++i) {
    KeyId instance = 0;
    vsp::registry::Value value;
    if (hive.OpenKey(ports, name, &instance) != Status::Ok ||
        hive.QueryValue(instance, "HardwareID", &value) != Status::Ok) {
      continue;
    }
    for (const std::string& id : vsp::registry::MultiSzItems(value.data)) {
      if (SameText(id, hardwareId)) found.push_back(name);
    }
  }
  return found;
}

uint32_t ComNumber(Hive& hive, KeyId ports, const std::string& instance) {
  KeyId parameters = 0;
  vsp::registry::Value value;
  if (hive.OpenKey(ports, instance + "\\Device Parameters", &parameters) != Status::Ok ||
      hive.QueryValue(parameters, "COMNO", &value) != Status::Ok || value.data.size() != 4) {
    return 0;
  }
  return value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
         (uint32_t{value.data[3]} << 24);
}

}  // namespace

int main(int argc, char** argv) {
  const char* rootText = std::getenv("VSPLINK_ROOT");
  if (rootText == nullptr || argc != 4) return 3;
  const std::string root = rootText;
  {
    std::ofstream log(root + "/setup.log", std::ios::app);
    log << argv[1] << '|' << argv[2] << '|' << argv[3] << '\n';
  }
  std::map<std::string, std::string> conf;
  std::ifstream confFile(root + "/fake-setup.conf");
  for (std::string line; std::getline(confFile, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (conf["hang"] == "1" && std::string(argv[1]) == "1") {
    {
      std::ofstream pid(root + "/fake-setup.pid.tmp");
      pid << ::getpid();
    }
    std::rename((root + "/fake-setup.pid.tmp").c_str(), (root + "/fake-setup.pid").c_str());
    for (;;) ::pause();
  }

  std::string error;
  const std::unique_ptr<Hive> hive = Hive::Open(root, &error);
  if (!hive) return 5;
  KeyId ports = 0;
  if (hive->OpenKey(vsp::registry::kMachineKey, kPorts, &ports) != Status::Ok) return 6;
  KeyId map = 0;
  if (hive->CreateKey(vsp::registry::kMachineKey, kSerialComm, true, &map) != Status::Ok) return 7;
  const std::string operation = argv[1];
  const std::string hardwareId = argv[2];
  const std::vector<std::string> devices = DevicesWith(*hive, ports, hardwareId);

  if (operation == "1") {
    if (conf.count("install_exit")) return std::atoi(conf["install_exit"].c_str());
    if (!std::ifstream(argv[3])) return 4;  // the INF must be there
    if (devices.empty()) return 8;
    for (const std::string& device : devices) {
      KeyId instance = 0;
      hive->OpenKey(ports, device, &instance);
      hive->SetValue(instance, "Service", vsp::registry::ValueType::Sz,
                     vsp::registry::SzData("vsplink"));
      if (conf.count("friendly_name")) {
        hive->SetValue(instance, "FriendlyName", vsp::registry::ValueType::Sz,
                       vsp::registry::SzData(conf["friendly_name"]));
      }
      const uint32_t com = ComNumber(*hive, ports, device);
      const std::string comName = "COM" + std::to_string(com);
      hive->SetValue(map, "\\Device\\VSPlink" + std::to_string(com), vsp::registry::ValueType::Sz,
                     vsp::registry::SzData(comName));
    }
    return 0;
  }
  if (operation == "2") {
    if (conf["remove_noop"] == "1") return 0;
    for (const std::string& device : devices) {
      if (conf["keep_device_map"] != "1") {
        hive->DeleteValue(map,
                          "\\Device\\VSPlink" + std::to_string(ComNumber(*hive, ports, device)));
      }
      hive->DeleteKey(ports, device);
    }
    return 0;
  }
  return 9;
}
