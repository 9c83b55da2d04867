// Device objects and stacks, names, symbolic links, device interfaces, configuration counts and
// WMI registration.
#include <vector>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

// The interface names expected below end in this GUID as lower-case text: 0x86E0D1E0 becomes
// 86e0d1e0, and the last eight bytes become 9ce4-08003e301f73.
const GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Gives each test a driver object to create devices on. A test that builds a stack must detach its
// devices before it ends, because TearDown deletes those left on the driver and deleting an
// attached device aborts.
class DeviceNamesTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    driver_ = IoCreateDriverObject(u"\\Driver\\vsplink", u"vsplink");
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    while (driver_->DeviceObject != nullptr) IoDeleteDevice(driver_->DeviceObject);
    // The driver object goes after its devices, whose list starts in it, and before the kernel
    // stops.
    IoDeleteDriverObject(driver_);
    KernelTest::TearDown();
  }
  // Creates an exclusive serial port device. An empty name is passed as a null pointer and gives
  // an unnamed device. On failure the result is null, and `status`, when given, receives the code
  // in either case.
  PDEVICE_OBJECT Create(std::u16string_view name, ULONG extension = 0, NTSTATUS* status = nullptr) {
    Ustr text(name);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS result = IoCreateDevice(driver_, extension, name.empty() ? nullptr : text.get(),
                                     FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device);
    if (status != nullptr) *status = result;
    return NT_SUCCESS(result) ? device : nullptr;
  }
  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(DeviceNamesTest, CreateDeviceGivesAZeroedExtensionAndTheInitialFlags) {
  PDEVICE_OBJECT device = Create(u"\\Device\\VSPlink12", 4000);
  ASSERT_NE(device, nullptr);
  auto* extension = static_cast<UCHAR*>(device->DeviceExtension);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(extension[i], 0) << i;
  // The alignment lets a driver lay a structure with 16-byte aligned members directly over the
  // extension.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(extension) % 16, 0u);
  EXPECT_EQ(device->DriverObject, driver_);
  EXPECT_EQ(device->DeviceType, FILE_DEVICE_SERIAL_PORT);
  // DO_EXCLUSIVE comes from the TRUE that Create passes. DO_DEVICE_INITIALIZING is set by the
  // creation itself and is the driver's to clear.
  EXPECT_EQ(device->Flags, DO_DEVICE_INITIALIZING | DO_EXCLUSIVE);
  EXPECT_EQ(device->StackSize, 1);
  EXPECT_EQ(driver_->DeviceObject, device);
  EXPECT_EQ(IoGetDeviceName(device), u"\\Device\\VSPlink12");
  // The count is of blocks, not bytes: the device and its 4000-byte extension together show up as
  // one.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_DEVICE), 1u);
  IoDeleteDevice(device);
  EXPECT_EQ(driver_->DeviceObject, nullptr);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_DEVICE), 0u);
}

