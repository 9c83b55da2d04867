/*
 * Turns port records into devices, registry values and driver requests, and takes them away again.
 * InstallDevice and InstallDriver go through RunDeviceSetup, which starts a separate program and
 * waits until it ends or the cancel event fires. HasDriver, RemoveUnfinishedDevices and
 * ScanDeviceNumbers share ForEachPortInstance, one walk over the port instances in the registry.
 * ScanDeviceNumbers fills usedNumbers_ and the two number queries answer from that snapshot, so a
 * scan must come before them and again once devices have changed. A failure text passes through
 * Fail, which keeps just the latest one.
 */
#include "manager/apply/DeviceOps.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "manager/model/RegistryValues.h"
#include "platform/process/Process.h"

namespace vsp::manager {
namespace {

using setupapi::DeviceInfoData;
using setupapi::DeviceInfoSet;
using setupapi::Error;
using setupapi::Property;

constexpr size_t kHardwareIdValueMax = 260;  // bytes ScanDeviceNumbers reads
constexpr size_t kPropertyBufferMax = 1 << 20;

// Shifting byte by byte keeps the layout independent of the host's byte order: 0x0A000005 is
// stored as 05 00 00 0A.
void PutLe32(LegacyPortRequest& out, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Folds ASCII letters only, whatever the locale. An empty prefix matches any text, so callers must
// rule it out where that matters.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(text[i]) != fold(prefix[i])) return false;
  }
  return true;
}

// Calls `visit(name, instance, hardwareId)` for each instance key of the Ports enumerator with a
// readable HardwareID value of a sane size; `visit` returns false to stop. `portsKey` is set to
// the enumerator's key (0 when it is missing).
template <typename Visit>
void ForEachPortInstance(registry::Hive& hive, registry::KeyId* portsKey, Visit visit) {
  *portsKey = 0;
  if (hive.OpenKey(registry::kMachineKey, kPortsEnumKeyPath, portsKey) != registry::Status::Ok) {
    return;
  }
  std::string name;
  // The walk goes by index, so a visitor must not delete instance keys: later ones could move down
  // and be skipped.
  for (uint32_t i = 0; hive.EnumKey(*portsKey, i, &name) == registry::Status::Ok; ++i) {
    registry::KeyId instance = 0;
    registry::Value value;
    if (hive.OpenKey(*portsKey, name, &instance) != registry::Status::Ok ||
        hive.QueryValue(instance, "HardwareID", &value) != registry::Status::Ok ||
        value.data.size() > kHardwareIdValueMax) {
      // One unreadable or oversized instance is passed over without ending the walk.
      continue;
    }
    if (!visit(name, instance, value)) return;
  }
}

// Destroys a device information set when it goes out of scope.
class SetGuard {
 public:
  SetGuard(setupapi::SetupApi& api, DeviceInfoSet set) : api_(api), set_(set) {}
  ~SetGuard() { api_.DestroyDeviceInfoList(set_); }
  // A copy would destroy the same set a second time.
  SetGuard(const SetGuard&) = delete;
  SetGuard& operator=(const SetGuard&) = delete;

 private:
  setupapi::SetupApi& api_;
  DeviceInfoSet set_;
};

// A property's data, growing the buffer to twice the reported size plus 2 while it is too small.
Error ReadProperty(setupapi::SetupApi& api, const DeviceInfoData& device, Property property,
                   std::vector<uint8_t>* data) {
  std::vector<uint8_t> buffer(64);
  for (;;) {
    uint32_t required = 0;
    const Error e = api.GetDeviceRegistryProperty(device, property, nullptr, buffer, &required);
    if (e == Error::Ok) {
      // On success `required` is the length of the data, so the spare room is cut off before
      // parsing.
      buffer.resize(required);
      *data = std::move(buffer);
      return Error::Ok;
    }
    if (e != Error::InsufficientBuffer) return e;
    // A "too small" answer that asks for no more than the buffer already has would loop forever,
    // so it ends as InvalidData, as does a size above 1 MiB.
    if (required <= buffer.size() || required > kPropertyBufferMax) return Error::InvalidData;
    // If 300 bytes are reported for the 64-byte buffer, the next try has 602, which leaves room
    // for a value that grows between the two calls.
    buffer.resize(size_t{required} * 2 + 2);
  }
}

}  // namespace

