/*
 * Maps the steps of an apply onto the operations of the Windows family chosen at construction.
 * Each failable step clears the last failure of ops_, runs its operation and, on failure, lets
 * Failed add one line with the port and the cause to failures_. That list grows over the whole
 * apply, while ops_ remembers only one cause at a time. UpdatePort has no result and records
 * nothing.
 */
#include "manager/apply/PortSteps.h"

#include "manager/model/ImportPlan.h"

namespace vsp::manager {

GenerationPortSteps::GenerationPortSteps(WindowsGeneration generation, TDsList& list,
                                         SystemDeviceOps& ops)
    : generation_(generation), list_(list), ops_(ops) {}

bool GenerationPortSteps::Failed(std::string_view step, const _COMINFO& port,
                                 const std::string& cause) {
  // COM numbers are shown from 1, so comIndex 6 reads as COM7. The constant false lets callers
  // write `operation || Failed(...)`.
  failures_.push_back(std::string(step) + " COM" + std::to_string(port.comIndex + 1) + " (" +
                      ServerPortText(port) + "): " + cause);
  return false;
}

bool GenerationPortSteps::RemovePort(const _COMINFO& loaded) {
  ops_.ClearFailure();
  switch (generation_) {
    case WindowsGeneration::Win9x:
      return true;
    case WindowsGeneration::NT4:
      return ops_.SendAdminRequest(loaded, false) || Failed("removing", loaded, ops_.lastFailure());
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6: {
      // Without a hardware ID the setup program would be asked to remove nothing in particular.
      if (loaded.hardwareId.empty()) return Failed("removing", loaded, "it has no device");
      const bool removed = ops_.RunDeviceSetup(kSetupRemove, loaded.hardwareId, "") == kSetupOk;
      list_.RefreshComTable();
      // The refreshed COM table decides, not the exit code: a setup program that failed still
      // counts as success if the number is gone, and one that succeeded does not if the number is
      // still listed.
      if (!list_.IsComInUse(loaded.comIndex)) return true;
      return Failed("removing", loaded,
                    removed ? "the system still lists the COM number after its device " +
                                  loaded.hardwareId + " was removed"
                            : ops_.lastFailure());
    }
  }
  return false;
}

bool GenerationPortSteps::AddPort(const _COMINFO& working, int reuseNumber) {
  ops_.ClearFailure();
  switch (generation_) {
    case WindowsGeneration::Win9x:
      return true;
    case WindowsGeneration::NT4:
      return ops_.SendAdminRequest(working, true) || Failed("adding", working, ops_.lastFailure());
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6: {
      // Leftovers are deleted before the scan so that their numbers already count as free.
      ops_.RemoveUnfinishedDevices();
      ops_.ScanDeviceNumbers();
      // The old number is reused only once its device is gone: two devices must never share
      // one hardware ID (a failed or cancelled removal leaves the old device in place).
      const bool reuse = reuseNumber >= 1 && !ops_.IsDeviceNumberUsed(reuseNumber);
      // If old number 5 is free, it is used again with the explicit instance "0004". Otherwise the
      // lowest free number is taken and the instance ID is generated.
      const int number = reuse ? reuseNumber : ops_.FirstFreeDeviceNumber();
      if (number == 0) {
        return Failed("adding", working,
                      "all " + std::to_string(kMaxDeviceNumber) + " device numbers are in use");
      }
      return ops_.InstallDevice(working, number, !reuse) ||
             Failed("adding", working, ops_.lastFailure());
    }
  }
  return false;
}

bool GenerationPortSteps::CompletePort(const _COMINFO& loaded, bool* done) {
  *done = false;
  // A port that needs nothing returns true with `done` false. Once an install is tried `done` is
  // true, even if it then fails.
  if (!IsPlugAndPlayGeneration(generation_) || loaded.hardwareId.empty() ||
      ops_.HasDriver(loaded.hardwareId)) {
    return true;
  }
  *done = true;
  ops_.ClearFailure();
  return ops_.InstallDriver(loaded.hardwareId) ||
         Failed("completing the set-up of", loaded, ops_.lastFailure());
}

void GenerationPortSteps::UpdatePort(const _COMINFO& loaded, const _COMINFO& working) {
  switch (generation_) {
    case WindowsGeneration::Win9x:
      return;
    case WindowsGeneration::NT4:
      // The old settings are withdrawn before the new ones are sent; the add follows even if the
      // removal was refused.
      ops_.SendAdminRequest(loaded, false);
      ops_.SendAdminRequest(working, true);
      return;
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6:
      ops_.RewriteDeviceSettings(working);
      return;
  }
}

}  // namespace vsp::manager
