#include "driver/host/PnpManager.h"

#include <strings.h>

#include <cstdio>

#include "driver/platform/rootbus.h"

namespace vsplink::host {
namespace {

using vsp::registry::KeyId;
using vsp::registry::Status;

void Report(const std::string& instanceKey, const char* step, NTSTATUS status) {
  std::fprintf(stderr, "vsplinkd: %s: %s failed (status 0x%08X)\n", instanceKey.c_str(), step,
               static_cast<unsigned>(status));
}

}  // namespace

std::vector<std::string> PnpManager::InstalledDevices() {
  std::vector<std::string> installed;
  KeyId ports = 0;
  if (hive_.OpenKey(vsp::registry::kMachineKey, kPortsEnumKey, &ports) != Status::Ok) {
    return installed;
  }
  std::string name;
  for (uint32_t i = 0; hive_.EnumKey(ports, i, &name) == Status::Ok; ++i) {
    KeyId instance = 0;
    vsp::registry::Value service;
    if (hive_.OpenKey(ports, name, &instance) != Status::Ok ||
        hive_.QueryValue(instance, "Service", &service) != Status::Ok) {
      continue;
    }
    if ((service.type == vsp::registry::ValueType::Sz ||
         service.type == vsp::registry::ValueType::ExpandSz) &&
        strcasecmp(vsp::registry::SzText(service.data).c_str(), kDriverService) == 0) {
      installed.push_back(std::string(kPortsEnumKey) + "\\" + name);
    }
  }
  return installed;
}

size_t PnpManager::StartInstalledDevices() {
  for (const std::string& instanceKey : InstalledDevices()) AddAndStart(instanceKey);
  return devices_.size();
}

bool PnpManager::AddAndStart(const std::string& instanceKey) {
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateRootDevice(instanceKey, &pdo);
  if (!NT_SUCCESS(status)) {
    Report(instanceKey, "creating the device", status);
    return false;
  }
  status = driver_->DriverExtension->AddDevice(driver_, pdo);
  if (!NT_SUCCESS(status)) {
    Report(instanceKey, "adding the driver", status);
    IoDeleteRootDevice(pdo);
    return false;
  }
  status = IoSendPnpRequest(pdo, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) {
    Report(instanceKey, "starting the device", status);
    IoSendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE);
    IoDeleteRootDevice(pdo);
    return false;
  }
  devices_.push_back(Device{instanceKey, pdo});
  return true;
}

void PnpManager::RemoveAll() {
  while (!devices_.empty()) {
    Device device = devices_.back();
    devices_.pop_back();
    const NTSTATUS status = IoSendPnpRequest(device.pdo, IRP_MN_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) Report(device.instanceKey, "removing the device", status);
    IoDeleteRootDevice(device.pdo);
  }
}

}  // namespace vsplink::host
