// The root bus: physical device objects for the port devices installed in the hive, and the
// synchronous Plug and Play requests the Plug and Play manager (the host) and tests send.
//
// The root bus driver ("\Driver\PnpManager") sits at the bottom of every port's device stack.
// Plug and Play requests passed down to it are completed with the status already in the request,
// except START, STOP, REMOVE, SURPRISE_REMOVAL and the QUERY_/CANCEL_ stop and remove requests
// (success) and QUERY_CAPABILITIES (success, with the device's capabilities record). Power
// SET_POWER and QUERY_POWER succeed; WAIT_WAKE gets STATUS_NOT_SUPPORTED unless the device's
// capabilities allow waking, then it waits (cancellable) until a test signals a wake. System
// control requests that reach the bus keep their status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/io.h"

// The Plug and Play record of a physical device object.
struct DEVICE_NODE {
  std::string InstanceKeyPath;  // hive path "SYSTEM\CurrentControlSet\Enum\Root\PORTS\0000"
  std::string InstanceId;       // "ROOT\PORTS\0000" (the part after "Enum\")
};

// Creates the physical device object of a device whose instance key is `instanceKeyPath` (a
// hive path below "SYSTEM\CurrentControlSet\Enum\"); the key need not exist yet. The object is
// named "\Device\NNNNNNNN" (a running number) and ready for AddDevice.
// STATUS_OBJECT_NAME_INVALID when the path is not below the Enum key.
NTSTATUS IoCreateRootDevice(std::string_view instanceKeyPath, PDEVICE_OBJECT* physicalDeviceObject);
// Deletes a physical device object made by IoCreateRootDevice, with its interface
// registrations. STATUS_DEVICE_BUSY (nothing deleted) while a device is still attached to it.
NTSTATUS IoDeleteRootDevice(PDEVICE_OBJECT physicalDeviceObject);
// The root bus driver object (exists between KernelStart and KernelStop).
PDRIVER_OBJECT IoGetRootBusDriver();

// Builds a Plug and Play request for `minorFunction` (status STATUS_NOT_SUPPORTED, as the real
// system starts them), sends it to the top of `physicalDeviceObject`'s stack and waits for its
// completion. `parameters` (may be null) supplies the stack location's Parameters (e.g.
// QueryDeviceCapabilities.Capabilities). Returns the final status; `information` (may be null)
// receives IoStatus.Information.
NTSTATUS IoSendPnpRequest(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                          const IO_STACK_LOCATION* parameters = nullptr,
                          ULONG_PTR* information = nullptr);
// Sends IRP_MN_QUERY_CAPABILITIES with a fresh record (Size, Version 1, Address and UINumber
// 0xFFFFFFFF) and returns the status; the record is filled on the way.
NTSTATUS IoQueryDeviceCapabilities(PDEVICE_OBJECT physicalDeviceObject,
                                   DEVICE_CAPABILITIES* capabilities);

// ---------------------------------------------------------------------------------------------
// Behaviour of one root device, for tests.

// The status the root bus gives `minorFunction` from now on (STATUS_NOT_SUPPORTED is allowed);
// STATUS_SUCCESS restores the default.
void IoRootDeviceSetPnpResult(PDEVICE_OBJECT physicalDeviceObject, UCHAR minorFunction,
                              NTSTATUS status);
// Replaces the capabilities record QUERY_CAPABILITIES reports. The default maps working to D0
// and every sleeping, hibernate and shutdown state to D3, and supports no wake.
void IoRootDeviceSetCapabilities(PDEVICE_OBJECT physicalDeviceObject,
                                 const DEVICE_CAPABILITIES& capabilities);
// Completes a pending wait-wake request of the device with `status`; false when none waits.
bool IoRootDeviceSignalWake(PDEVICE_OBJECT physicalDeviceObject, NTSTATUS status);
// Plug and Play minors the root bus has seen for the device, oldest first.
std::vector<UCHAR> IoRootDevicePnpHistory(PDEVICE_OBJECT physicalDeviceObject);