// Eight 32-bit fields fill bytes 0 to 31 and the two flags take bytes 32 and 33. Bytes 34 and 35
// stay zero from the initialisation.
LegacyPortRequest MakeLegacyPortRequest(const _COMINFO& r) {
  LegacyPortRequest out{};
  PutLe32(out, 0, IpToHostOrder(r.ip));
  PutLe32(out, 4, PortFromField(r.dataPort));
  PutLe32(out, 8, PortFromField(r.commandPort));
  // comIndex counts from 0, so COM7 has index 6 and is sent as 7.
  PutLe32(out, 12, r.comIndex + 1u);
  PutLe32(out, 16, r.txMode);
  PutLe32(out, 20, r.fifo);
  PutLe32(out, 24, r.fastFlush);
  PutLe32(out, 28, r.netTimeout);
  out[32] = r.sessionRecovery;
  out[33] = r.returnError;
  return out;
}

// Device number 7 of class "Ports" gives "Root\Ports\0006": the instance part is one lower and
// padded to four digits.
std::string ExplicitInstanceId(std::string_view className, int number) {
  char instance[16];
  std::snprintf(instance, sizeof instance, "%04d", number - 1);
  return "Root\\" + std::string(className) + "\\" + instance;
}

SystemDeviceOps::SystemDeviceOps(SystemContext context, MappingStore& store)
    : context_(std::move(context)), store_(store) {}

// The constant false lets a caller record the cause and leave in one statement, `return
// Fail(...)`.
bool SystemDeviceOps::Fail(std::string why) {
  lastFailure_ = std::move(why);
  return false;
}

std::string SystemDeviceOps::ReadFriendlyName(const DeviceInfoData& device) {
  std::vector<uint8_t> data;
  if (ReadProperty(*context_.setupApi, device, Property::FriendlyName, &data) != Error::Ok) {
    return std::string(kDefaultFriendlyName);
  }
  const std::string name = registry::SzText(data);
  // Drops an earlier COM suffix so that the caller can append the current one: "Port A(COM3)"
  // becomes "Port A". A name without a parenthesis is kept whole.
  return name.substr(0, name.find('('));
}

