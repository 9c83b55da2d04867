// WMI library: system-control requests turned into data-block callbacks.
#include <algorithm>
#include <cstring>

#include "driver/platform/Internal.h"
#include "driver/platform/wmilib.h"

namespace vsp::kernel {
namespace {

// Hands the same status back, so a caller can finish the request and return in one statement. The
// driver no longer owns the request after this, so nothing may touch it afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Linear scan in which the first match wins. The position found is the index the callbacks
// receive, so the order of GuidList matters to them. Entries without a GUID are skipped, and on
// failure *index is left unchanged.
bool FindGuid(PWMILIB_CONTEXT context, const GUID* guid, ULONG* index) {
  if (guid == nullptr) return false;
  for (ULONG i = 0; i < context->GuidCount; ++i) {
    if (context->GuidList[i].Guid != nullptr && *context->GuidList[i].Guid == *guid) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace vsp::kernel

using vsp::kernel::Complete;

// The disposition tells the caller who owns the request next. With IrpForward or IrpNotWmi it is
// untouched and still the caller's to pass on or complete. With IrpProcessed it was completed here
// or handed to a data-block callback, so the caller may only return the status.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT wmiLibInfo, PDEVICE_OBJECT deviceObject, PIRP irp,
                          PSYSCTL_IRP_DISPOSITION irpDisposition) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(deviceObject)) {
    *irpDisposition = IrpForward;
    return irp->IoStatus.Status;
  }
  UCHAR minor = stack->MinorFunction;
  // Valid minors are 0x00 to 0x09 and 0x0b. The range test alone would let the gap at 0x0a through
  // to the default case below, as if it were an enable or disable request.
  if (minor > IRP_MN_REGINFO_EX || minor == 0x0a) {
    *irpDisposition = IrpNotWmi;
    return irp->IoStatus.Status;
  }
  *irpDisposition = IrpProcessed;
  auto* buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
  // A null buffer counts as zero bytes, so the length checks below also keep the copies from
  // touching a null pointer.
  ULONG size = buffer != nullptr ? stack->Parameters.WMI.BufferSize : 0;

  // Registration concerns the whole device, so it is answered before the GUID lookup and DataPath
  // is not read. Its callback gets no request, which is why every path here completes it.
  if (minor == IRP_MN_REGINFO || minor == IRP_MN_REGINFO_EX) {
    if (wmiLibInfo->QueryWmiRegInfo == nullptr) {
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    ULONG flags = 0;
    UNICODE_STRING instanceName{};
    PUNICODE_STRING registryPath = nullptr;
    UNICODE_STRING mofName{};
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = wmiLibInfo->QueryWmiRegInfo(deviceObject, &flags, &instanceName,
                                                  &registryPath, &mofName, &pdo);
    if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
    if (size < sizeof(WMI_REGINFO_RESULT)) {
      // Information carries the size needed, so the requester can retry with a large enough
      // buffer.
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, sizeof(WMI_REGINFO_RESULT));
    }
    WMI_REGINFO_RESULT result{};
    result.RegFlags = flags;
    result.Pdo = pdo;
    result.RegistryPath = registryPath;
    if (mofName.Buffer != nullptr) {
      // Length is in bytes: 20 bytes give 10 units, and longer names are cut to 63. The rest of
      // the zeroed field stays zero.
      size_t units = std::min<size_t>(mofName.Length / sizeof(WCHAR), 63);
      std::memcpy(result.MofResourceName, mofName.Buffer, units * sizeof(WCHAR));
    }
    std::memcpy(buffer, &result, sizeof(result));
    return Complete(irp, STATUS_SUCCESS, sizeof(result));
  }

  ULONG index = 0;
  if (!vsp::kernel::FindGuid(wmiLibInfo, static_cast<const GUID*>(stack->Parameters.WMI.DataPath),
                             &index)) {
    return Complete(irp, STATUS_WMI_GUID_NOT_FOUND, 0);
  }
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      if (wmiLibInfo->QueryWmiDataBlock == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      }
      ULONG instanceLength = 0;
      // Both queries ask for one instance, number 0. The callback takes over the request, and must
      // write instanceLength before returning because it lives in this stack frame.
      return wmiLibInfo->QueryWmiDataBlock(deviceObject, irp, index, 0, 1, &instanceLength, size,
                                           buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      if (wmiLibInfo->SetWmiDataBlock == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      }
      return wmiLibInfo->SetWmiDataBlock(deviceObject, irp, index, 0, size, buffer);
    case IRP_MN_CHANGE_SINGLE_ITEM: {
      if (wmiLibInfo->SetWmiDataItem == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      }
      // The buffer starts with the item id and the value follows: 12 bytes mean a 4-byte id and an
      // 8-byte value. Exactly 4 bytes pass as an empty value.
      if (size < sizeof(ULONG)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG itemId;
      std::memcpy(&itemId, buffer, sizeof(itemId));
      return wmiLibInfo->SetWmiDataItem(deviceObject, irp, index, 0, itemId, size - sizeof(ULONG),
                                        buffer + sizeof(ULONG));
    }
    case IRP_MN_EXECUTE_METHOD:
      if (wmiLibInfo->ExecuteWmiMethod == nullptr) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      }
      return wmiLibInfo->ExecuteWmiMethod(deviceObject, irp, index, 0, 0, size, size, buffer);
    default: {  // enable or disable events and collection
      if (wmiLibInfo->WmiFunctionControl == nullptr) return Complete(irp, STATUS_SUCCESS, 0);
      // Only minors 0x04 to 0x07 get here. IRP_MN_DISABLE_EVENTS (0x05), for example, gives events
      // true and enable false, hence WmiEventControl with FALSE.
      bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
      bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
      return wmiLibInfo->WmiFunctionControl(deviceObject, irp, index,
                                            events ? WmiEventControl : WmiDataBlockControl,
                                            enable ? TRUE : FALSE);
    }
  }
}

// Lets a callback finish the request it was given, with its own priority boost, and return the
// result directly.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT /*deviceObject*/, PIRP irp, NTSTATUS status,
                            ULONG bufferUsed, CCHAR priorityBoost) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = bufferUsed;
  IoCompleteRequest(irp, priorityBoost);
  return status;
}

NTSTATUS WmiSendRequestAndWait(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, const GUID& guid,
                               PVOID buffer, ULONG bufferSize, ULONG_PTR* information) {
  return vsp::kernel::SendStackRequest(
      deviceObject, IRP_MJ_SYSTEM_CONTROL, minorFunction,
      [&](PIO_STACK_LOCATION next) {
        // WmiSystemControl compares this with its own device object, so the request is processed
        // by that device and forwarded by others in the stack.
        next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(deviceObject);
        // Points at the caller's GUID without copying it, so it must stay valid until the request
        // is done.
        next->Parameters.WMI.DataPath = const_cast<GUID*>(&guid);
        next->Parameters.WMI.BufferSize = bufferSize;
        next->Parameters.WMI.Buffer = buffer;
      },
      [&](PIRP irp) {
        if (information != nullptr) *information = irp->IoStatus.Information;
      });
}
