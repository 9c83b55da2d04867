// The root bus under a function driver: Plug and Play requests passed down, capabilities, power
// requests, wait-wake, and the WMI library.
#include <atomic>
#include <cstring>

#include "driver/platform/tests/TestDriver.h"

namespace vsp::kernel::testing {
namespace {

using RootBusTest = KernelTest;

// The instance ID is the part of the path after Enum\. That prefix is matched without regard to
// case, but the rest keeps the caller's spelling, so row two yields ROOT\PORTS\0001. A path that
// ends at Enum\, or lies outside it, is refused.
TEST_F(RootBusTest, RootDevicesKeepTheirInstanceKey) {
  struct Case {
    std::string path;
    NTSTATUS status;
    std::string instanceId;
  };
  const Case cases[] = {
      {"SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000", STATUS_SUCCESS, "Root\\PORTS\\0000"},
      {"system\\currentcontrolset\\enum\\ROOT\\PORTS\\0001", STATUS_SUCCESS, "ROOT\\PORTS\\0001"},
      {"SYSTEM\\CurrentControlSet\\Enum\\", STATUS_OBJECT_NAME_INVALID, ""},
      {"SYSTEM\\CurrentControlSet\\Services\\vsplink", STATUS_OBJECT_NAME_INVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(IoCreateRootDevice(c.path, &pdo), c.status);
    // A refused path has no device to inspect or delete, so the checks below must not dereference
    // pdo.
    if (!NT_SUCCESS(c.status)) continue;
    ASSERT_NE(pdo->DeviceNode, nullptr);
    EXPECT_EQ(pdo->DeviceNode->InstanceKeyPath, c.path);
    EXPECT_EQ(pdo->DeviceNode->InstanceId, c.instanceId);
    EXPECT_EQ(pdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(pdo->DriverObject, IoGetRootBusDriver());
    EXPECT_FALSE(IoGetDeviceName(pdo).empty());
    EXPECT_EQ(IoDeleteRootDevice(pdo), STATUS_SUCCESS);
  }
  // Read after the loop, so it covers the refused rows too: a failed create must leave no device
  // allocation behind.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_DEVICE), 0u);
}

// Requests the function driver passes down are finished by the root bus: the stop and remove
// family and START succeed, anything else keeps the status it came with.
TEST_F(RootBusTest, PassedDownRequestsAreCompletedByTheBus) {
  struct Case {
    UCHAR minor;
    NTSTATUS status;
  };
  const Case cases[] = {
      {IRP_MN_START_DEVICE, STATUS_SUCCESS},
      {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
      {IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
      {IRP_MN_STOP_DEVICE, STATUS_SUCCESS},
      {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
      {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},
      {IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS},
      {IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED},
      {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED},
  };
  // The last two rows expect STATUS_NOT_SUPPORTED because that is the status the request starts
  // with and neither the driver nor the bus replaces it.
  TestDriver driver;  // passes Plug and Play requests down untouched
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.minor));
    EXPECT_EQ(IoSendPnpRequest(driver.pdo(), c.minor), c.status);
  }
  std::vector<UCHAR> history = IoRootDevicePnpHistory(driver.pdo());
  // An exact size match means the history holds these requests and nothing sent by the TestDriver
  // setup. It also has to be an ASSERT, because the loop below indexes cases by history position.
  ASSERT_EQ(history.size(), std::size(cases));
  for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i], cases[i].minor);
}

// The forced status is stored per device and minor code and comes back through the driver
// unchanged. The second half shows that a failed start does not stop a later one from succeeding.
TEST_F(RootBusTest, BusResultCanBeSetForATest) {
  TestDriver driver;
  IoRootDeviceSetPnpResult(driver.pdo(), IRP_MN_START_DEVICE, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(IoSendPnpRequest(driver.pdo(), IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
  IoRootDeviceSetPnpResult(driver.pdo(), IRP_MN_START_DEVICE, STATUS_SUCCESS);
  EXPECT_EQ(IoSendPnpRequest(driver.pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
}

TEST_F(RootBusTest, CapabilitiesMapWorkingToD0AndSleepToD3) {
  TestDriver driver;
  DEVICE_CAPABILITIES capabilities;
  ASSERT_EQ(IoQueryDeviceCapabilities(driver.pdo(), &capabilities), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.Size, sizeof(DEVICE_CAPABILITIES));
  EXPECT_EQ(capabilities.Version, 1);
  // Indexed by SYSTEM_POWER_STATE: 0 is unspecified, 1 is working, 2 to 4 are S1 to S3, 5 is
  // hibernate and 6 is shutdown.
  const DEVICE_POWER_STATE expected[] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3,
                                         PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3,
                                         PowerDeviceD3};
  for (int s = 0; s < 7; ++s) EXPECT_EQ(capabilities.DeviceState[s], expected[s]) << s;
  // Unspecified in both wake fields means the device cannot wake the system. The wait-wake test
  // below relies on this default for its refused request.
  EXPECT_EQ(capabilities.SystemWake, PowerSystemUnspecified);
  EXPECT_EQ(capabilities.DeviceWake, PowerDeviceUnspecified);
}

// Context block for PowerDone. The event has to be initialized before the request is sent, and the
// block lives on the test's stack, so the test must wait for done before leaving scope. Status
// starts at 0, which equals STATUS_SUCCESS, so it proves nothing until done is signalled.
struct PowerResult {
  KEVENT done;
  std::atomic<int> calls{0};
  UCHAR minor = 0xFF;
  POWER_STATE state{};
  NTSTATUS status = 0;
  PDEVICE_OBJECT device = nullptr;
};

void PowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
               PIO_STATUS_BLOCK ioStatus) {
  auto* result = static_cast<PowerResult*>(context);
  result->device = device;
  result->minor = minor;
  result->state = state;
  result->status = ioStatus->Status;
  ++result->calls;
  // Signalled last, because the waiter reads the fields as soon as it wakes and may then destroy
  // the block. Nothing may touch result after this call.
  KeSetEvent(&result->done, IO_NO_INCREMENT, FALSE);
}

// The request is addressed to the PDO, yet the handler registered on the function driver sees it
// first, since delivery starts at the top of the stack.
TEST_F(RootBusTest, PowerRequestGoesToTheTopOfTheStackAndReportsBack) {
  TestDriver driver;
  std::atomic<int> seenByDriver{0};
  driver.On(IRP_MJ_POWER, [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(stack->MinorFunction, IRP_MN_SET_POWER);
    EXPECT_EQ(stack->Parameters.Power.Type, DevicePowerState);
    EXPECT_EQ(stack->Parameters.Power.State.DeviceState, PowerDeviceD0);
    ++seenByDriver;
    // Called while the IRP still points at this driver's stack location, so it must stay ahead of
    // the skip. After PoCallDriver the IRP is no longer the handler's to touch.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(driver.lower(), irp);
  });
  PowerResult result;
  KeInitializeEvent(&result.done, NotificationEvent, FALSE);
  POWER_STATE d0;
  d0.DeviceState = PowerDeviceD0;
  EXPECT_EQ(PoRequestPowerIrp(driver.pdo(), IRP_MN_SET_POWER, d0, PowerDone, &result, nullptr),
            STATUS_PENDING);
  // STATUS_PENDING only says the request was accepted; the outcome arrives through PowerDone, so
  // no result field may be read before this wait ends.
  KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(seenByDriver.load(), 1);
  EXPECT_EQ(result.calls.load(), 1);
  EXPECT_EQ(result.device, driver.pdo());
  EXPECT_EQ(result.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(result.state.DeviceState, PowerDeviceD0);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  // The test never frees the IRP, so a zero count shows that the power request cleans up after
  // itself.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 0u);
  // Bad arguments are refused in the return value: 0x10 is not an accepted power minor, and the
  // target must be the PDO, not the FDO stacked on it.
  EXPECT_EQ(PoRequestPowerIrp(driver.pdo(), 0x10, d0, PowerDone, &result, nullptr),
            STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(PoRequestPowerIrp(driver.fdo(), IRP_MN_SET_POWER, d0, PowerDone, &result, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(RootBusTest, PowerStatesAreRecorded) {
  TestDriver driver;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // PoSetPowerState returns the state it replaces, so the first call reveals the initial D0. The
  // system state is recorded separately: setting D3 here does not disturb the PowerSystemWorking
  // returned below.
  EXPECT_EQ(PoSetPowerState(driver.fdo(), DevicePowerState, d3).DeviceState, PowerDeviceD0);
  EXPECT_EQ(PoGetRecordedPowerState(driver.fdo(), DevicePowerState).DeviceState, PowerDeviceD3);
  // POWER_STATE is a union, so the type argument decides how the value is read. PowerDeviceD3 and
  // PowerSystemSleeping3 are both 4, for example, and cannot be told apart by value.
  POWER_STATE s4;
  s4.SystemState = PowerSystemHibernate;
  EXPECT_EQ(PoSetPowerState(driver.fdo(), SystemPowerState, s4).SystemState, PowerSystemWorking);
  EXPECT_EQ(PoSendPowerRequestAndWait(driver.pdo(), IRP_MN_SET_POWER, SystemPowerState, s4,
                                      PowerActionHibernate),
            STATUS_SUCCESS);
  // A lower bound, so extra calls from other power traffic do not break the test.
  EXPECT_GE(PoStartNextPowerIrpCount(), 1u);
}

// A wait-wake request waits at the bus (when the device can wake) until a wake or a cancel.
TEST_F(RootBusTest, WaitWakePendsUntilSignalledOrCancelled) {
  TestDriver driver;
  POWER_STATE s3;
  s3.SystemState = PowerSystemSleeping3;
  PowerResult refused;
  KeInitializeEvent(&refused.done, NotificationEvent, FALSE);
  PoRequestPowerIrp(driver.pdo(), IRP_MN_WAIT_WAKE, s3, PowerDone, &refused, nullptr);
  KeWaitForSingleObject(&refused.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(refused.status, STATUS_NOT_SUPPORTED);  // the default device cannot wake

  // Read, modify and write back, so that only the two wake fields change and the system-to-device
  // state map stays as the bus reported it.
  DEVICE_CAPABILITIES capabilities;
  IoQueryDeviceCapabilities(driver.pdo(), &capabilities);
  capabilities.SystemWake = PowerSystemSleeping3;
  capabilities.DeviceWake = PowerDeviceD3;
  IoRootDeviceSetCapabilities(driver.pdo(), capabilities);
  // The second pass also shows that a new wait-wake can be queued once the previous one has
  // finished.
  for (NTSTATUS outcome : {STATUS_SUCCESS, STATUS_CANCELLED}) {
    SCOPED_TRACE(NtStatusName(outcome));
    // A fresh block for each pass: a notification event stays signalled, so a reused one would end
    // the short wait below at once.
    PowerResult result;
    KeInitializeEvent(&result.done, NotificationEvent, FALSE);
    PIRP irp = nullptr;
    EXPECT_EQ(PoRequestPowerIrp(driver.pdo(), IRP_MN_WAIT_WAKE, s3, PowerDone, &result, &irp),
              STATUS_PENDING);
    LARGE_INTEGER shortWait;
    // Negative means relative, in units of 100 ns: -500,000 is 50 ms. The timeout shows the
    // request is still held, which also means irp is still valid for IoCancelIrp.
    shortWait.QuadPart = -50 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, &shortWait),
              STATUS_TIMEOUT);
    if (outcome == STATUS_SUCCESS) {
      EXPECT_TRUE(IoRootDeviceSignalWake(driver.pdo(), STATUS_SUCCESS));
    } else {
      EXPECT_TRUE(IoCancelIrp(irp));
    }
    KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(result.status, outcome);
    // With the wait-wake completed or cancelled the bus holds nothing to signal, so both endings
    // must have detached the IRP from it.
    EXPECT_FALSE(IoRootDeviceSignalWake(driver.pdo(), STATUS_SUCCESS));
  }
  EXPECT_EQ(PoolOutstanding(POOL_TAG_IRP), 0u);
}

// The WMI library: a driver context with two blocks, one readable, none writable.
const GUID kBlock0 = {0xA0EC11A8, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
const GUID kBlock1 = {0xEDB16A62, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
const GUID kUnknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
// The position in this table is the index passed to the callbacks, so kBlock0 arrives as 0 and
// kBlock1 as 1. GuidCount in the test must match the number of rows.
WMIGUIDREGINFO guids[] = {{&kBlock0, 1, 0}, {&kBlock1, 1, 0}};

// Every path completes the IRP through WmiCompleteRequest, so it must not be used afterwards. The
// fill byte, 0x40 plus the index, lets the test tell which block answered.
NTSTATUS QueryBlock(PDEVICE_OBJECT device, PIRP irp, ULONG index, ULONG, ULONG, PULONG,
                    ULONG available, PUCHAR buffer) {
  const ULONG size = index == 0 ? 6 : 64;
  // The needed size is reported even on failure: a 10-byte buffer for block 1 gives
  // STATUS_BUFFER_TOO_SMALL with information 64.
  if (available < size) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, size, 0);
  std::memset(buffer, 0x40 + static_cast<int>(index), size);
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, size, 0);
}

NTSTATUS SetBlock(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG, PUCHAR) {
  return WmiCompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0, 0);
}

TEST_F(RootBusTest, WmiLibraryDispatchesToTheBlockCallbacks) {
  TestDriver driver;
  // Zero-initialized, so callbacks not assigned below stay null. The single-item and enable-events
  // rows depend on that: the first is refused by the library, the second succeeds.
  static WMILIB_CONTEXT context{};
  context.GuidCount = 2;
  context.GuidList = guids;
  context.QueryWmiDataBlock = QueryBlock;
  context.SetWmiDataBlock = SetBlock;
  driver.On(IRP_MJ_SYSTEM_CONTROL, [&](PDEVICE_OBJECT device, PIRP irp) {
    SYSCTL_IRP_DISPOSITION disposition;
    NTSTATUS status = WmiSystemControl(&context, device, irp, &disposition);
    // With these two dispositions the library has not completed the IRP, so the driver must pass
    // it down or the sender would wait forever.
    if (disposition == IrpForward || disposition == IrpNotWmi) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(driver.lower(), irp);
    }
    return status;
  });
  struct Case {
    UCHAR minor;
    const GUID* guid;
    ULONG bufferSize;
    NTSTATUS status;
    ULONG_PTR information;
  };
  const Case cases[] = {
      {IRP_MN_QUERY_SINGLE_INSTANCE, &kBlock0, 16, STATUS_SUCCESS, 6},
      {IRP_MN_QUERY_ALL_DATA, &kBlock1, 64, STATUS_SUCCESS, 64},
      {IRP_MN_QUERY_ALL_DATA, &kBlock1, 10, STATUS_BUFFER_TOO_SMALL, 64},
      {IRP_MN_QUERY_ALL_DATA, &kUnknown, 64, STATUS_WMI_GUID_NOT_FOUND, 0},
      {IRP_MN_CHANGE_SINGLE_INSTANCE, &kBlock0, 6, STATUS_INVALID_DEVICE_REQUEST, 0},
      {IRP_MN_CHANGE_SINGLE_ITEM, &kBlock0, 8, STATUS_INVALID_DEVICE_REQUEST, 0},  // no callback
      {IRP_MN_ENABLE_EVENTS, &kBlock0, 0, STATUS_SUCCESS, 0},
      {0x20, &kBlock0, 0, STATUS_NOT_SUPPORTED, 0},  // not WMI: passed down, status unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.minor));
    UCHAR buffer[64] = {};
    // No row expects 99, so a request that leaves the count unwritten fails the comparison.
    ULONG_PTR information = 99;
    EXPECT_EQ(
        WmiSendRequestAndWait(driver.fdo(), c.minor, *c.guid, buffer, c.bufferSize, &information),
        c.status);
    EXPECT_EQ(information, c.information);
    // Only a successful query fills the buffer; enabling events succeeds with no data and is
    // skipped.
    if (c.status == STATUS_SUCCESS && c.information != 0) {
      EXPECT_EQ(buffer[0], c.guid == &kBlock0 ? 0x40 : 0x41);
    }
  }
}

}  // namespace
}  // namespace vsp::kernel::testing
