// A loaded driver on a fresh kernel and hive, and port devices to add to it.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/platform/testing.h"
#include "driver/port/Driver.h"
#include "driver/port/DriverGlobals.h"
#include "tests/support/Eventually.h"

namespace vsplink::testing {

using vsp::kernel::testing::Text;
using vsp::kernel::testing::Ustr;

inline constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\vsplink";
inline constexpr char16_t kServiceKeyPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vsplink";

// Waits (generously) until `condition` holds, looking every `stepMs`; false when it never did.
template <typename F>
bool Eventually(F condition, int milliseconds = 15000, int stepMs = 10) {
  return vsp::testing::Eventually(condition, std::chrono::milliseconds(milliseconds),
                                  std::chrono::milliseconds(stepMs));
}

inline std::string InstanceKey(int index) {
  char name[64];
  snprintf(name, sizeof(name), "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\%04d", index);
  return name;
}

class PortTest : public vsp::kernel::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    vsp::registry::KeyId key = 0;
    ASSERT_EQ(hive().CreateKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP", true, &key),
              vsp::registry::Status::Ok);
    driver_ = IoCreateDriverObject(u"\\Driver\\vsplink", u"vsplink");
    ASSERT_NE(driver_, nullptr);
  }

  void TearDown() override {
    for (PDEVICE_OBJECT pdo : pdos_) {
      if (PortOn(pdo) != nullptr) Remove(pdo);
      IoDeleteRootDevice(pdo);
    }
    if (loaded_) DriverUnload(driver_);
    IoDeleteDriverObject(driver_);
    EXPECT_EQ(PoolOutstanding(kPoolTag), 0u) << "driver pool left behind";
    KernelTest::TearDown();
  }

  NTSTATUS Load() {
    Ustr path(kServiceKeyPath);
    const NTSTATUS status = DriverEntry(driver_, path.get());
    loaded_ = NT_SUCCESS(status);
    loadedBlocks_ = PoolOutstanding(kPoolTag);
    return status;
  }

  // Writes the four values a port needs into the device's "Device Parameters" key.
  void WriteRequiredValues(int index, ULONG comNumber) {
    const std::string key = InstanceKey(index) + "\\Device Parameters";
    SetHiveDword(key, "IPAddress", 0x7F000001);
    SetHiveDword(key, "COMNO", comNumber);
    SetHiveDword(key, "DataPort", 950);
    SetHiveDword(key, "CommandPort", 966);
  }

  PDEVICE_OBJECT CreatePdo(int index) {
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(IoCreateRootDevice(InstanceKey(index), &pdo), STATUS_SUCCESS);
    pdos_.push_back(pdo);
    return pdo;
  }

  // The port object on top of the device's stack, or null.
  static PortExtension* PortOn(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    return top == pdo ? nullptr : PortOf(top);
  }

  NTSTATUS Start(PDEVICE_OBJECT pdo) { return IoSendPnpRequest(pdo, IRP_MN_START_DEVICE); }
  NTSTATUS Remove(PDEVICE_OBJECT pdo) { return IoSendPnpRequest(pdo, IRP_MN_REMOVE_DEVICE); }

  // The number of running system threads once it has settled: a thread that was waited for
  // may take a moment to leave the count.
  static ULONG SystemThreads(ULONG expected) {
    for (int i = 0; i < 500 && PsRunningSystemThreads() != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return PsRunningSystemThreads();
  }

  // Codes of the event-log entries written so far.
  static std::vector<ULONG> LoggedCodes() {
    std::vector<ULONG> codes;
    for (const ErrorLogRecord& record : IoGetErrorLogRecords()) {
      codes.push_back(static_cast<ULONG>(record.errorCode));
    }
    return codes;
  }

  // Driver pool blocks beyond those the loaded driver keeps until unload.
  ULONG PortBlocks() const { return PoolOutstanding(kPoolTag) - loadedBlocks_; }

  PDRIVER_OBJECT driver_ = nullptr;
  ULONG loadedBlocks_ = 0;
  bool loaded_ = false;
  std::vector<PDEVICE_OBJECT> pdos_;
};

}  // namespace vsplink::testing
