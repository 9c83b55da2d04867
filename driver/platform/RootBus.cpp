// The root bus: physical device objects of the installed devices and the bus driver at the
// bottom of their stacks.
#include <map>
#include <mutex>

#include "driver/platform/Internal.h"
#include "driver/platform/po.h"
#include "driver/platform/rootbus.h"

namespace vsp::kernel {
namespace {

// Plays the bus driver at the bottom of the device stacks: it creates physical device objects
// under one driver object and answers the Plug and Play, power and system-control requests that
// reach them. RootBusStart must run before IoCreateRootDevice. Each device has a heap state that
// StateOf finds through the device extension; the IoRootDevice calls preset results and
// capabilities in it, and the dispatch routines read them from there. A wait-wake request stays
// pending in that state until it is signalled, cancelled or ended by IoDeleteRootDevice.
constexpr std::string_view kEnumPrefix = "SYSTEM\\CurrentControlSet\\Enum\\";

// What a test can change about one root device; guarded by `mutex`, except `waitWake`, which
// is guarded by the cancel spin lock.
struct RootDeviceState {
  std::mutex mutex;
  // Forced status for a minor function; a minor without an entry gets the default behaviour.
  std::map<UCHAR, NTSTATUS> pnpResults;
  DEVICE_CAPABILITIES capabilities{};
  // Minor functions of the Plug and Play requests in order of arrival, including those answered
  // with a forced failure.
  std::vector<UCHAR> history;
  // The one pending wake request, or null. A request in this slot has CancelWaitWake as its cancel
  // routine.
  PIRP waitWake = nullptr;
};

// Device extensions are raw memory in which no constructor runs, so the state, with its mutex and
// containers, is allocated separately and only pointed to.
struct RootExtension {
  RootDeviceState* state;
};

// Null while the bus is stopped. It also identifies the bus's own devices in StateOf.
PDRIVER_OBJECT rootDriver = nullptr;

// Returns null for a device of another driver. The driver has to be compared before the cast,
// because another driver's extension has a different layout. The null test on `rootDriver` keeps a
// device without a driver from matching while the bus is stopped.
RootDeviceState* StateOf(PDEVICE_OBJECT pdo) {
  if (pdo == nullptr || pdo->DriverObject != rootDriver || rootDriver == nullptr) return nullptr;
  return static_cast<RootExtension*>(pdo->DeviceExtension)->state;
}

// Full power in the working state and D3 in each sleeping state and shutdown. Both wake levels are
// left unspecified, so RootPower refuses wait-wake requests until other capabilities are set.
DEVICE_CAPABILITIES DefaultCapabilities() {
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(DEVICE_CAPABILITIES);
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  capabilities.SurpriseRemovalOK = 1;
  capabilities.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) {
    capabilities.DeviceState[s] = PowerDeviceD3;
  }
  capabilities.SystemWake = PowerSystemUnspecified;
  capabilities.DeviceWake = PowerDeviceUnspecified;
  return capabilities;
}

// Minors outside this list keep the status they arrived with, which is how a bus driver must
// complete requests it does not handle.
bool SucceedsByDefault(UCHAR minor) {
  switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
      return true;
    default:
      return false;
  }
}

NTSTATUS RootPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  RootDeviceState* state = StateOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  {
    // The lock covers the state only and is released before IoCompleteRequest. Completion routines
    // run inside that call, and one that used an IoRootDevice function would otherwise wait for a
    // mutex its own thread holds.
    std::lock_guard lock(state->mutex);
    state->history.push_back(stack->MinorFunction);
    auto result = state->pnpResults.find(stack->MinorFunction);
    // A forced result wins over the default, so a test can make even a start or remove request
    // fail.
    if (result != state->pnpResults.end()) {
      status = result->second;
    } else if (SucceedsByDefault(stack->MinorFunction)) {
      status = STATUS_SUCCESS;
    }
    if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES && NT_SUCCESS(status)) {
      PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
      if (capabilities != nullptr) {
        // Size and Version belong to the requester and are put back after the whole structure has
        // been overwritten.
        USHORT size = capabilities->Size;
        USHORT version = capabilities->Version;
        *capabilities = state->capabilities;
        capabilities->Size = size;
        capabilities->Version = version;
      }
    }
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Returns the local copy, because the request may already be freed once it is completed.
  return status;
}

