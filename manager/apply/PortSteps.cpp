#include "manager/apply/PortSteps.h"

namespace vsp::manager {

GenerationPortSteps::GenerationPortSteps(WindowsGeneration generation, TDsList& list,
                                         SystemDeviceOps& ops)
    : generation_(generation), list_(list), ops_(ops) {}

bool GenerationPortSteps::RemovePort(const _COMINFO& loaded) {
  switch (generation_) {
    case WindowsGeneration::Win9x:
      return true;
    case WindowsGeneration::NT4:
      return ops_.SendAdminRequest(loaded, false);
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6:
      // Without a hardware ID the setup program would be asked to remove nothing in particular.
      if (loaded.hardwareId.empty()) return false;
      ops_.RunDeviceSetup(kSetupRemove, loaded.hardwareId, "");
      list_.RefreshComTable();
      return !list_.IsComInUse(loaded.comIndex);
  }
  return false;
}

bool GenerationPortSteps::AddPort(const _COMINFO& working, int reuseNumber) {
  switch (generation_) {
    case WindowsGeneration::Win9x:
      return true;
    case WindowsGeneration::NT4:
      return ops_.SendAdminRequest(working, true);
    case WindowsGeneration::NT5:
    case WindowsGeneration::NT6: {
      ops_.ScanDeviceNumbers();
      // The old number is reused only once its device is gone: two devices must never share
      // one hardware ID (a failed or cancelled removal leaves the old device in place).
      if (reuseNumber >= 1 && !ops_.IsDeviceNumberUsed(reuseNumber)) {
        return ops_.InstallDevice(working, reuseNumber, false);
      }
      const int number = ops_.FirstFreeDeviceNumber();
      if (number == 0) return false;
      return ops_.InstallDevice(working, number, true);
    }
  }
  return false;
}

void GenerationPortSteps::UpdatePort(const _COMINFO& loaded, const _COMINFO& working) {
  switch (generation_) {
    case WindowsGeneration::Win9x:
      return;
    case WindowsGeneration::NT4:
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
