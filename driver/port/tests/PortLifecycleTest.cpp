/*
 * Takes a port device through add, start and removal and checks what each step leaves behind:
 * device and link names, the SERIALCOMM value, the interface, worker threads, pool blocks and
 * event-log entries. SetUp loads the driver, AddPort writes the registry values and attaches a
 * port, and the inherited Start and Remove send the PnP requests. PortBlocks counts from the level
 * taken at load, so 0 means the port's own allocations are gone. Failures are injected by
 * counters, so what runs between arming one and the step under test matters.
 */
#include <gmock/gmock.h>

#include "driver/port/MessageTable.h"
#include "driver/port/Wmi.h"
#include "driver/port/tests/PortFixture.h"

namespace vsplink::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The system's COM port interface class, GUID_DEVINTERFACE_COMPORT. It must equal the class the
// driver registers: with another value the lookup after a removal would be empty whatever the
// driver did.
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Must follow the number of threads a start creates; it is also the bound of the loop that fails
// each thread creation in turn.
constexpr ULONG kWorkersPerPort = 5;

class PortLifecycleTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    // A fatal failure here skips the test body, while TearDown still runs and unloads only a
    // driver whose load succeeded.
    ASSERT_EQ(Load(), STATUS_SUCCESS);
  }

  // A port device with COM number `comNumber`, added to the driver.
  PDEVICE_OBJECT AddPort(int index, ULONG comNumber) {
    // The values must be in the hive before AddDevice reads them. `index` selects the instance
    // key, so two devices in one test need different ones.
    WriteRequiredValues(index, comNumber);
    PDEVICE_OBJECT pdo = CreatePdo(index);
    EXPECT_EQ(AddDevice(driver_, pdo), STATUS_SUCCESS);
    return pdo;
  }

  // Returns false and leaves `portName` alone when the value is absent. A value of the wrong type
  // fails the test but is still returned.
  bool SerialCommValue(std::string_view deviceName, std::string* portName) {
    vsp::registry::Value value;
    if (!GetHiveValue(kSerialComm, deviceName, &value)) return false;
    EXPECT_EQ(value.type, vsp::registry::ValueType::Sz);
    *portName = vsp::registry::SzText(value.data);
    return true;
  }
};

TEST_F(PortLifecycleTest, StartedPortHasItsNames) {
  PDEVICE_OBJECT pdo = AddPort(0, 12);
  PortExtension* port = PortOn(pdo);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(IoGetDeviceName(port->DeviceObject), u"\\Device\\VSPlink12");
  EXPECT_EQ(Text(port->DeviceName), u"\\Device\\VSPlink12");
  EXPECT_EQ(port->LowerDeviceObject, pdo);
  EXPECT_EQ(port->PhysicalDeviceObject, pdo);
  EXPECT_EQ(port->COMNO, 12u);
  // DO_DEVICE_INITIALIZING is in the mask but not in the expected value, so this also checks that
  // AddDevice cleared it.
  EXPECT_EQ(
      port->DeviceObject->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
      DO_BUFFERED_IO | DO_POWER_PAGABLE);

  ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
  std::u16string target;
  ASSERT_TRUE(IoQuerySymbolicLink(u"\\DosDevices\\COM12", &target));
  EXPECT_EQ(target, u"\\Device\\VSPlink12");
  std::string portName;
  ASSERT_TRUE(SerialCommValue("\\Device\\VSPlink12", &portName));
  EXPECT_EQ(portName, "COM12");
  EXPECT_EQ(IoGetEnabledDeviceInterfaces(kComPortInterface).size(), 1u);
  EXPECT_EQ(Text(port->PortNameString), u"COM12");
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
  // SystemThreads polls for up to 5 seconds (500 looks, 10 ms apart) and returns the last count,
  // hence the expected number both as argument and as comparison.
  EXPECT_EQ(SystemThreads(kWorkersPerPort), kWorkersPerPort);
  EXPECT_EQ(port->PnpState, PNP_STATE_STARTED);
  EXPECT_EQ(port->DeviceFlags & DEVICE_FLAG_STARTED, DEVICE_FLAG_STARTED);
  EXPECT_EQ(port->WmiCommData.BaudRate, 1200u);
  EXPECT_EQ(port->WmiCommData.BitsPerByte, 8u);
  EXPECT_TRUE(port->WmiCommData.SettableStopBits);
  EXPECT_THAT(LoggedCodes(), IsEmpty());
}

TEST_F(PortLifecycleTest, SecondStartCreatesNothingTwice) {
  PDEVICE_OBJECT pdo = AddPort(0, 3);
  ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
  // Taken after the first start, so a buffer allocated again by the second one would show as a
  // higher count.
  const ULONG poolBlocks = PortBlocks();
  ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
  EXPECT_EQ(SystemThreads(kWorkersPerPort), kWorkersPerPort);
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
  EXPECT_EQ(IoEnumerateSymbolicLinks().size(), 1u);
  EXPECT_EQ(PortBlocks(), poolBlocks);
  EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
}

