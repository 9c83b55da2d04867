// The per-port steps of an apply, by Windows family:
//
//   step         Win9x      NT4                        NT5 / NT6
//   RemovePort   success    admin request (remove)     setup program operation 2, then the
//                                                      COM number must have left the device map
//   AddPort      success    admin request (add)        new device, reusing the old device
//                                                      number of a port that changed COM number
//   UpdatePort   nothing    remove + add, ignored      rewrite the device's values
//
// On Win9x the whole-list save does the work.
#pragma once

#include "manager/apply/DeviceOps.h"
#include "manager/model/DsList.h"

namespace vsp::manager {

class GenerationPortSteps : public PortApplier {
 public:
  GenerationPortSteps(WindowsGeneration generation, TDsList& list, SystemDeviceOps& ops);

  bool RemovePort(const _COMINFO& loaded) override;
  bool AddPort(const _COMINFO& working, int reuseNumber) override;
  void UpdatePort(const _COMINFO& loaded, const _COMINFO& working) override;

 private:
  WindowsGeneration generation_;
  TDsList& list_;
  SystemDeviceOps& ops_;
};

}  // namespace vsp::manager
