// A small function driver for tests: one device object on top of a root-bus device, whose
// dispatch routines are lambdas a test sets.
#pragma once

#include <functional>
#include <string>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {

class TestDriver {
 public:
  using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

  // Creates "\Driver\<name>" and, when `withStack` is set, a root device with one device of
  // this driver attached on top (the usual two-level stack of a port).
  explicit TestDriver(const std::u16string& name = u"TestDriver", bool withStack = true) {
    driver_ = IoCreateDriverObject((u"\\Driver\\" + name).c_str(), name.c_str());
    EXPECT_NE(driver_, nullptr);
    instance_ = this;
    for (auto& dispatch : driver_->MajorFunction) dispatch = &TestDriver::Dispatch;
    if (!withStack) return;
    EXPECT_EQ(IoCreateRootDevice("SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000", &pdo_),
              STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver_, 64, nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &fdo_),
              STATUS_SUCCESS);
    lower_ = IoAttachDeviceToDeviceStack(fdo_, pdo_);
    fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
  }

  ~TestDriver() {
    if (fdo_ != nullptr) {
      IoDetachDevice(lower_);
      IoDeleteDevice(fdo_);
    }
    if (pdo_ != nullptr) IoDeleteRootDevice(pdo_);
    while (driver_->DeviceObject != nullptr) IoDeleteDevice(driver_->DeviceObject);
    IoDeleteDriverObject(driver_);
    instance_ = nullptr;
  }

  PDRIVER_OBJECT driver() const { return driver_; }
  PDEVICE_OBJECT fdo() const { return fdo_; }
  PDEVICE_OBJECT pdo() const { return pdo_; }
  PDEVICE_OBJECT lower() const { return lower_; }

  // The handler for a major function; without one a request is passed down to the root bus
  // (Plug and Play, power, system control) or completed with STATUS_INVALID_DEVICE_REQUEST.
  void On(UCHAR major, Handler handler) { handlers_[major] = std::move(handler); }

 private:
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    TestDriver* driver = instance_;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (driver->handlers_[major]) return driver->handlers_[major](device, irp);
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER || major == IRP_MJ_SYSTEM_CONTROL) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(driver->lower_, irp);
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  static inline TestDriver* instance_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  PDEVICE_OBJECT lower_ = nullptr;
  Handler handlers_[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// Sends a request with `major`/`minor` to the top of `device`'s stack and waits for it. The
// request is returned (completed, not freed) so that a test can look at it; free with IoFreeIrp.
inline PIRP SendAndWait(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                        PVOID systemBuffer = nullptr) {
  PIRP irp = IoAllocateIrp(IoGetAttachedDevice(device)->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  irp->AssociatedIrp.SystemBuffer = systemBuffer;
  IoCallDriverAndWait(device, irp);
  return irp;
}

}  // namespace vsp::kernel::testing
