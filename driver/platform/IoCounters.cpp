// System configuration counts and WMI registrations.
#include <mutex>
#include <set>

#include "driver/platform/Internal.h"
#include "driver/platform/io.h"

namespace vsp::kernel {
namespace {

// Holds the system-wide configuration counts and the set of devices registered for WMI. The set is
// guarded by its own mutex, while the counts are one shared block handed out by pointer. A reset
// brings both back to their starting state.
CONFIGURATION_INFORMATION configuration{};

struct WmiRegistrations {
  std::mutex mutex;
  std::set<PDEVICE_OBJECT> devices;
};

WmiRegistrations& Registrations() {
  static WmiRegistrations registrations;
  return registrations;
}

}  // namespace

void ResetPowerRecords();

// Assigns the block in place, so pointers handed out earlier stay valid and see the cleared
// counts. The registration lock is released before the power records are reset.
void ResetIoCounters() {
  configuration = CONFIGURATION_INFORMATION{};
  configuration.Version = 1;
  {
    auto& registrations = Registrations();
    std::lock_guard lock(registrations.mutex);
    registrations.devices.clear();
  }
  ResetPowerRecords();
}

}  // namespace vsp::kernel

// Returns the live block, not a copy: what a caller changes through it is seen by everyone until
// the next reset.
PCONFIGURATION_INFORMATION IoGetConfigurationInformation() {
  return &vsp::kernel::configuration;
}

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT deviceObject, ULONG action) {
  if (deviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  auto& registrations = vsp::kernel::Registrations();
  std::lock_guard lock(registrations.mutex);
  switch (action) {
    case WMIREG_ACTION_REGISTER:
      // insert reports whether the device was new, so a second registration fails and changes
      // nothing.
      return registrations.devices.insert(deviceObject).second ? STATUS_SUCCESS
                                                               : STATUS_INVALID_PARAMETER;
    case WMIREG_ACTION_DEREGISTER:
      return registrations.devices.erase(deviceObject) != 0 ? STATUS_SUCCESS
                                                            : STATUS_INVALID_PARAMETER;
    // These actions only check that the device is registered; nothing is recorded for them.
    case WMIREG_ACTION_REREGISTER:
    case WMIREG_ACTION_UPDATE_GUIDS:
    case WMIREG_ACTION_BLOCK_IRPS:
      return registrations.devices.count(deviceObject) != 0 ? STATUS_SUCCESS
                                                            : STATUS_INVALID_PARAMETER;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

bool IoWmiIsRegistered(PDEVICE_OBJECT deviceObject) {
  auto& registrations = vsp::kernel::Registrations();
  std::lock_guard lock(registrations.mutex);
  return registrations.devices.count(deviceObject) != 0;
}

ULONG IoWmiRegisteredCount() {
  auto& registrations = vsp::kernel::Registrations();
  std::lock_guard lock(registrations.mutex);
  return static_cast<ULONG>(registrations.devices.size());
}
