// Power manager: power requests sent to device stacks and recorded power states.
#include <map>
#include <mutex>

#include "driver/platform/Internal.h"
#include "driver/platform/po.h"

namespace vsp::kernel {
namespace {

// System and device states are kept apart, because PoSetPowerState changes one of them and must
// leave the other as it was.
struct PowerRecord {
  POWER_STATE system;
  POWER_STATE device;
};

// The mutex guards the map and the counter. Device pointers serve just as keys, no reference is
// taken on them, and records stay until ResetPowerRecords clears them.
struct PowerRecords {
  std::mutex mutex;
  std::map<PDEVICE_OBJECT, PowerRecord> records;
  ULONG startNextCount = 0;
};

PowerRecords& Records() {
  static PowerRecords records;
  return records;
}

// Context of a request made by PoRequestPowerIrp.
struct PowerRequest {
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT top;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
};

// Ends a request from PoRequestPowerIrp. The caller's completion runs first because it is handed
// the IRP's own status block; then the reference on the top device, the context and the IRP are
// released. The caller must not keep the status pointer beyond its callback.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<PowerRequest*>(context);
  if (request->completion != nullptr) {
    request->completion(request->device, request->minor, request->state, request->context,
                        &irp->IoStatus);
  }
  ObDereferenceObject(request->top);
  delete request;
  IoFreeIrp(irp);
  // Stops the I/O manager from completing the IRP any further, as it has just been freed.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A device with no record counts as fully powered: system working, device in D0.
PowerRecord DefaultRecord() {
  PowerRecord record;
  record.system.SystemState = PowerSystemWorking;
  record.device.DeviceState = PowerDeviceD0;
  return record;
}

}  // namespace

void ResetPowerRecords() {
  auto& records = Records();
  std::lock_guard lock(records.mutex);
  records.records.clear();
  records.startNextCount = 0;
}

}  // namespace vsp::kernel

// Sends the request to the top of the device's stack and returns STATUS_PENDING even if the IRP
// has already completed during the call. The outcome reaches the caller through
// completionFunction, which may thus run before this function returns.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp) {
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
      minorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER_2;
  }
  if (deviceObject == nullptr || deviceObject->DeviceNode == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The reference keeps the top device alive while the IRP is under way. PowerRequestDone drops
  // it, or the failure path below if no IRP could be allocated.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(deviceObject);
  // One extra location of our own, whose completion routine reports to the caller.
  PIRP request = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
  if (request == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Steps into the extra location, so that the next one belongs to the top driver. For a StackSize
  // of 2, three locations are allocated: one is used here and two remain for the stack.
  IoSetNextIrpStackLocation(request);
  IoGetCurrentIrpStackLocation(request)->DeviceObject = deviceObject;
  // This is the status the caller sees if no driver in the stack sets another.
  request->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  // Wait-wake has its own parameter layout and carries a system state: the lowest one from which
  // the device may wake the system.
  if (minorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = powerState.SystemState;
  } else {
    // Set and query requests made here are device power requests; PoSendPowerRequestAndWait takes
    // the type from its caller.
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = powerState;
    next->Parameters.Power.ShutdownType = PowerActionNone;
  }
  auto* pending = new vsp::kernel::PowerRequest{
      deviceObject, top, minorFunction, powerState, completionFunction, context};
  // The three TRUE values call the routine on success, error and cancellation, so the context and
  // references are released however the IRP ends.
  IoSetCompletionRoutine(request, vsp::kernel::PowerRequestDone, pending, TRUE, TRUE, TRUE);
  // Stored before the IRP is sent, since it may complete and be freed inside PoCallDriver. Nothing
  // after that call may touch request.
  if (irp != nullptr) *irp = request;
  PoCallDriver(top, request);
  return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return IofCallDriver(deviceObject, irp);
}

// Does no more than count the call; the IRP is not examined and no queue is advanced.
void PoStartNextPowerIrp(PIRP /*irp*/) {
  auto& records = vsp::kernel::Records();
  std::lock_guard lock(records.mutex);
  ++records.startNextCount;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state) {
  auto& records = vsp::kernel::Records();
  std::lock_guard lock(records.mutex);
  // Emplace keeps an existing record and otherwise starts from the default. A first change to D3
  // therefore returns D0, and a second change returns D3.
  auto [it, inserted] = records.records.emplace(deviceObject, vsp::kernel::DefaultRecord());
  POWER_STATE& slot = type == SystemPowerState ? it->second.system : it->second.device;
  POWER_STATE previous = slot;
  slot = state;
  return previous;
}

// Works on a copy, and reading an unknown device yields the default without adding a record.
POWER_STATE PoGetRecordedPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type) {
  auto& records = vsp::kernel::Records();
  std::lock_guard lock(records.mutex);
  auto it = records.records.find(deviceObject);
  vsp::kernel::PowerRecord record =
      it == records.records.end() ? vsp::kernel::DefaultRecord() : it->second;
  return type == SystemPowerState ? record.system : record.device;
}

ULONG PoStartNextPowerIrpCount() {
  auto& records = vsp::kernel::Records();
  std::lock_guard lock(records.mutex);
  return records.startNextCount;
}

// Unlike PoRequestPowerIrp, this passes on the caller's power type and shutdown action, does not
// check minorFunction, and returns the status from SendStackRequest instead of using a callback.
NTSTATUS PoSendPowerRequestAndWait(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                                   POWER_STATE_TYPE type, POWER_STATE state,
                                   POWER_ACTION shutdownType) {
  return vsp::kernel::SendStackRequest(physicalDeviceObject, IRP_MJ_POWER, minorFunction,
                                       [&](PIO_STACK_LOCATION next) {
                                         next->Parameters.Power.Type = type;
                                         next->Parameters.Power.State = state;
                                         next->Parameters.Power.ShutdownType = shutdownType;
                                       });
}
