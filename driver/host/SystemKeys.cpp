/*
 * Writes the host's boot-time state into a registry hive. Preparation runs as one transaction: old
 * volatile keys go first, then the device map and computer name are created, and Commit is reached
 * only when each step succeeded. The control socket's record is written or removed separately, and
 * its key is volatile too, so a later preparation clears it.
 */
#include "driver/host/SystemKeys.h"

#include "driver/host/ControlProtocol.h"

namespace vsplink::host {
namespace {

using vsp::registry::KeyId;
using vsp::registry::Status;

constexpr size_t kComputerNameMax = 15;

}  // namespace

// "build7.example.org" gives "build7"; a first label of 20 characters keeps its first 15. A name
// that starts with a dot gives an empty string.
std::string ComputerNameFromHostName(std::string hostName) {
  if (const size_t dot = hostName.find('.'); dot != std::string::npos) hostName.resize(dot);
  if (hostName.size() > kComputerNameMax) hostName.resize(kComputerNameMax);
  return hostName;
}

bool PrepareSystemKeys(vsp::registry::Hive& hive, const std::string& computerName,
                       std::string* error) {
  auto fail = [&](const char* what, Status status) {
    *error = std::string(what) + ": " + vsp::registry::StatusText(status);
    return false;
  };
  vsp::registry::Hive::Transaction transaction(hive);
  if (transaction.Begun() != Status::Ok) return fail("registry", transaction.Begun());
  // Must come before the keys below are created, as they are volatile themselves and would be
  // cleared with the old ones.
  Status status = hive.ClearVolatileKeys();
  if (status != Status::Ok) return fail("clearing volatile keys", status);

  // The whole HARDWARE tree is rebuilt at every boot, as on the real system.
  KeyId key = 0;
  // Parents come before their children, each created as volatile.
  for (const char* path : {"HARDWARE", "HARDWARE\\DEVICEMAP", kSerialCommKey}) {
    status = hive.CreateKey(vsp::registry::kMachineKey, path, true, &key);
    if (status != Status::Ok) return fail("creating the device map", status);
  }
  // The parent key is made non-volatile and only its child volatile. Each later step runs only
  // while the status is Ok, so the check at the end reports the first failure.
  status = hive.CreateKey(vsp::registry::kMachineKey,
                          "SYSTEM\\CurrentControlSet\\Control\\ComputerName", false, &key);
  if (status == Status::Ok) {
    status = hive.CreateKey(key, "ActiveComputerName", true, &key);
  }
  if (status == Status::Ok) {
    const std::vector<uint8_t> data = vsp::registry::SzData(computerName);
    status = hive.SetValue(key, "ComputerName", vsp::registry::ValueType::Sz, data);
  }
  if (status != Status::Ok) return fail("writing the computer name", status);
  status = transaction.Commit();
  if (status != Status::Ok) return fail("registry", status);
  return true;
}

bool RecordControlSocket(vsp::registry::Hive& hive, const std::string& path, std::string* error) {
  Status status = Status::Ok;
  if (path.empty()) {
    status = hive.DeleteKey(vsp::registry::kMachineKey, control::kSocketPathKey);
    // An absent record is already the wanted result, so removing it twice succeeds.
    if (status == Status::NotFound) status = Status::Ok;
  } else {
    KeyId key = 0;
    status = hive.CreateKey(vsp::registry::kMachineKey, control::kSocketPathKey, true, &key);
    if (status == Status::Ok) {
      status = hive.SetValue(key, control::kSocketPathValue, vsp::registry::ValueType::Sz,
                             vsp::registry::SzData(path));
    }
  }
  if (status != Status::Ok) {
    *error = std::string("recording the control socket: ") + vsp::registry::StatusText(status);
    return false;
  }
  return true;
}

}  // namespace vsplink::host
