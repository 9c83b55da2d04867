// Creating a port object for a port device the Plug and Play manager reports.
#include <new>

#include "driver/platform/pool.h"
#include "driver/port/Configuration.h"
#include "driver/port/Driver.h"
#include "driver/port/EventLog.h"
#include "driver/port/MessageTable.h"
#include "driver/port/Read.h"
#include "driver/port/WaitMask.h"
#include "driver/port/Write.h"

namespace vsplink {
namespace {

// Room for 129 characters. The name built in AddDevice needs at most 15 for the prefix and 10 for
// the digits of a 32-bit number.
constexpr USHORT kDeviceNameBufferBytes = 258;
// The largest LONG, so that repeated wake-ups do not hit the limit, at which KeReleaseSemaphore
// raises an exception.
constexpr LONG kWorkerSemaphoreLimit = 0x7FFFFFFF;

// Gives the port usable line settings before anyone configures it: 1200 baud, 8 data bits, no
// parity, one stop bit.
void SetSerialDefaults(PortExtension* port) {
  port->CurrentBaud = 1200;
  port->LineControl = SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8};
  port->HandFlow = SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  port->SpecialChars = SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13};
  port->DtrRtsState = 3;
}

}  // namespace

// Creates the device and fills in its extension, without attaching it to a stack. On failure
// nothing stays allocated and *deviceObject is not written; on success the extension owns its copy
// of the name, and the caller may free its own.
NTSTATUS CreatePortDevice(PDRIVER_OBJECT driverObject, PUNICODE_STRING deviceName,
                          PDEVICE_OBJECT* deviceObject) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driverObject, sizeof(PortExtension), deviceName,
                                   FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device);
  if (!NT_SUCCESS(status)) return status;

  // The extension is raw memory inside the device object, so the port is constructed in place and
  // lives as long as the device.
  auto* port = new (device->DeviceExtension) PortExtension{};
  port->DriverObject = driverObject;
  port->DeviceObject = device;

  // One extra character keeps the copy null-terminated in the zeroed buffer: "\Device\VSPlink5"
  // has 32 bytes, so 34 are allocated.
  const USHORT nameBytes = static_cast<USHORT>(deviceName->Length + sizeof(WCHAR));
  port->DeviceName.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, nameBytes, kPoolTag));
  if (port->DeviceName.Buffer == nullptr) {
    // Logged before the deletion, because the entry is written against the device.
    WriteEventLogEntry(device, driverObject, VSP_EVENT_INSUFFICIENT_RESOURCES, nullptr, nullptr);
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(port->DeviceName.Buffer, nameBytes);
  port->DeviceName.MaximumLength = nameBytes;
  RtlCopyUnicodeString(&port->DeviceName, deviceName);

  // The count starts at 1 rather than 0, so releasing the last request does not signal
  // PendingIrpEvent during normal use. WaitForIdle takes this extra count away when it wants the
  // signal.
  port->PendingIrpCount = 1;
  port->PendingDpcCount = 1;
  port->OpenCloseFlags = OPEN_CLOSE_IDLE;
  port->PnpState = PNP_STATE_ADDED;
  port->PortOpen = 0;
  port->DevicePowerState = PowerDeviceD0;
  port->OwnsPowerPolicy = 1;

  KeInitializeTimer(&port->WriteRequestTotalTimer);
  KeInitializeTimer(&port->ReadRequestTotalTimer);
  SetSerialDefaults(port);
  // Each DPC routine gets the port as its context, which ties the port's lifetime to them: it must
  // not be freed while one is queued or running.
  KeInitializeDpc(&port->TotalWriteTimeoutDpc, TotalWriteTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->CompleteWriteDpc, CompleteWriteDpcRoutine, port);
  KeInitializeDpc(&port->TotalReadTimeoutDpc, TotalReadTimeoutDpcRoutine, port);
  KeInitializeDpc(&port->CommWaitDpc, CommWaitDpcRoutine, port);
  port->IrpMaskLocation = nullptr;
  InitializeListHead(&port->PurgeQueue);
  InitializeListHead(&port->StalledIrpQueue);
  InitializeListHead(&port->MaskQueue);
  InitializeListHead(&port->TransmitWorker.Requests);
  InitializeListHead(&port->ReadWorker.Requests);
  InitializeListHead(&port->SessionWorker.Requests);
  // Requests wake the workers before the first start creates their threads.
  for (LinkWorker* worker : {&port->SessionWorker, &port->TransmitWorker, &port->ReadWorker,
                             &port->ReceiveWorker, &port->MonitorWorker}) {
    // Semaphores count, so a wake-up given before the thread exists is kept and not lost.
    KeInitializeSemaphore(&worker->WakeSemaphore, 0, kWorkerSemaphoreLimit);
    KeInitializeSemaphore(&worker->DoneSemaphore, 0, kWorkerSemaphoreLimit);
  }
  ExInitializeFastMutex(&port->OpenMutex);
  ExInitializeFastMutex(&port->CloseMutex);
  KeInitializeSpinLock(&port->ControlLock);
  KeInitializeSpinLock(&port->FlagsLock);
  KeInitializeEvent(&port->PowerIrpEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&port->RxDataEvent, SynchronizationEvent, FALSE);
  port->SupportedBauds = SERIAL_BAUD_075 | SERIAL_BAUD_110 | SERIAL_BAUD_134_5 | SERIAL_BAUD_150 |
                         SERIAL_BAUD_300 | SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_2400 |
                         SERIAL_BAUD_4800 | SERIAL_BAUD_7200 | SERIAL_BAUD_9600 |
                         SERIAL_BAUD_19200 | SERIAL_BAUD_38400 | SERIAL_BAUD_57600 |
                         SERIAL_BAUD_115200 | SERIAL_BAUD_USER;
  KeInitializeEvent(&port->PendingIrpEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&port->PendingDpcEvent, SynchronizationEvent, FALSE);

  // Left until the queues, locks and events above are ready, since clearing the flag lets the I/O
  // manager accept opens.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *deviceObject = device;
  return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  if (physicalDeviceObject == nullptr) return STATUS_NO_MORE_ENTRIES;

  auto* config =
      static_cast<PortConfig*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PortConfig), kPoolTag));
  if (config == nullptr) {
    WriteEventLogEntry(nullptr, driverObject, VSP_EVENT_INSUFFICIENT_RESOURCES, nullptr, nullptr);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(config, sizeof(PortConfig));
  // Frees the configuration and passes the status through. Every return from here on uses it, and
  // config must not be read afterwards.
  auto finish = [&](NTSTATUS status) {
    ExFreePoolWithTag(config, kPoolTag);
    return status;
  };

  // The caller sees STATUS_UNSUCCESSFUL whatever the reason; the original status is not passed on.
  if (!NT_SUCCESS(ReadPortConfig(driverObject, physicalDeviceObject, config))) {
    return finish(STATUS_UNSUCCESSFUL);
  }
  // Checked while no device exists yet, so the configuration is all there is to free.
  if (config->PortName[0] == 0) return finish(STATUS_INSUFFICIENT_RESOURCES);

  UNICODE_STRING deviceName{
      0, kDeviceNameBufferBytes,
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kDeviceNameBufferBytes, kPoolTag))};
  if (deviceName.Buffer == nullptr) {
    WriteEventLogEntry(nullptr, driverObject, VSP_EVENT_INSUFFICIENT_RESOURCES, nullptr, nullptr);
    return finish(STATUS_INSUFFICIENT_RESOURCES);
  }
  RtlAppendUnicodeToString(&deviceName, u"\\Device\\VSPlink");
  WCHAR digits[12];
  UNICODE_STRING number{0, sizeof(digits), digits};
  RtlIntegerToUnicodeString(config->COMNO, 10, &number);
  RtlAppendUnicodeStringToString(&deviceName, &number);

  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status = CreatePortDevice(driverObject, &deviceName, &device);
  // CreatePortDevice has made its own copy by now, or has failed, so the buffer can go in both
  // cases.
  ExFreePoolWithTag(deviceName.Buffer, kPoolTag);
  if (!NT_SUCCESS(status)) return finish(status);

  PortExtension* port = PortOf(device);
  // Returns the device that was on top of the stack, which can be a filter above
  // physicalDeviceObject. Requests go down to this one, so the two pointers are kept separately.
  port->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
  if (port->LowerDeviceObject == nullptr) {
    // The device's stack is going away: a port that cannot pass requests down is no port.
    ExFreePoolWithTag(port->DeviceName.Buffer, kPoolTag);
    // The name buffer is a separate allocation that deleting the device does not free, and its
    // pointer lives in the extension, so it has to be freed first.
    IoDeleteDevice(device);
    return finish(STATUS_NO_SUCH_DEVICE);
  }
  port->PhysicalDeviceObject = physicalDeviceObject;

  CopyPortConfig(port, *config);
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // The copy takes the size of the destination, so the source must be at least as large or it
  // would read past its end.
  static_assert(sizeof(port->PortName) <= sizeof(config->PortName));
  RtlCopyMemory(port->PortName, config->PortName, sizeof(port->PortName));
  return finish(STATUS_SUCCESS);
}

}  // namespace vsplink
