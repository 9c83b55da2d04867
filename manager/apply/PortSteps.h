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

#include <string>
#include <string_view>
#include <vector>

#include "manager/apply/DeviceOps.h"
#include "manager/model/DsList.h"

namespace vsp::manager {

class GenerationPortSteps : public PortApplier {
 public:
  GenerationPortSteps(WindowsGeneration generation, TDsList& list, SystemDeviceOps& ops);

  bool RemovePort(const _COMINFO& loaded) override;
  bool AddPort(const _COMINFO& working, int reuseNumber) override;
  void UpdatePort(const _COMINFO& loaded, const _COMINFO& working) override;
  // NT5/NT6: a port device without its driver gets it installed.
  bool CompletePort(const _COMINFO& loaded, bool* done) override;

  // The failed steps since the last ClearFailures, each with its port and the cause:
  // "installing COM7 (10.0.0.5:950/966): the device setup program (...) ended with code 1".
  const std::vector<std::string>& failures() const { return failures_; }
  void ClearFailures() { failures_.clear(); }

 private:
  bool Failed(std::string_view step, const _COMINFO& port, const std::string& cause);

  WindowsGeneration generation_;
  TDsList& list_;
  SystemDeviceOps& ops_;
  std::vector<std::string> failures_;
};

}  // namespace vsp::manager