TEST_F(PortLifecycleTest, RemovalTakesEverythingBack) {
  PDEVICE_OBJECT pdo = AddPort(0, 12);
  // The second port shows that a removal takes back only its own things: 10 threads drop to 5 and
  // COM13 keeps its SERIALCOMM value.
  PDEVICE_OBJECT other = AddPort(1, 13);
  ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
  ASSERT_EQ(Start(other), STATUS_SUCCESS);
  EXPECT_EQ(SystemThreads(2 * kWorkersPerPort), 2 * kWorkersPerPort);

  ASSERT_EQ(Remove(pdo), STATUS_SUCCESS);
  EXPECT_EQ(PortOn(pdo), nullptr);
  EXPECT_EQ(IoGetDeviceByName(u"\\Device\\VSPlink12"), nullptr);
  std::u16string target;
  EXPECT_FALSE(IoQuerySymbolicLink(u"\\DosDevices\\COM12", &target));
  std::string portName;
  EXPECT_FALSE(SerialCommValue("\\Device\\VSPlink12", &portName));
  EXPECT_TRUE(SerialCommValue("\\Device\\VSPlink13", &portName));
  EXPECT_EQ(SystemThreads(kWorkersPerPort), kWorkersPerPort);

  ASSERT_EQ(Remove(other), STATUS_SUCCESS);
  EXPECT_TRUE(IoGetEnabledDeviceInterfaces(kComPortInterface).empty());
  EXPECT_EQ(SystemThreads(0u), 0u);
  EXPECT_EQ(PortBlocks(), 0u);
  EXPECT_THAT(LoggedCodes(), IsEmpty());
}

TEST_F(PortLifecycleTest, NeverStartedPortIsStillDeleted) {
  PDEVICE_OBJECT pdo = AddPort(0, 9);
  ASSERT_EQ(Remove(pdo), STATUS_SUCCESS);
  EXPECT_EQ(PortOn(pdo), nullptr);
  EXPECT_EQ(IoGetDeviceByName(u"\\Device\\VSPlink9"), nullptr);
  EXPECT_EQ(PortBlocks(), 0u);
}

TEST_F(PortLifecycleTest, FailedLowerStartLeavesThePortUnstarted) {
  PDEVICE_OBJECT pdo = AddPort(0, 4);
  // The bus fails the start, and the port must hand up that same status without creating workers
  // or links.
  IoRootDeviceSetPnpResult(pdo, IRP_MN_START_DEVICE, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Start(pdo), STATUS_DEVICE_NOT_CONNECTED);
  PortExtension* port = PortOn(pdo);
  EXPECT_EQ(port->PnpState, PNP_STATE_ADDED);
  EXPECT_EQ(SystemThreads(0u), 0u);
  EXPECT_TRUE(IoEnumerateSymbolicLinks().empty());
  EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
}

