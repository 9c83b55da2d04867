/*
 * Installs the driver on the port devices of a hive or removes them, and checks that an INF file
 * is for the Ports class. Install and Remove share ForEachDevice, which collects the matching
 * devices from the hive first and then runs InstallOne or RemoveOne on them until a step fails.
 * The two steps order their work differently: installing writes the Service value before asking
 * the host and may have to put it back, while removing asks the host first and deletes the
 * instance key afterwards. Devices handled before a failure are not rolled back.
 */
#include "tools/setup/DeviceSetup.h"

#include <strings.h>

#include "platform/setupapi/SetupApi.h"

namespace vsp::setup {
namespace {

using registry::KeyId;
using registry::Status;
using registry::ValueType;
using vsplink::control::DeviceRequest;
using vsplink::control::kPortsEnumKey;
using vsplink::control::Request;
using vsplink::control::Verb;

// Where the host keeps the device map, and the names of its values: the driver's device names.
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// The port's number follows in decimal, so COM number 5 has the value name \Device\VSPlink5.
constexpr char kDeviceNamePrefix[] = "\\Device\\VSPlink";
constexpr char kPortsClassName[] = "Ports";

std::string RegistryFailure(Status status) {
  return std::string("registry: ") + registry::StatusText(status);
}

bool HasControlCharacters(std::string_view text) {
  for (const char c : text) {
    if (vsplink::control::IsControlCharacter(c)) return true;
  }
  return false;
}

// Fills a list instead of acting during the enumeration: EnumKey goes by index, and deleting a key
// in the middle could shift the ones behind it. A hive without the PORTS key has no devices, which
// is Ok with an empty list.
Status ReadPortDevices(registry::Hive& hive, std::string_view hardwareId,
                       std::vector<PortDevice>* devices) {
  KeyId ports = 0;
  const Status opened = hive.OpenKey(registry::kMachineKey, kPortsEnumKey, &ports);
  if (opened == Status::NotFound) return Status::Ok;
  if (opened != Status::Ok) return opened;
  std::string name;
  Status status;
  for (uint32_t i = 0; (status = hive.EnumKey(ports, i, &name)) == Status::Ok; ++i) {
    KeyId instance = 0;
    registry::Value ids;
    // An instance whose key does not open, or that has no HardwareID of a string type, is passed
    // over, so one incomplete entry does not stop the search.
    if (hive.OpenKey(ports, name, &instance) != Status::Ok ||
        hive.QueryValue(instance, "HardwareID", &ids) != Status::Ok ||
        (ids.type != ValueType::MultiSz && ids.type != ValueType::Sz)) {
      continue;
    }
    for (const std::string& id : registry::MultiSzItems(ids.data)) {
      // Comparing the sizes first makes this a match of the whole ID. Without it the 13 characters
      // of VSPLINKPort00 would match the start of VSPLINKPort005.
      if (id.size() == hardwareId.size() &&
          strncasecmp(id.c_str(), std::string(hardwareId).c_str(), id.size()) == 0) {
        devices->push_back({name, std::string(kPortsEnumKey) + "\\" + name});
        // A device that lists the ID twice must be added once, or its step would run twice.
        break;
      }
    }
  }
  // NoMoreItems is the normal end of the loop; another status means the list may be incomplete, so
  // the caller must not act on it.
  return status == Status::NoMoreItems ? Status::Ok : status;
}

// A failure on one device, named by its instance key.
bool DeviceFailure(const PortDevice& device, const std::string& why, std::string* reason) {
  *reason = vsplink::control::LineField(device.instanceKey) + ": " + why;
  // The constant result lets a step set its reason and fail in one return statement.
  return false;
}

}  // namespace

bool CheckPortsInf(registry::Hive& hive, const std::filesystem::path& inf, std::string* reason) {
  setupapi::HiveSetupApi api(hive);
  setupapi::Guid guid;
  std::string className;
  const std::string file = "the INF file " + inf.string();
  switch (api.GetInfClass(inf, &guid, &className, setupapi::MAX_CLASS_NAME_LEN)) {
    case setupapi::Error::Ok:
      break;
    case setupapi::Error::FileNotFound:
      *reason = "cannot read " + file;
      return false;
    case setupapi::Error::InvalidInf:
      *reason = file + " declares no valid setup class in its [Version] section";
      return false;
    case setupapi::Error::InsufficientBuffer:
      *reason = file + " declares a class name that is too long";
      return false;
    default:
      *reason = file + ": " + setupapi::ErrorText(setupapi::Error::InvalidInf);
      return false;
  }
  // The class name is compared without regard to case, so "class=ports" is accepted.
  if (strcasecmp(className.c_str(), kPortsClassName) != 0) {
    *reason =
        file + " is for the class '" + vsplink::control::LineField(className) + "', not Ports";
    return false;
  }
  const setupapi::Guid ports = *setupapi::Guid::Parse(setupapi::kPortsClassGuidText);
  // The right name alone is not enough: an INF with Class=Ports but the GUID of another class is
  // turned down, and the reason shows both GUIDs.
  if (!(guid == ports)) {
    *reason =
        file + " gives the class Ports the GUID " + guid.ToString() + ", not " + ports.ToString();
    return false;
  }
  return true;
}

// The hive is held by reference and must outlive this object. The steps call `ask` without testing
// it, so it must not be empty.
DeviceSetup::DeviceSetup(registry::Hive& hive, Ask ask,
                         std::function<void(const std::string&)> report)
    : hive_(hive), ask_(std::move(ask)), report_(std::move(report)) {}

void DeviceSetup::Report(const std::string& text) {
  // Calling an empty std::function would throw.
  if (report_) report_(text);
}

bool DeviceSetup::Install(std::string_view hardwareId, std::string* reason) {
  return ForEachDevice(hardwareId, &DeviceSetup::InstallOne, reason);
}

bool DeviceSetup::Remove(std::string_view hardwareId, std::string* reason) {
  return ForEachDevice(hardwareId, &DeviceSetup::RemoveOne, reason);
}

bool DeviceSetup::ForEachDevice(std::string_view hardwareId, DeviceStep step, std::string* reason) {
  std::vector<PortDevice> devices;
  if (const Status status = ReadPortDevices(hive_, hardwareId, &devices); status != Status::Ok) {
    *reason = RegistryFailure(status);
    return false;
  }
  if (devices.empty()) {
    *reason = "no port device has the hardware ID " + std::string(hardwareId);
    return false;
  }
  // The instance key is checked just before each device's own step, so an unusable name later in
  // the list does not undo or prevent the work on earlier devices.
  for (const PortDevice& device : devices) {
    // The key's name goes into a line of the control protocol.
    if (HasControlCharacters(device.instanceKey)) {
      return DeviceFailure(device, "the instance key holds control characters", reason);
    }
    if (!(this->*step)(device, reason)) return false;
  }
  return true;
}

bool DeviceSetup::InstallOne(const PortDevice& device, std::string* reason) {
  const auto fail = [&](const std::string& why) { return DeviceFailure(device, why, reason); };
  KeyId key = 0;
  Status status = hive_.OpenKey(registry::kMachineKey, device.instanceKey, &key);
  if (status != Status::Ok) return fail(RegistryFailure(status));
  registry::Value previous;
  const Status had = hive_.QueryValue(key, vsplink::control::kServiceValue, &previous);
  // Stops before anything is overwritten when the former value cannot be read, because it could
  // not be restored later. NotFound is fine and is remembered in `had`.
  if (had != Status::Ok && had != Status::NotFound) return fail(RegistryFailure(had));
  status = hive_.SetValue(key, vsplink::control::kServiceValue, ValueType::Sz,
                          registry::SzData(vsplink::control::kDriverService));
  if (status != Status::Ok) return fail(RegistryFailure(status));

  // Puts the "Service" value back as it was, for a host that did not take the device.
  const auto restore = [&](const std::string& why) {
    // A former value goes back with its own type and bytes; if there was none, the new one is
    // deleted, so the device does not stay marked for the driver.
    const Status undone =
        had == Status::Ok
            ? hive_.SetValue(key, vsplink::control::kServiceValue, previous.type, previous.data)
            : hive_.DeleteValue(key, vsplink::control::kServiceValue);
    if (undone != Status::Ok) {
      // Both reasons are kept: why the host did not take the device, and why its record is now
      // wrong.
      return fail(why + "; restoring its Service value failed: " + registry::StatusText(undone));
    }
    return fail(why);
  };
  const HostAnswer answer = ask_(DeviceRequest(Verb::Install, device.instanceKey));
  switch (answer.kind) {
    case HostAnswer::Kind::Done:
      Report(device.instanceKey + ": installed and started");
      return true;
    case HostAnswer::Kind::NotRunning:
    case HostAnswer::Kind::Gone:
      // The Service value written above is all that is needed here, so it stays and the step
      // succeeds.
      Report(device.instanceKey + ": installed; it starts when vsplinkd starts");
      return true;
    case HostAnswer::Kind::Refused:
      return restore("vsplinkd: " + answer.reason);
    case HostAnswer::Kind::Unreachable:
      return restore(answer.reason);
    case HostAnswer::Kind::NoAnswer:
      // The host may be starting it: the record stays, as it would for a started device.
      return fail(answer.reason);
  }
  return fail("unexpected answer");
}

bool DeviceSetup::RemoveOne(const PortDevice& device, std::string* reason) {
  const auto fail = [&](const std::string& why) { return DeviceFailure(device, why, reason); };
  // The host is asked before the hive is changed, so a refusal, or a host that cannot be reached
  // or does not answer, leaves the device's key in place.
  const HostAnswer answer = ask_(DeviceRequest(Verb::Remove, device.instanceKey));
  switch (answer.kind) {
    case HostAnswer::Kind::Done:
      break;
    case HostAnswer::Kind::NotRunning:
    case HostAnswer::Kind::Gone: {
      // A host that died left the device map as it was; its value for this port goes too.
      KeyId parameters = 0;
      registry::Value comNumber;
      // COMNO must be read before the instance key is deleted, as it lies below it. If it is
      // missing or is not a four-byte DWORD, the device map is left alone and the removal goes on.
      if (hive_.OpenKey(registry::kMachineKey, device.instanceKey + "\\Device Parameters",
                        &parameters) == Status::Ok &&
          hive_.QueryValue(parameters, "COMNO", &comNumber) == Status::Ok &&
          comNumber.type == ValueType::Dword && comNumber.data.size() == 4) {
        // The bytes are little-endian: 05 01 00 00 gives 5 + 256 = 261. The top byte is widened
        // first because shifting it by 24 as an int could reach the sign bit.
        const uint32_t number = comNumber.data[0] | (comNumber.data[1] << 8) |
                                (comNumber.data[2] << 16) | (uint32_t{comNumber.data[3]} << 24);
        KeyId map = 0;
        if (hive_.OpenKey(registry::kMachineKey, kSerialCommKey, &map) == Status::Ok) {
          const Status deleted = hive_.DeleteValue(map, kDeviceNamePrefix + std::to_string(number));
          // A value that is already gone is no failure. Another error ends the step while the
          // instance key still exists, so the removal can be tried again.
          if (deleted != Status::Ok && deleted != Status::NotFound) {
            return fail(RegistryFailure(deleted));
          }
        }
      }
      break;
    }
    case HostAnswer::Kind::Refused:
      return fail("vsplinkd: " + answer.reason);
    case HostAnswer::Kind::Unreachable:
    case HostAnswer::Kind::NoAnswer:
      return fail(answer.reason);
  }
  const Status deleted = hive_.DeleteKey(registry::kMachineKey, device.instanceKey);
  // A key that is already gone counts as deleted, since that is the state wanted.
  if (deleted != Status::Ok && deleted != Status::NotFound) return fail(RegistryFailure(deleted));
  Report(device.instanceKey + ": removed");
  return true;
}

}  // namespace vsp::setup