// The steps run in a fixed order: create the device, set its hardware ID, register it, write its
// values, install the driver, name it. Failures before registration simply return; from
// RegisterDevice on they go through `undo`. The caller picks a free number, since only the range
// 1..kMaxDeviceNumber is checked here.
bool SystemDeviceOps::InstallDevice(const _COMINFO& record, int number, bool generateInstanceId) {
  setupapi::SetupApi& api = *context_.setupApi;
  if (number < 1 || number > kMaxDeviceNumber) {
    return Fail("device number " + std::to_string(number) + " is outside 1.." +
                std::to_string(kMaxDeviceNumber));
  }
  const std::filesystem::path inf = context_.startupDirectory / std::string(kInfFileName);
  setupapi::Guid classGuid;
  std::string className;
  if (const Error e = api.GetInfClass(inf, &classGuid, &className, setupapi::MAX_CLASS_NAME_LEN);
      e != Error::Ok) {
    return Fail("the INF file " + inf.string() + ": " + setupapi::ErrorText(e));
  }
  DeviceInfoSet set = 0;
  if (const Error e = api.CreateDeviceInfoList(&classGuid, &set); e != Error::Ok) {
    return Fail(std::string("creating a device information set: ") + setupapi::ErrorText(e));
  }
  // From here on each return, early or late, releases the set.
  SetGuard guard(api, set);

  DeviceInfoData device;
  const auto createGenerated = [&] {
    return api.CreateDeviceInfo(set, className, classGuid, setupapi::DICD_GENERATE_ID, &device);
  };
  Error created =
      generateInstanceId
          ? createGenerated()
          : api.CreateDeviceInfo(set, ExplicitInstanceId(className, number), classGuid, 0, &device);
  // The explicit instance ID may belong to another device (instance IDs and device numbers
  // need not have stayed in step); a generated one serves as well.
  if (!generateInstanceId && created == Error::DevinstAlreadyExists) created = createGenerated();
  if (created != Error::Ok) {
    return Fail(std::string("creating the device: ") + setupapi::ErrorText(created));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string hardwareId = HardwareIdForNumber(number);
  if (const Error e = api.SetDeviceRegistryProperty(device, Property::HardwareId,
                                                    registry::MultiSzData({hardwareId}));
      e != Error::Ok) {
    return Fail("setting the hardware ID " + hardwareId + ": " + setupapi::ErrorText(e));
  }
  // After a failure the setup program removes the device; when it cannot (it is missing, or
  // fails too) the device made here is removed directly, so that a failed install never
  // leaves a port behind that the next load would show as mapped.
  const auto undo = [&] {
    // RunDeviceSetup records its own failure through Fail, so the original cause is saved first
    // and put back at the end.
    const std::string why = lastFailure_;
    RunDeviceSetup(kSetupRemove, hardwareId, "");
    api.RemoveDevice(device);
    return Fail(why);
  };
  registry::KeyId hardwareKey = 0;
  Error e = api.RegisterDevice(device);
  if (e == Error::Ok) e = api.CreateDevRegKey(device, &hardwareKey);
  if (e != Error::Ok) {
    // Without its values the driver could not serve the device.
    Fail("registering the device " + hardwareId + ": " + setupapi::ErrorText(e));
    return undo();
  }
  // The values go in before the setup program runs. If the install is cut short after this point,
  // RemoveUnfinishedDevices finds a complete value set and keeps the device for completion;
  // without the values it would delete it.
  store_.WritePortValues(hardwareKey, record);
  // The serial parameters of a new device would otherwise be lost at the next load.
  store_.WriteComEntry(record);

  if (RunDeviceSetup(kSetupInstall, hardwareId, inf.string()) != kSetupOk) return undo();
  // The name is read only after the driver install, and the number comes from the record: index 6
  // gives "(COM7)".
  const std::string friendly =
      ReadFriendlyName(device) + "(COM" + std::to_string(record.comIndex + 1) + ")";
  // The result is not checked, so a name that cannot be set does not undo an installed port.
  api.SetDeviceRegistryProperty(device, Property::FriendlyName, registry::SzData(friendly));
  return true;
}

bool SystemDeviceOps::HasDriver(std::string_view hardwareId) {
  registry::Hive& hive = store_.hive();
  registry::KeyId portsKey = 0;
  bool hasDriver = false;
  ForEachPortInstance(
      hive, &portsKey,
      [&](const std::string&, registry::KeyId instance, const registry::Value& hardwareIds) {
        const std::vector<std::string> ids = registry::MultiSzItems(hardwareIds.data);
        // Equal length plus a matching prefix means equality without regard to case, so an ID
        // ending in 1 does not match one ending in 12. Only the device's first hardware ID is
        // compared.
        if (ids.empty() || ids.front().size() != hardwareId.size() ||
            !StartsWithNoCase(ids.front(), hardwareId)) {
          return true;
        }
        registry::Value service;
        hasDriver = hive.QueryValue(instance, "Service", &service) == registry::Status::Ok &&
                    !registry::SzText(service.data).empty();
        // The first match settles the answer and stops the walk; when nothing matches, the result
        // stays false.
        return false;
      });
  return hasDriver;
}

int SystemDeviceOps::RemoveUnfinishedDevices() {
  registry::Hive& hive = store_.hive();
  registry::KeyId portsKey = 0;
  std::vector<std::string> unfinished;
  ForEachPortInstance(
      hive, &portsKey,
      [&](const std::string& name, registry::KeyId instance, const registry::Value& hardwareIds) {
        registry::Value service;
        // Devices with a foreign hardware ID are left alone, and so is one with a readable Service
        // value, even an empty one, although HasDriver would report that one as having no driver.
        if (!NumberAfterHardwareIdPrefix(registry::SzText(hardwareIds.data)) ||
            hive.QueryValue(instance, "Service", &service) == registry::Status::Ok) {
          return true;
        }
        registry::KeyId parameters = 0;
        _COMINFO record;
        if (hive.OpenKey(instance, kDeviceParametersKeyName, &parameters) == registry::Status::Ok &&
            store_.ReadPortValues(parameters, &record)) {
          return true;  // a port without its driver: the apply completes it
        }
        // Names are only collected here and deleted after the walk, because a deletion would
        // disturb the enumeration.
        unfinished.push_back(name);
        return true;
      });
  int removed = 0;
  for (const std::string& key : unfinished) {
    // The comparison adds 1 for a deleted key and 0 for one that could not be deleted.
    removed += hive.DeleteKey(portsKey, key) == registry::Status::Ok;
  }
  return removed;
}

bool SystemDeviceOps::InstallDriver(std::string_view hardwareId) {
  const std::filesystem::path inf = context_.startupDirectory / std::string(kInfFileName);
  return RunDeviceSetup(kSetupInstall, hardwareId, inf.string()) == kSetupOk;
}

bool SystemDeviceOps::RewriteDeviceSettings(const _COMINFO& record) {
  // An empty ID would match as a prefix of any hardware ID, and the record would be written into
  // unrelated devices.
  if (record.hardwareId.empty()) return true;
  setupapi::SetupApi& api = *context_.setupApi;
  DeviceInfoSet set = 0;
  if (api.GetClassDevs(nullptr, setupapi::DIGCF_ALLCLASSES | setupapi::DIGCF_PRESENT, &set) !=
      Error::Ok) {
    return false;
  }
  SetGuard guard(api, set);
  for (uint32_t i = 0;; ++i) {
    DeviceInfoData device;
    const Error listed = api.EnumDeviceInfo(set, i, &device);
    // Running out of devices is the normal end, so the result is true even when no device matched.
    if (listed == Error::NoMoreItems) return true;
    if (listed != Error::Ok) return false;
    std::vector<uint8_t> data;
    const Error read = ReadProperty(api, device, Property::HardwareId, &data);
    if (read == Error::InvalidData) continue;  // a device without hardware IDs
    if (read != Error::Ok) return false;
    for (const std::string& id : registry::MultiSzItems(data)) {
      if (!StartsWithNoCase(id, record.hardwareId)) continue;
      registry::KeyId key = 0;
      // A device whose key cannot be opened is passed over, and this does not change the result.
      if (api.OpenDevRegKey(device, &key) != Error::Ok) continue;
      store_.WritePortValues(key, record);
      store_.WriteComEntry(record);
    }
  }
}

void SystemDeviceOps::ScanDeviceNumbers() {
  // Starting from an empty set frees the numbers of devices removed since the last scan.
  usedNumbers_.reset();
  registry::KeyId portsKey = 0;
  ForEachPortInstance(store_.hive(), &portsKey,
                      [&](const std::string&, registry::KeyId, const registry::Value& hardwareIds) {
                        const std::optional<int> number =
                            NumberAfterHardwareIdPrefix(registry::SzText(hardwareIds.data));
                        // The set has kMaxDeviceNumber + 1 bits so that a number is its own index.
                        // A larger number has no bit, and bitset::set would throw for it.
                        if (number && *number <= kMaxDeviceNumber)
                          usedNumbers_.set(static_cast<size_t>(*number));
                        return true;
                      });
}

bool SystemDeviceOps::IsDeviceNumberUsed(int number) const {
  // The range test comes first because bitset::test throws beyond its size. Numbers out of range
  // count as unused.
  return number >= 0 && number <= kMaxDeviceNumber &&
         usedNumbers_.test(static_cast<size_t>(number));
}

int SystemDeviceOps::FirstFreeDeviceNumber() const {
  // Starts at 1 because 0 is the answer for "none free". With 1, 2 and 4 in use the result is 3.
  for (int n = 1; n <= kMaxDeviceNumber; ++n) {
    if (!usedNumbers_.test(static_cast<size_t>(n))) return n;
  }
  return 0;
}

int SystemDeviceOps::RunDeviceSetup(int operation, std::string_view hardwareId,
                                    std::string_view argument) {
  const std::filesystem::path program = context_.startupDirectory / std::string(kSetupProgramName);
  process::StartOptions options;
  options.ownProcessGroup = true;
  if (!context_.root.empty())
    options.environment.push_back({"VSPLINK_ROOT", context_.root.string()});
  std::string error;
  // This joined text serves only the failure messages; the program receives its arguments as
  // separate items.
  const std::string command = program.string() + " " + std::to_string(operation) + " " +
                              std::string(hardwareId) +
                              (argument.empty() ? "" : " " + std::string(argument));
  const std::unique_ptr<process::Process> child = process::Process::Start(
      program, {std::to_string(operation), std::string(hardwareId), std::string(argument)}, options,
      &error);
  if (!child) {
    Fail("the device setup program cannot be started: " + error);
    return kSetupFailed;
  }
  switch (child->Wait(cancel_)) {
    case process::Process::WaitResult::Exited:
      // The exit code is optional: a child that ended without one does not equal 0, so it counts
      // as failed and is reported as -1.
      if (child->exitCode() == 0) return kSetupOk;
      Fail("the device setup program (" + command + ") ended with code " +
           std::to_string(child->exitCode().value_or(-1)));
      return kSetupFailed;
    case process::Process::WaitResult::Cancelled:
      // Cancelling ends the child as well, and the caller sees an ordinary failure; InstallDevice
      // then undoes its device.
      child->Terminate(kSetupFailed);
      Fail("cancelled while the device setup program (" + command + ") ran");
      return kSetupFailed;
    case process::Process::WaitResult::Failed:
      child->Terminate(kSetupFailed);
      Fail("waiting for the device setup program (" + command + ") failed");
      return kSetupFailed;
  }
  return kSetupFailed;
}

bool SystemDeviceOps::SendAdminRequest(const _COMINFO& record, bool add) {
  // A missing provider and a device that does not open both leave a null pointer and are reported
  // alike.
  const std::unique_ptr<AdminDevice> device =
      context_.adminDevices == nullptr ? nullptr : context_.adminDevices->Open(kAdminDeviceName);
  if (!device) {
    return Fail("the older driver's admin device " + std::string(kAdminDeviceName) +
                " is not there");
  }
  // Adding and removing send the same 36 bytes; only the control code tells them apart.
  const LegacyPortRequest request = MakeLegacyPortRequest(record);
  if (device->IoControl(add ? kAdminAddPort : kAdminRemovePort, request)) return true;
  return Fail("the older driver's admin device refused the request");
}

// Without a service manager, or when the service does not open, nothing happens, and the result of
// Control is not passed on, so the apply cannot fail here.
void SystemDeviceOps::NotifySecureService() {
  if (context_.services == nullptr) return;
  if (const std::unique_ptr<service::ServiceHandle> handle =
          context_.services->OpenService(kSecureServiceName)) {
    handle->Control(kSecureServiceControl);
  }
}

// A missing loader gives false, just like a failed call, and the Win9x apply then ends without
// marking the window unchanged.
bool SystemDeviceOps::CallFreshPort() {
  return context_.libraries != nullptr &&
         context_.libraries->CallExport(kFreshPortLibrary, kFreshPortExport);
}

}  // namespace vsp::manager