TEST_F(DeviceNamesTest, DeviceNamesAreUniqueAndWellFormed) {
  struct Case {
    std::u16string name;
    NTSTATUS status;
  };
  PDEVICE_OBJECT first = Create(u"\\Device\\VSPlink5");
  ASSERT_NE(first, nullptr);
  // The cases run in order against the device created above. The valid VSPlink6 comes last, so its
  // success also shows that the malformed variants before it reserved nothing.
  const Case cases[] = {
      {u"\\Device\\VSPlink5", STATUS_OBJECT_NAME_COLLISION},
      {u"\\device\\vsplink5", STATUS_OBJECT_NAME_COLLISION},  // names ignore case
      {u"Device\\VSPlink6", STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\VSPlink6\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\VSPlink6", STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vsp::registry::Utf16ToUtf8(c.name));
    NTSTATUS status;
    Create(c.name, 16, &status);
    EXPECT_EQ(status, c.status);
  }
  // The two are `first` and the VSPlink6 device from the last case.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_DEVICE), 2u);  // refused devices leave nothing behind
  // The name is free again once its device is gone.
  IoDeleteDevice(first);
  EXPECT_NE(Create(u"\\Device\\VSPlink5"), nullptr);
}

TEST_F(DeviceNamesTest, CreateDeviceFailsWhenThePoolDoes) {
  // Only the next allocation with this tag fails, so the second Create below succeeds without
  // switching anything off.
  PoolFailNthAllocation(1, POOL_TAG_DEVICE);
  NTSTATUS status;
  EXPECT_EQ(Create(u"\\Device\\VSPlink1", 100, &status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(Create(u"\\Device\\VSPlink1", 100), nullptr);  // the name was not taken
}

TEST_F(DeviceNamesTest, StacksReturnThePreviousTopAndGrowTheStackSize) {
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateRootDevice("SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000", &pdo),
            STATUS_SUCCESS);
  PDEVICE_OBJECT fdo = Create(u"\\Device\\VSPlink1");
  PDEVICE_OBJECT filter = Create(u"");
  // Set before attaching, because the attach copies the requirement from the lower device to the
  // upper one.
  pdo->AlignmentRequirement = 3;
  EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
  EXPECT_EQ(fdo->StackSize, 2);
  EXPECT_EQ(fdo->AlignmentRequirement, 3u);
  // The target is the bottom device, but the result is the one that was on top until now. That is
  // the device the filter must pass requests down to. Each attach sets the stack size to one more
  // than the device below: 2 for `fdo`, then 3 for `filter`.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo);  // attaches to the top
  EXPECT_EQ(filter->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(pdo), filter);
  EXPECT_EQ(IoGetLowerDevice(filter), fdo);
  // The physical device cannot go while something is attached to it. The refusal changes nothing,
  // and the same call succeeds at the end once the stack is taken apart.
  EXPECT_EQ(IoDeleteRootDevice(pdo), STATUS_DEVICE_BUSY);
  // IoDetachDevice is given the lower device and removes the one attached above it, so this frees
  // `filter`. The stack comes apart from the top, each device being detached before it is deleted.
  IoDetachDevice(fdo);
  IoDeleteDevice(filter);
  EXPECT_EQ(IoGetAttachedDevice(pdo), fdo);
  IoDetachDevice(pdo);
  EXPECT_EQ(IoGetLowerDevice(fdo), nullptr);
  IoDeleteDevice(fdo);
  EXPECT_EQ(IoDeleteRootDevice(pdo), STATUS_SUCCESS);
}

TEST_F(DeviceNamesTest, DeletingADeviceThatIsStillInAStackAborts) {
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateRootDevice("SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000", &pdo),
            STATUS_SUCCESS);
  PDEVICE_OBJECT fdo = Create(u"\\Device\\VSPlink1");
  IoAttachDeviceToDeviceStack(fdo, pdo);
  // Both ends of an attachment are protected, with different messages: the upper device is still
  // attached to something, and the lower one has something on top.
  EXPECT_DEATH(IoDeleteDevice(fdo), "still attached");
  EXPECT_DEATH(IoDeleteDevice(pdo), "attached on top");
  // The deaths happened in child processes, so the stack still stands here and must be undone
  // before TearDown deletes `fdo`.
  IoDetachDevice(pdo);
}

// A referenced device outlives IoDeleteDevice until the reference goes.
TEST_F(DeviceNamesTest, ReferencesKeepADeletedDeviceAlive) {
  PDEVICE_OBJECT device = Create(u"\\Device\\VSPlink7", 8);
  // The lookup ignores case and takes a reference, which ObDereferenceObject must give back.
  PDEVICE_OBJECT found = IoGetDeviceByName(u"\\DEVICE\\vsplink7");
  ASSERT_EQ(found, device);
  IoDeleteDevice(device);
  // Deletion removes the name at once, even though the reference keeps the memory. The pool count
  // stays at 1 until the dereference below, after which neither pointer may be used.
  EXPECT_EQ(IoGetDeviceByName(u"\\Device\\VSPlink7"), nullptr);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_DEVICE), 1u);
  ObDereferenceObject(found);
  EXPECT_EQ(PoolOutstanding(POOL_TAG_DEVICE), 0u);
}

TEST_F(DeviceNamesTest, SymbolicLinksShareOneDosNamespace) {
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\VSPlink12");
  std::vector<std::pair<bool, SymbolicLink>> events;
  IoSetSymbolicLinkObserver(
      [&](bool created, const SymbolicLink& link) { events.emplace_back(created, link); });
  struct Case {
    std::u16string link;
    NTSTATUS status;
  };
  // The first three prefixes name the same place, so COM12 can be created once under whichever of
  // them comes first. A name without a prefix is refused.
  const Case cases[] = {
      {u"\\DosDevices\\COM12", STATUS_SUCCESS},
      {u"\\DosDevices\\COM12", STATUS_OBJECT_NAME_COLLISION},
      {u"\\??\\com12", STATUS_OBJECT_NAME_COLLISION},
      {u"\\GLOBAL??\\COM12", STATUS_OBJECT_NAME_COLLISION},
      {u"\\DosDevices\\COM13", STATUS_SUCCESS},
      {u"COM14", STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vsp::registry::Utf16ToUtf8(c.link));
    Ustr link(c.link);
    EXPECT_EQ(IoCreateSymbolicLink(link.get(), &target), c.status);
  }
  std::u16string resolved;
  EXPECT_TRUE(IoQuerySymbolicLink(u"\\??\\COM12", &resolved));
  EXPECT_EQ(resolved, u"\\Device\\VSPlink12");
  EXPECT_EQ(IoEnumerateSymbolicLinks().size(), 2u);
  Ustr alias(u"\\??\\COM12");
  EXPECT_EQ(IoDeleteSymbolicLink(alias.get()), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(alias.get()), STATUS_OBJECT_NAME_NOT_FOUND);
  // A null result pointer just asks whether the link exists.
  EXPECT_FALSE(IoQuerySymbolicLink(u"\\DosDevices\\COM12", nullptr));
  // The three events are COM12 created, COM13 created and COM12 deleted. Refused creations and the
  // second, failing delete are not reported.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].first);
  EXPECT_EQ(events[0].second.link, u"\\DosDevices\\COM12");
  EXPECT_EQ(events[0].second.target, u"\\Device\\VSPlink12");
  EXPECT_FALSE(events[2].first);
  EXPECT_EQ(events[2].second.link, u"\\DosDevices\\COM12");  // as it was created
}

