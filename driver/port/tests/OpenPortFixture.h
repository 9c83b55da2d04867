// A port started on a fresh kernel whose device server is a devsim on loopback: the tests open
// and close it through the in-process I/O manager as an application would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/platform/userio.h"
#include "driver/port/tests/DevsimPeer.h"
#include "driver/port/tests/PortFixture.h"

namespace vsplink::testing {

inline constexpr char16_t kCom5[] = u"\\DosDevices\\COM5";
inline constexpr char kComputerNameKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

class OpenPortTest : public PortTest {
 protected:
  void TearDown() override {
    if (file_ != nullptr) IoCloseUserFile(file_);
    PortTest::TearDown();
    extra_.reset();
    devsim_.reset();
  }

  std::string Parameters() const { return InstanceKey(0) + "\\Device Parameters"; }
  void SetPortValue(const char* name, ULONG value) { SetHiveDword(Parameters(), name, value); }
  void SetDriverValue(const char* name, ULONG value) {
    SetHiveDword(std::string(kServiceKey) + "\\Parameters", name, value);
  }

  // devsim with `args`, and COM5 pointing at its serial port 1. Driver values are written
  // before `Boot`.
  void RunDevsim(std::vector<std::string> args) {
    devsim_ = std::make_unique<DevsimPeer>(std::move(args));
    SetHiveValue(kComputerNameKey, "ComputerName", vsp::registry::ValueType::Sz,
                 vsp::registry::SzData("PC-01"));
    WriteRequiredValues(0, 5);
    SetPortValue("DataPort", devsim_->DataPort(1));
    SetPortValue("CommandPort", devsim_->CommandPort(1));
    SetPortValue("NetTimeOut", 2000);
  }

  // Loads the driver and starts COM5.
  void Boot() {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = CreatePdo(0);
    ASSERT_EQ(AddDevice(driver_, pdo), STATUS_SUCCESS);
    ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
    port_ = PortOn(pdo);
    ASSERT_NE(port_, nullptr);
    closedBlocks_ = PortBlocks();
  }

  NTSTATUS Open() { return IoOpenUserFile(kCom5, &file_); }
  NTSTATUS Close() {
    PFILE_OBJECT file = file_;
    file_ = nullptr;
    return IoCloseUserFile(file);
  }

  // The read the read worker serves, or null.
  PIRP CurrentRead() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = port_->CurrentReadIrp;
    IoReleaseCancelSpinLock(irql);
    return irp;
  }

  // A closed port holds exactly what it held before its first open.
  void ExpectClosed() {
    EXPECT_EQ(port_->PortOpen, 0);
    EXPECT_EQ(ReadAcquire(&port_->OpenCount), 0);
    EXPECT_EQ(PortBlocks(), closedBlocks_) << "open-time buffers left behind";
    EXPECT_EQ(port_->DataChannel.Flags.load(), 0u);
    EXPECT_EQ(port_->CommandChannel.Flags.load(), 0u);
  }

  std::unique_ptr<DevsimPeer> devsim_;
  std::unique_ptr<DevsimPeer> extra_;
  PortExtension* port_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  ULONG closedBlocks_ = 0;
};

}  // namespace vsplink::testing