TEST_F(PortLifecycleTest, PortWithoutValidConfigurationIsNotCreated) {
  WriteRequiredValues(0, 257);
  PDEVICE_OBJECT pdo = CreatePdo(0);
  IoClearErrorLogRecords();
  EXPECT_EQ(AddDevice(driver_, pdo), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(PortOn(pdo), nullptr);
  EXPECT_THAT(LoggedCodes(), ElementsAre(static_cast<ULONG>(VSP_EVENT_REGISTRY_ERROR)));

  // Instance 1 has no values at all, unlike instance 0, whose only bad value is its COM number.
  PDEVICE_OBJECT empty = CreatePdo(1);
  EXPECT_EQ(AddDevice(driver_, empty), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AddDevice(driver_, nullptr), STATUS_NO_MORE_ENTRIES);
}

TEST_F(PortLifecycleTest, TakenLinkNameIsLoggedAndTheStartStillSucceeds) {
  Ustr link(u"\\DosDevices\\COM6");
  Ustr device(u"\\Device\\Elsewhere");
  // Occupies the name before the port starts, so the driver's own attempt to create the link
  // collides.
  ASSERT_EQ(IoCreateSymbolicLink(link.get(), device.get()), STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = AddPort(0, 6);
  IoClearErrorLogRecords();
  ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
  const std::vector<ErrorLogRecord> records = IoGetErrorLogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(static_cast<ULONG>(records[0].errorCode),
            static_cast<ULONG>(VSP_EVENT_SYMBOLIC_LINK_FAILED));
  EXPECT_THAT(records[0].strings, ElementsAre(u"\\Device\\VSPlink6"));
  std::string portName;
  EXPECT_FALSE(SerialCommValue("\\Device\\VSPlink6", &portName));
  EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
  // The link belongs to the test, so the port's removal is not what deletes it.
  IoDeleteSymbolicLink(link.get());
}

TEST_F(PortLifecycleTest, FailedWorkerThreadFailsTheStartAndStopsTheOthers) {
  for (ULONG failing = 1; failing <= kWorkersPerPort; ++failing) {
    SCOPED_TRACE(failing);
    PDEVICE_OBJECT pdo = AddPort(static_cast<int>(failing), failing);
    // With `failing` at 3, two workers already run when the third creation fails; the start must
    // end both before the thread count can return to 0.
    PsFailNthThreadCreation(failing);
    EXPECT_EQ(Start(pdo), STATUS_INSUFFICIENT_RESOURCES);
    // Resets the injection so that a count left over cannot hit the next round.
    PsFailNthThreadCreation(0);
    EXPECT_EQ(SystemThreads(0u), 0u);
    EXPECT_TRUE(IoEnumerateSymbolicLinks().empty());
    EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
  }
}

// Every allocation the driver makes on the way from AddDevice through start to removal is made
// to fail in turn. Each failure ends the way the driver promises for it, and nothing leaks.
TEST_F(PortLifecycleTest, EachFailedAllocationEndsCleanly) {
  // A run without failures measures how many allocations the whole path makes; that number sets
  // how many rounds follow.
  const ULONG before = PoolAllocationsMade(kPoolTag);
  PDEVICE_OBJECT reference = AddPort(0, 8);
  ASSERT_EQ(Start(reference), STATUS_SUCCESS);
  ASSERT_EQ(Remove(reference), STATUS_SUCCESS);
  const ULONG allocations = PoolAllocationsMade(kPoolTag) - before;
  ASSERT_GT(allocations, 4u);

  for (ULONG n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    // Instances start at 1 because the reference port used 0. COM number 8 can be reused since
    // each round leaves no port behind.
    WriteRequiredValues(static_cast<int>(n), 8);
    PDEVICE_OBJECT pdo = CreatePdo(static_cast<int>(n));
    IoClearErrorLogRecords();
    const ULONG injected = PoolInjectedFailures();
    // Armed after the device exists, so the count starts with AddDevice, as in the reference run,
    // and covers only blocks with the driver's tag.
    PoolFailNthAllocation(n, kPoolTag);
    const NTSTATUS added = AddDevice(driver_, pdo);
    if (NT_SUCCESS(added)) {
      const NTSTATUS started = Start(pdo);
      // Once AddDevice has succeeded, a failed allocation costs the port some feature but never
      // the start.
      EXPECT_EQ(started, STATUS_SUCCESS);
      EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
    } else {
      // AddDevice's own buffers: the configuration record, the device name, the port's name
      // copy, or the scratch buffer of a required value's read.
      EXPECT_THAT(added, ::testing::AnyOf(STATUS_INSUFFICIENT_RESOURCES, STATUS_UNSUCCESSFUL));
      EXPECT_EQ(PortOn(pdo), nullptr);
    }
    // Proves that the nth allocation was really reached; without this a round could pass having
    // failed nothing.
    EXPECT_EQ(PoolInjectedFailures() - injected, 1u);
    if (added == STATUS_INSUFFICIENT_RESOURCES) {
      EXPECT_THAT(LoggedCodes(), ElementsAre(static_cast<ULONG>(VSP_EVENT_INSUFFICIENT_RESOURCES)));
    }
    EXPECT_EQ(PortBlocks(), 0u);
    EXPECT_EQ(SystemThreads(0u), 0u);
    EXPECT_TRUE(IoEnumerateSymbolicLinks().empty());
  }
}

TEST_F(PortLifecycleTest, NamingFailuresAreLoggedAndUndone) {
  // The three allocations of naming: the port name copy, the link buffer (both log 0xC0070006
  // and leave the port unnamed) and the interface name.
  PDEVICE_OBJECT pdo = AddPort(0, 10);
  const ULONG before = PoolAllocationsMade(kPoolTag);
  // Armed after AddPort, so the first allocation of the start itself fails: the port name copy.
  PoolFailNthAllocation(1, kPoolTag);
  IoClearErrorLogRecords();
  ASSERT_EQ(Start(pdo), STATUS_SUCCESS);
  // A rise of 1 over the whole start shows that naming gave up and did not go through its
  // remaining allocations.
  EXPECT_EQ(PoolAllocationsMade(kPoolTag) - before, 1u);
  EXPECT_THAT(LoggedCodes(), Contains(static_cast<ULONG>(VSP_EVENT_INSUFFICIENT_RESOURCES)));
  EXPECT_TRUE(IoEnumerateSymbolicLinks().empty());
  // An unnamed port still counts as started and has all its workers.
  EXPECT_EQ(SystemThreads(kWorkersPerPort), kWorkersPerPort);
  EXPECT_EQ(Remove(pdo), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vsplink::testing