// Runs with the cancel spin lock held and must release it. The slot is emptied before that, so
// IoRootDeviceSignalWake cannot pick up a request that is being cancelled.
void CancelWaitWake(PDEVICE_OBJECT pdo, PIRP irp) {
  RootDeviceState* state = StateOf(pdo);
  if (state != nullptr && state->waitWake == irp) state->waitWake = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS RootPower(PDEVICE_OBJECT pdo, PIRP irp) {
  RootDeviceState* state = StateOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Has to come before the request is completed, so that the next power request can be delivered.
  PoStartNextPowerIrp(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_WAIT_WAKE: {
      bool canWake;
      {
        std::lock_guard lock(state->mutex);
        // Waking needs a system state deeper than the working one and a device state that is
        // specified. The mutex is released before the cancel spin lock is taken, so the two are
        // not held together.
        canWake = state->capabilities.SystemWake > PowerSystemWorking &&
                  state->capabilities.DeviceWake != PowerDeviceUnspecified;
      }
      if (!canWake) {
        status = STATUS_NOT_SUPPORTED;
        break;
      }
      KIRQL irql;
      IoAcquireCancelSpinLock(&irql);
      if (state->waitWake != nullptr) {
        IoReleaseCancelSpinLock(irql);
        status = STATUS_DEVICE_BUSY;
        break;
      }
      // Tested under the cancel spin lock: a cancel that came earlier is seen here, and a later
      // one finds the cancel routine in place.
      if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        status = STATUS_CANCELLED;
        break;
      }
      // Marked pending before the lock is released, since from then on another thread may complete
      // the request. For the same reason it is not touched again before the return.
      IoMarkIrpPending(irp);
      state->waitWake = irp;
      IoSetCancelRoutine(irp, CancelWaitWake);
      IoReleaseCancelSpinLock(irql);
      return STATUS_PENDING;
    }
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// System-control requests that reach the bottom are completed unchanged.
NTSTATUS RootSystemControl(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

// A second call while the bus runs succeeds and changes nothing.
NTSTATUS RootBusStart() {
  if (rootDriver != nullptr) return STATUS_SUCCESS;
  rootDriver = IoCreateDriverObject(u"\\Driver\\PnpManager", u"PnpManager");
  if (rootDriver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  rootDriver->MajorFunction[IRP_MJ_PNP] = RootPnp;
  rootDriver->MajorFunction[IRP_MJ_POWER] = RootPower;
  rootDriver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = RootSystemControl;
  return STATUS_SUCCESS;
}

void RootBusStop() {
  if (rootDriver == nullptr) return;
  // Root devices still present (a test that did not remove them) go with the bus when nothing is
  // attached to them; otherwise they stay, and so does the bus driver.
  PDEVICE_OBJECT device = rootDriver->DeviceObject;
  while (device != nullptr) {
    // Read before the delete, which may free `device`. A device that something is attached to is
    // refused there and stays in the list.
    PDEVICE_OBJECT next = device->NextDevice;
    IoDeleteRootDevice(device);
    device = next;
  }
  if (rootDriver->DeviceObject == nullptr) IoDeleteDriverObject(rootDriver);
  rootDriver = nullptr;
}

}  // namespace vsp::kernel

using vsp::kernel::StateOf;

NTSTATUS IoCreateRootDevice(std::string_view instanceKeyPath,
                            PDEVICE_OBJECT* physicalDeviceObject) {
  if (physicalDeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  if (vsp::kernel::rootDriver == nullptr) return STATUS_DEVICE_NOT_READY;
  std::u16string prefix = vsp::kernel::Utf16FromAscii(vsp::kernel::kEnumPrefix);
  std::u16string path = vsp::kernel::Utf16FromAscii(instanceKeyPath);
  // The path must lie below the Enum key and name something there: the prefix alone or a trailing
  // backslash is refused.
  if (!vsp::kernel::StartsWithIgnoreCase(path, prefix) || path.size() == prefix.size() ||
      path.back() == u'\\') {
    return STATUS_OBJECT_NAME_INVALID;
  }
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(vsp::kernel::rootDriver, sizeof(vsp::kernel::RootExtension), nullptr,
                     FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(status)) return status;
  auto* state = new vsp::kernel::RootDeviceState;
  state->capabilities = vsp::kernel::DefaultCapabilities();
  static_cast<vsp::kernel::RootExtension*>(pdo->DeviceExtension)->state = state;
  // Keeps the full path and the part below Enum. "SYSTEM\CurrentControlSet\Enum\ROOT\PORTS\0000"
  // gives "ROOT\PORTS\0000" as the second member. IoDeleteRootDevice frees both this node and the
  // state.
  pdo->DeviceNode =
      new DEVICE_NODE{std::string(instanceKeyPath),
                      std::string(instanceKeyPath.substr(vsp::kernel::kEnumPrefix.size()))};
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  // Done last, when state and node are in place, because the device counts as ready from here on.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  *physicalDeviceObject = pdo;
  return STATUS_SUCCESS;
}

// Undoes IoCreateRootDevice, but only when nothing is attached above the device. The pending wake
// request must be ended first, since finding it needs the state that is deleted further down.
NTSTATUS IoDeleteRootDevice(PDEVICE_OBJECT physicalDeviceObject) {
  vsp::kernel::RootDeviceState* state = StateOf(physicalDeviceObject);
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  if (IoGetAttachedDevice(physicalDeviceObject) != physicalDeviceObject) return STATUS_DEVICE_BUSY;
  // A wake request still waiting is completed as cancelled before the device goes.
  IoRootDeviceSignalWake(physicalDeviceObject, STATUS_CANCELLED);
  vsp::kernel::RemoveDeviceInterfaces(physicalDeviceObject);
  delete physicalDeviceObject->DeviceNode;
  physicalDeviceObject->DeviceNode = nullptr;
  delete state;
  // The device object can outlive IoDeleteDevice while references remain; with a null pointer here
  // StateOf reports no state instead of a freed one.
  static_cast<vsp::kernel::RootExtension*>(physicalDeviceObject->DeviceExtension)->state = nullptr;
  IoDeleteDevice(physicalDeviceObject);
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT IoGetRootBusDriver() {
  return vsp::kernel::rootDriver;
}

// The first callback fills the next stack location and the second reads the result from the
// request. Only the Parameters part of `parameters` is copied; its function codes are ignored.
NTSTATUS IoSendPnpRequest(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                          const IO_STACK_LOCATION* parameters, ULONG_PTR* information) {
  return vsp::kernel::SendStackRequest(
      physicalDeviceObject, IRP_MJ_PNP, minorFunction,
      [&](PIO_STACK_LOCATION next) {
        if (parameters != nullptr) next->Parameters = parameters->Parameters;
      },
      [&](PIRP irp) {
        if (information != nullptr) *information = irp->IoStatus.Information;
      });
}

// Prepares the structure before sending, because RootPnp fills it in place and keeps the Size and
// Version it finds. `capabilities` must not be null.
NTSTATUS IoQueryDeviceCapabilities(PDEVICE_OBJECT physicalDeviceObject,
                                   DEVICE_CAPABILITIES* capabilities) {
  RtlZeroMemory(capabilities, sizeof(*capabilities));
  capabilities->Size = sizeof(DEVICE_CAPABILITIES);
  capabilities->Version = 1;
  capabilities->Address = 0xFFFFFFFF;
  capabilities->UINumber = 0xFFFFFFFF;
  IO_STACK_LOCATION parameters{};
  parameters.Parameters.DeviceCapabilities.Capabilities = capabilities;
  return IoSendPnpRequest(physicalDeviceObject, IRP_MN_QUERY_CAPABILITIES, &parameters);
}

void IoRootDeviceSetPnpResult(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                              NTSTATUS status) {
  vsp::kernel::RootDeviceState* state = StateOf(physicalDeviceObject);
  if (state == nullptr) return;
  std::lock_guard lock(state->mutex);
  // STATUS_SUCCESS removes the override and is not stored. A minor that does not succeed by
  // default therefore goes back to keeping its incoming status.
  if (status == STATUS_SUCCESS) {
    state->pnpResults.erase(minorFunction);
  } else {
    state->pnpResults[minorFunction] = status;
  }
}

// Replaces the whole set for later queries and later wait-wake requests; one already pending is
// left alone.
void IoRootDeviceSetCapabilities(PDEVICE_OBJECT physicalDeviceObject,
                                 const DEVICE_CAPABILITIES& capabilities) {
  vsp::kernel::RootDeviceState* state = StateOf(physicalDeviceObject);
  if (state == nullptr) return;
  std::lock_guard lock(state->mutex);
  state->capabilities = capabilities;
}

// Returns true only if this call completed the waiting request.
bool IoRootDeviceSignalWake(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS status) {
  vsp::kernel::RootDeviceState* state = StateOf(physicalDeviceObject);
  if (state == nullptr) return false;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = state->waitWake;
  // Taking the cancel routine away decides who completes the request. A null result means that
  // cancellation has claimed it, and completing it here as well would complete it twice.
  if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
    // None waits, or its cancel routine is about to run.
    IoReleaseCancelSpinLock(irql);
    return false;
  }
  state->waitWake = nullptr;
  IoReleaseCancelSpinLock(irql);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}

// Returns a copy made under the lock, so the caller can read it while requests keep arriving.
std::vector<UCHAR> IoRootDevicePnpHistory(PDEVICE_OBJECT physicalDeviceObject) {
  vsp::kernel::RootDeviceState* state = StateOf(physicalDeviceObject);
  if (state == nullptr) return {};
  std::lock_guard lock(state->mutex);
  return state->history;
}
