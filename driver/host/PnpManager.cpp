/*
 * Keeps the list of port devices running on the root bus in step with what the caller asks for.
 * Starting goes from an instance key in the hive to a new physical device object, then the
 * driver's AddDevice, then the start request; a device enters the list only when all of it worked.
 * Removal takes the device off the list, calls the hook, sends the remove request and deletes the
 * object. Boot and single starts share AddAndStart. Nothing here takes a lock, so calls that
 * change the list must not overlap.
 */
#include "driver/host/PnpManager.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "driver/platform/rootbus.h"

namespace vsplink::host {
namespace {

using vsp::registry::KeyId;
using vsp::registry::Status;

// Tries of a removal refused because the port is open, 100 ms apart.
constexpr int kBusyRetries = 30;

// Hive names and object names compare with ASCII letters folded.
template <typename Char>
bool SameName(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  // Only a to z are folded, by subtracting 32: 'a' (97) becomes 'A' (65). Other characters must
  // match exactly.
  const auto fold = [](Char c) { return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string Failed(const char* step, NTSTATUS status) {
  char text[120];
  std::snprintf(text, sizeof(text), "%s failed (status 0x%08X)", step,
                static_cast<unsigned>(status));
  return text;
}

std::string InstanceOf(const std::string& instanceKey) {
  // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  return instanceKey.substr(instanceKey.rfind('\\') + 1);
}

}  // namespace

bool PortInstanceName(std::string_view instanceKey, std::string* instance) {
  const std::string_view prefix(kPortsEnumKey);
  // At least one character must follow the backslash. The length test comes first because it makes
  // the substr and the index below valid.
  if (instanceKey.size() <= prefix.size() + 1 ||
      !SameName(instanceKey.substr(0, prefix.size()), prefix) ||
      instanceKey[prefix.size()] != '\\') {
    return false;
  }
  const std::string_view name = instanceKey.substr(prefix.size() + 1);
  // A further backslash means a key below the instance, which is not a device itself.
  if (name.find('\\') != std::string_view::npos) return false;
  *instance = std::string(name);
  return true;
}

bool PnpManager::IsInstalled(KeyId instance) {
  vsp::registry::Value service;
  // A service value that is missing or cannot be read counts as not installed.
  if (hive_.QueryValue(instance, control::kServiceValue, &service) != Status::Ok) return false;
  return (service.type == vsp::registry::ValueType::Sz ||
          service.type == vsp::registry::ValueType::ExpandSz) &&
         strcasecmp(vsp::registry::SzText(service.data).c_str(), kDriverService) == 0;
}

std::vector<std::string> PnpManager::InstalledDevices() {
  std::vector<std::string> installed;
  KeyId ports = 0;
  // A hive without the ports key gives an empty list, not an error.
  if (hive_.OpenKey(vsp::registry::kMachineKey, kPortsEnumKey, &ports) != Status::Ok) {
    return installed;
  }
  std::string name;
  for (uint32_t i = 0; hive_.EnumKey(ports, i, &name) == Status::Ok; ++i) {
    KeyId instance = 0;
    // An instance that cannot be opened is skipped; only a failing EnumKey ends the loop.
    if (hive_.OpenKey(ports, name, &instance) == Status::Ok && IsInstalled(instance)) {
      installed.push_back(std::string(kPortsEnumKey) + "\\" + name);
    }
  }
  return installed;
}

size_t PnpManager::StartInstalledDevices() {
  // The list is complete before the first start, so hive changes made during a start cannot shift
  // the enumeration by index.
  for (const std::string& instanceKey : InstalledDevices()) {
    std::string reason;
    if (!AddAndStart(instanceKey, &reason)) {
      std::fprintf(stderr, "vsplinkd: %s: %s\n", instanceKey.c_str(), reason.c_str());
    }
  }
  // Counts the whole list, including devices that ran before this call.
  return devices_.size();
}

std::vector<PnpManager::Device>::iterator PnpManager::FindDevice(std::string_view instance) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (SameName<char>(InstanceOf(it->instanceKey), instance)) return it;
  }
  return devices_.end();
}

bool PnpManager::StartDevice(std::string_view instanceKey, std::string* reason) {
  std::string instance;
  if (!PortInstanceName(instanceKey, &instance)) {
    *reason = "not the instance key of a port device: " + std::string(instanceKey);
    return false;
  }
  // Asked before the hive is read, so a running device gives success whatever its key now holds.
  if (FindDevice(instance) != devices_.end()) return true;
  KeyId key = 0;
  std::string path;
  Status status = hive_.OpenKey(vsp::registry::kMachineKey, instanceKey, &key);
  if (status == Status::Ok) status = hive_.KeyPath(key, &path);
  if (status == Status::NotFound || status == Status::InvalidName) {
    *reason = "no such device: " + std::string(instanceKey);
    return false;
  }
  if (status != Status::Ok) {
    *reason = std::string("registry: ") + vsp::registry::StatusText(status);
    return false;
  }
  if (!IsInstalled(key)) {
    *reason = "the vsplink driver is not installed on " + std::string(instanceKey);
    return false;
  }
  // The hive's own spelling of the instance, as at boot.
  return AddAndStart(std::string(kPortsEnumKey) + "\\" + InstanceOf(path), reason);
}

// Each failure undoes just the steps already done, in reverse order, and leaves the list
// untouched.
bool PnpManager::AddAndStart(const std::string& instanceKey, std::string* reason) {
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateRootDevice(instanceKey, &pdo);
  if (!NT_SUCCESS(status)) {
    *reason = Failed("creating the device", status);
    return false;
  }
  status = driver_->DriverExtension->AddDevice(driver_, pdo);
  if (!NT_SUCCESS(status)) {
    *reason = Failed("adding the driver", status);
    // AddDevice failed, so there is no remove request to send; only the physical device object is
    // left to delete.
    IoDeleteRootDevice(pdo);
    return false;
  }
  status = IoSendPnpRequest(pdo, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) {
    *reason = Failed("starting the device", status);
    // The driver has added itself by now and must get the remove request before the object under
    // it is deleted.
    IoSendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
    IoDeleteRootDevice(pdo);
    return false;
  }
  if (checkStarted_ && !checkStarted_(pdo, reason)) {
    // This device did start, so it goes the same way as in an ordinary removal, hook included.
    if (beforeRemove_) beforeRemove_(pdo);
    IoSendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
    IoDeleteRootDevice(pdo);
    return false;
  }
  devices_.push_back(Device{instanceKey, pdo});
  return true;
}

bool PnpManager::RemoveDevice(std::string_view instanceKey, std::string* reason) {
  std::string instance;
  if (!PortInstanceName(instanceKey, &instance)) {
    *reason = "not the instance key of a port device: " + std::string(instanceKey);
    return false;
  }
  const auto it = FindDevice(instance);
  if (it == devices_.end()) {
    // Nothing runs; the key must still name a device.
    KeyId key = 0;
    const Status status = hive_.OpenKey(vsp::registry::kMachineKey, instanceKey, &key);
    // An installed device that does not run is already in the wanted state.
    if (status == Status::Ok) return true;
    *reason = status == Status::NotFound || status == Status::InvalidName
                  ? "no such device: " + std::string(instanceKey)
                  : std::string("registry: ") + vsp::registry::StatusText(status);
    return false;
  }
  const PDEVICE_OBJECT pdo = it->pdo;
  // A port whose application has just let go may still be closing (its tty's close drains the
  // device first): a busy port gets a few seconds before the removal is refused.
  NTSTATUS status = IoSendPnpRequest(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  // 30 retries with 100 ms sleeps give about 3 seconds. Each refused query is cancelled before the
  // sleep, which takes the device out of the pending removal while the port finishes closing. Any
  // status other than busy ends the loop at once.
  for (int retry = 0; status == STATUS_DEVICE_BUSY && retry < kBusyRetries; ++retry) {
    IoSendPnpRequest(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = IoSendPnpRequest(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  }
  if (!NT_SUCCESS(status)) {
    IoSendPnpRequest(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    *reason = status == STATUS_DEVICE_BUSY
                  ? Failed("removing the device (the port is open)", status)
                  : Failed("removing the device", status);
    return false;
  }
  // The query succeeded and there is no way back from here. The erase invalidates `it`, which is
  // why the pdo was copied out before.
  devices_.erase(it);
  if (beforeRemove_) beforeRemove_(pdo);
  status = IoSendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
  // Deleted even when the remove request failed. A false result from here on therefore still means
  // that the device is off the list.
  const NTSTATUS deleted = IoDeleteRootDevice(pdo);
  if (!NT_SUCCESS(status)) {
    *reason = Failed("the remove request", status);
    return false;
  }
  if (!NT_SUCCESS(deleted)) {
    *reason = Failed("deleting the device", deleted);
    return false;
  }
  return true;
}

void PnpManager::RemoveAll() {
  // The device started last goes first. Each is popped before its hook runs, and a second call, as
  // from the destructor, finds an empty list.
  while (!devices_.empty()) {
    Device device = devices_.back();
    devices_.pop_back();
    if (beforeRemove_) beforeRemove_(device.pdo);
    const NTSTATUS status = IoSendPnpRequest(device.pdo, IRP_MN_REMOVE_DEVICE);
    // A failure is only reported, so one device cannot keep the others from being removed.
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "vsplinkd: %s: %s\n", device.instanceKey.c_str(),
                   Failed("removing the device", status).c_str());
    }
    IoDeleteRootDevice(device.pdo);
  }
}

std::vector<PnpManager::RunningDevice> PnpManager::RunningDevices() const {
  const std::vector<SymbolicLink> links = IoEnumerateSymbolicLinks();
  std::vector<RunningDevice> running;
  for (const Device& device : devices_) {
    // The name is taken from the top of the device stack, where the driver's object sits above the
    // physical one.
    RunningDevice entry{device.instanceKey, IoGetDeviceName(IoGetAttachedDevice(device.pdo)), {}};
    for (const SymbolicLink& link : links) {
      // An unnamed device gets no links; without the test its empty name would match an empty
      // target.
      if (!entry.deviceName.empty() && SameName<char16_t>(link.target, entry.deviceName)) {
        entry.links.push_back(link.link);
      }
    }
    running.push_back(std::move(entry));
  }
  return running;
}

}  // namespace vsplink::host
