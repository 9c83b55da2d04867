// The operations that act on the system for the per-port steps of an apply:
//   NT5/NT6  root Plug and Play devices of the Ports class, made through the SetupAPI subset,
//            with the driver installed and devices removed by the device setup program;
//   NT4      add and remove requests to the older driver generation's admin device;
//   after an apply: the secure-connection service is notified (NT5/NT6), or the refresh
//   library called (Win9x).
// Every operation reports failure only through its result; why the last one failed is kept
// for the command line, which names the cause.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "manager/apply/SystemInterfaces.h"
#include "manager/model/ComInfo.h"
#include "manager/model/Store.h"
#include "platform/process/Event.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/SetupApi.h"

namespace vsp::manager {

inline constexpr std::string_view kSetupProgramName = "trpnpupg";
inline constexpr std::string_view kInfFileName = "vsplink.inf";
inline constexpr std::string_view kSecureServiceName = "lksecsvc";
inline constexpr uint32_t kSecureServiceControl = 129;
inline constexpr std::string_view kAdminDeviceName = "\\\\.\\Lkseradm2";
inline constexpr uint32_t kAdminAddPort = 0x1B2190;     // device type 0x1B, function 0x864
inline constexpr uint32_t kAdminRemovePort = 0x1B2194;  // function 0x865
inline constexpr std::string_view kFreshPortLibrary = "Pmap32.dll";
inline constexpr std::string_view kFreshPortExport = "FreshPort";
inline constexpr std::string_view kDefaultFriendlyName = "Serivo Communication Port";

// Setup program operations and results.
inline constexpr int kSetupInstall = 1;
inline constexpr int kSetupRemove = 2;
inline constexpr int kSetupOk = 0;
inline constexpr int kSetupFailed = 2;

// The 36-byte request of the admin device (little-endian).
using LegacyPortRequest = std::array<uint8_t, 36>;
LegacyPortRequest MakeLegacyPortRequest(const _COMINFO& record);

// "Root\<class>\nnnn" for device number n (instance n - 1).
std::string ExplicitInstanceId(std::string_view className, int number);

struct SystemContext {
  // The manager's installation folder: the setup program, the INF and the refresh library.
  std::filesystem::path startupDirectory;
  // The root directory, handed to the setup program as VSPLINK_ROOT.
  std::filesystem::path root;
  setupapi::SetupApi* setupApi = nullptr;
  service::ServiceManager* services = nullptr;
  AdminDevices* adminDevices = nullptr;
  LibraryLoader* libraries = nullptr;
};

class SystemDeviceOps {
 public:
  SystemDeviceOps(SystemContext context, MappingStore& store);

  // The event that cancels a running setup program (the progress window's Cancel); may be null.
  void SetCancelEvent(process::Event* cancel) { cancel_ = cancel; }

  // Creates the port device with hardware ID `number`, writes its values and installs the
  // driver on it. `generateInstanceId` false asks for instance ID "Root\<class>\<number-1>".
  bool InstallDevice(const _COMINFO& record, int number, bool generateInstanceId);
  // Whether the port device with this hardware ID has its driver (its instance key names the
  // service that serves it). A device made by an install that was cut short before the setup
  // program ran has none.
  bool HasDriver(std::string_view hardwareId);
  // Deletes the port devices an install cut short left behind before their values were
  // written: no driver, and no complete port value set, so no port to anyone. Their numbers
  // would otherwise be taken for good. Returns how many were deleted.
  int RemoveUnfinishedDevices();
  // Has the setup program install the driver on the device with this hardware ID.
  bool InstallDriver(std::string_view hardwareId);
  // Writes the record's values into every present device whose hardware ID begins with the
  // record's `hardwareId`.
  bool RewriteDeviceSettings(const _COMINFO& record);
  // Marks the device numbers used by the port devices under Enum\Root\PORTS.
  void ScanDeviceNumbers();
  bool IsDeviceNumberUsed(int number) const;
  // Lowest unused number 1..256 after ScanDeviceNumbers, 0 when all are used.
  int FirstFreeDeviceNumber() const;
  // Runs the setup program with "operation hardwareId argument" and waits for it or for the
  // cancel event (which ends it). kSetupOk when it exited with 0, else kSetupFailed.
  int RunDeviceSetup(int operation, std::string_view hardwareId, std::string_view argument);
  bool SendAdminRequest(const _COMINFO& record, bool add);
  void NotifySecureService();
  bool CallFreshPort();

  // Why the last operation that failed did so ("the device setup program ... exited with
  // code 1"); empty when none failed since the last ClearFailure.
  const std::string& lastFailure() const { return lastFailure_; }
  void ClearFailure() { lastFailure_.clear(); }

 private:
  std::string ReadFriendlyName(const setupapi::DeviceInfoData& device);
  bool Fail(std::string why);

  SystemContext context_;
  MappingStore& store_;
  process::Event* cancel_ = nullptr;
  std::bitset<kMaxDeviceNumber + 1> usedNumbers_;
  std::string lastFailure_;
};

}  // namespace vsp::manager
