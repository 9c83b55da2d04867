// WMI requests to the port: the library does the protocol, the callbacks here answer with the
// port's six serial data blocks, all of them read-only.
#include <cstring>
#include <mutex>
#include <string>

#include "driver/platform/wmilib.h"
#include "driver/port/CancelLock.h"
#include "driver/port/ControlHandlers.h"
#include "driver/port/Driver.h"
#include "driver/port/Wmi.h"

namespace vsplink {
namespace {

constexpr ULONG kPortNameBlock = 0;
constexpr ULONG kCommDataBlock = 1;
constexpr ULONG kHwDataBlock = 2;
constexpr ULONG kPerfDataBlock = 3;
constexpr ULONG kPropertiesBlock = 4;
constexpr ULONG kLineStateBlock = 5;

constexpr char16_t kServicesKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// The driver's service key path, shared by all its ports. The WMI library keeps the pointer
// beyond the callback, so the string is built once per service name and stays.
PUNICODE_STRING ServiceKeyPath(PDRIVER_OBJECT driverObject) {
  static std::mutex guard;
  static std::u16string text;
  static UNICODE_STRING path;
  const UNICODE_STRING& name = driverObject->DriverExtension->ServiceKeyName;
  std::u16string wanted(kServicesKey);
  if (name.Buffer != nullptr) wanted.append(name.Buffer, name.Length / sizeof(WCHAR));
  std::lock_guard lock(guard);
  if (text != wanted) {
    text = wanted;
    path.Buffer = text.data();
    path.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
  }
  return &path;
}

// The port-name block: the name's byte length (16 bits), then its UTF-16 characters.
NTSTATUS PortNameBlock(PortExtension* port, ULONG available, PUCHAR buffer, ULONG* size) {
  const UNICODE_STRING& name = port->PortNameString;
  if (name.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *size = sizeof(USHORT) + name.Length;
  if (available < *size) return STATUS_BUFFER_TOO_SMALL;
  const USHORT length = name.Length;
  std::memcpy(buffer, &length, sizeof length);
  std::memcpy(buffer + sizeof length, name.Buffer, name.Length);
  return STATUS_SUCCESS;
}

// The properties block: SERIAL_COMMPROP as the properties request reports it, 4 zero bytes.
void PropertiesBlock(PortExtension* port, PUCHAR buffer) {
  std::memset(buffer, 0, sizeof(SERIAL_COMMPROP) + sizeof(ULONG));
  ControlRequest request{port, nullptr, buffer, 0, sizeof(SERIAL_COMMPROP)};
  GetProperties(request);
}

// The line-state block: DTR/RTS state with its two bits repeated at 0x100 and 0x200, the
// handshake's CTS and flow bits, 4 zero bytes.
void LineStateBlock(PortExtension* port, PUCHAR buffer) {
  KIRQL irql;
  KeAcquireSpinLock(&port->ControlLock, &irql);
  const ULONG lines = port->DtrRtsState;
  KeReleaseSpinLock(&port->ControlLock, irql);
  const SERIAL_HANDFLOW hand = UnderCancelLock([&] { return port->HandFlow; });

  USHORT state = static_cast<USHORT>(lines & 0xFFFF);
  if ((lines & SERIAL_DTR_STATE) != 0) state |= 0x100;
  if ((lines & SERIAL_RTS_STATE) != 0) state |= 0x200;
  const auto flow = static_cast<USHORT>((hand.ControlHandShake & SERIAL_CTS_HANDSHAKE) |
                                        (hand.FlowReplace & 0x83));
  std::memset(buffer, 0, 8);
  std::memcpy(buffer, &state, sizeof state);
  std::memcpy(buffer + sizeof state, &flow, sizeof flow);
}

template <typename Block>
NTSTATUS CopyBlock(const Block& block, ULONG available, PUCHAR buffer, ULONG* size) {
  *size = sizeof block;
  if (available < *size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, &block, sizeof block);
  return STATUS_SUCCESS;
}

// Fills `buffer` with block `index`; *size is the block's size (also when the buffer is too
// small).
NTSTATUS FillBlock(PortExtension* port, ULONG index, ULONG available, PUCHAR buffer, ULONG* size) {
  switch (index) {
    case kPortNameBlock:
      return PortNameBlock(port, available, buffer, size);
    case kCommDataBlock:
      return CopyBlock(port->WmiCommData, available, buffer, size);
    case kHwDataBlock:
      return CopyBlock(port->WmiHwData, available, buffer, size);
    case kPerfDataBlock: {
      // The statistics of the moment, copied under the lock that guards them.
      const SERIAL_WMI_PERF_DATA perf = UnderCancelLock([&] {
        const SERIALPERF_STATS& stats = port->PerfStats;
        port->WmiPerfData = SERIAL_WMI_PERF_DATA{
            stats.ReceivedCount,           stats.TransmittedCount,        stats.FrameErrorCount,
            stats.SerialOverrunErrorCount, stats.BufferOverrunErrorCount, stats.ParityErrorCount};
        return port->WmiPerfData;
      });
      return CopyBlock(perf, available, buffer, size);
    }
    case kPropertiesBlock:
      *size = sizeof(SERIAL_COMMPROP) + sizeof(ULONG);
      if (available < *size) return STATUS_BUFFER_TOO_SMALL;
      PropertiesBlock(port, buffer);
      return STATUS_SUCCESS;
    case kLineStateBlock:
      *size = 8;
      if (available < *size) return STATUS_BUFFER_TOO_SMALL;
      LineStateBlock(port, buffer);
      return STATUS_SUCCESS;
    default:
      *size = 0;
      return STATUS_WMI_GUID_NOT_FOUND;
  }
}

NTSTATUS RefuseSet(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex) {
  const NTSTATUS status =
      guidIndex < kWmiGuidCount ? STATUS_INVALID_DEVICE_REQUEST : STATUS_WMI_GUID_NOT_FOUND;
  return WmiCompleteRequest(deviceObject, irp, status, 0, IO_NO_INCREMENT);
}

}  // namespace

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PortExtension* port = PortOf(deviceObject);
  SYSCTL_IRP_DISPOSITION disposition = IrpProcessed;
  const NTSTATUS status = WmiSystemControl(&port->WmiLibInfo, deviceObject, irp, &disposition);
  switch (disposition) {
    case IrpProcessed:
      return status;
    case IrpNotCompleted:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    default:  // not WMI, or meant for another provider
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(port->LowerDeviceObject, irp);
  }
}

NTSTATUS QueryWmiRegInfo(PDEVICE_OBJECT deviceObject, PULONG regFlags, PUNICODE_STRING,
                         PUNICODE_STRING* registryPath, PUNICODE_STRING mofResourceName,
                         PDEVICE_OBJECT* pdo) {
  PortExtension* port = PortOf(deviceObject);
  *regFlags = WMIREG_FLAG_INSTANCE_PDO;
  *registryPath = ServiceKeyPath(port->DriverObject);
  RtlInitUnicodeString(mofResourceName, u"MofResource");
  *pdo = port->PhysicalDeviceObject;
  return STATUS_SUCCESS;
}

NTSTATUS QueryWmiDataBlock(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex, ULONG, ULONG,
                           PULONG instanceLengthArray, ULONG bufferAvail, PUCHAR buffer) {
  PortExtension* port = PortOf(deviceObject);
  ULONG size = 0;
  const ULONG available = buffer != nullptr ? bufferAvail : 0;
  const NTSTATUS status = FillBlock(port, guidIndex, available, buffer, &size);
  if (status == STATUS_SUCCESS && instanceLengthArray != nullptr) *instanceLengthArray = size;
  const ULONG reported = status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL ? size : 0;
  return WmiCompleteRequest(deviceObject, irp, status, reported, IO_NO_INCREMENT);
}

NTSTATUS SetWmiDataBlock(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex, ULONG, ULONG,
                         PUCHAR) {
  return RefuseSet(deviceObject, irp, guidIndex);
}

NTSTATUS SetWmiDataItem(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex, ULONG, ULONG, ULONG,
                        PUCHAR) {
  return RefuseSet(deviceObject, irp, guidIndex);
}

}  // namespace vsplink