TEST_F(DeviceNamesTest, DeviceInterfacesOnPhysicalDevices) {
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateRootDevice("SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0003", &pdo),
            STATUS_SUCCESS);
  UNICODE_STRING name{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kComPortInterface, nullptr, &name), STATUS_SUCCESS);
  // The name is built from the device's path below Enum with the separators turned into '#', so
  // Root\PORTS\0003 gives ROOT#PORTS#0003, followed by the interface GUID.
  EXPECT_EQ(Text(name), u"\\??\\ROOT#PORTS#0003#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
  // Registering only makes the name known. The interface is listed once it has been enabled.
  EXPECT_TRUE(IoGetEnabledDeviceInterfaces(kComPortInterface).empty());
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
  // Repeating a state is reported and not counted, so the single disable below is enough to take
  // the interface off the list.
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(IoGetEnabledDeviceInterfaces(kComPortInterface),
            std::vector<std::u16string>{Text(name)});
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(IoGetEnabledDeviceInterfaces(kComPortInterface).empty());
  // The returned name is the caller's to free; registering again gives the same name.
  UNICODE_STRING again{};
  EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kComPortInterface, nullptr, &again), STATUS_SUCCESS);
  EXPECT_EQ(Text(again), Text(name));
  // Each registration returned its own buffer, though the text is equal, so both must be freed.
  EXPECT_EQ(PoolOutstanding(POOL_TAG_STRING), 2u);
  RtlFreeUnicodeString(&name);
  RtlFreeUnicodeString(&again);
  // Only physical device objects carry interfaces.
  PDEVICE_OBJECT fdo = Create(u"\\Device\\VSPlink3");
  EXPECT_EQ(IoRegisterDeviceInterface(fdo, &kComPortInterface, nullptr, &name),
            STATUS_INVALID_DEVICE_REQUEST);
  Ustr unknown(u"\\??\\ROOT#PORTS#9999#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
  EXPECT_EQ(IoSetDeviceInterfaceState(unknown.get(), TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  // Armed directly before the call, so that the allocation that fails is the registration's own.
  PoolFailNthAllocation(1);
  EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kComPortInterface, nullptr, &name),
            STATUS_INSUFFICIENT_RESOURCES);
  IoDeleteRootDevice(pdo);
}

TEST_F(DeviceNamesTest, SerialCountAndWmiRegistrationsStartEmpty) {
  PCONFIGURATION_INFORMATION configuration = IoGetConfigurationInformation();
  EXPECT_EQ(configuration->SerialCount, 0u);
  // The returned pointer leads to the kernel's one shared record, so the increment is visible to
  // the next caller.
  configuration->SerialCount++;
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
  PDEVICE_OBJECT device = Create(u"\\Device\\VSPlink1");
  EXPECT_FALSE(IoWmiIsRegistered(device));
  EXPECT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
  EXPECT_TRUE(IoWmiIsRegistered(device));
  EXPECT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER), STATUS_INVALID_PARAMETER);
  // The refused second registration did not add to the count.
  EXPECT_EQ(IoWmiRegisteredCount(), 1u);
  EXPECT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
  EXPECT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoWmiRegisteredCount(), 0u);
}

// Everything is fresh after a restart of the kernel.
TEST_F(DeviceNamesTest, RestartResetsNamespacesAndCounts) {
  // Leaves a count and a link behind on purpose, so that the checks after the restart have
  // something to find if either survived.
  IoGetConfigurationInformation()->SerialCount = 3;
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\COM1");
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\VSPlink1");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  while (driver_->DeviceObject != nullptr) IoDeleteDevice(driver_->DeviceObject);
  // The devices and the driver belong to the running kernel and are deleted before it stops.
  IoDeleteDriverObject(driver_);
  EXPECT_EQ(KernelStop(), 0u);
  // The restart uses the same hive, so only the kernel's own state starts afresh.
  ASSERT_EQ(KernelStart(&hive()), STATUS_SUCCESS);
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
  EXPECT_TRUE(IoEnumerateSymbolicLinks().empty());
  // TearDown uses `driver_` and stops the kernel once more, so the test must leave a started
  // kernel and a valid driver object.
  driver_ = IoCreateDriverObject(u"\\Driver\\vsplink", u"vsplink");
  ASSERT_NE(driver_, nullptr);
}

}  // namespace
}  // namespace vsp::kernel::testing
