// I/O manager: driver and device objects, requests (IRPs) and their stack locations,
// completion, the cancel spin lock, names, device interfaces, configuration counts, WMI
// registration and the event log.
//
// Contracts the driver relies on:
// - One global cancel spin lock (IoAcquireCancelSpinLock). It is not recursive: acquiring it
//   again on the same thread aborts. A cancel routine is entered with it held and must release
//   it (IoReleaseCancelSpinLock(Irp->CancelIrql)).
// - IoCompleteRequest records status, information and priority boost, runs completion routines
//   up the stack (STATUS_MORE_PROCESSING_REQUIRED stops the walk and gives the request back to
//   the driver whose routine returned it) and finally wakes the requester. Completing a request
//   twice, completing it with STATUS_PENDING, or completing it while it still has a cancel
//   routine aborts with a message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/ke.h"
#include "driver/platform/ntdef.h"
#include "driver/platform/ob.h"
#include "driver/platform/ps.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct IO_STACK_LOCATION;
struct FILE_OBJECT;
struct DEVICE_NODE;  // our own: the Plug and Play record of a physical device object (rootbus.h)
struct DEVOBJ_EXTENSION;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
using PFILE_OBJECT = FILE_OBJECT*;
using PDEVICE_NODE = DEVICE_NODE*;

// ---------------------------------------------------------------------------------------------
// Major and minor functions

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr UCHAR IRP_MJ_QUERY_EA = 0x07;
inline constexpr UCHAR IRP_MJ_SET_EA = 0x08;
inline constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr UCHAR IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0a;
inline constexpr UCHAR IRP_MJ_SET_VOLUME_INFORMATION = 0x0b;
inline constexpr UCHAR IRP_MJ_DIRECTORY_CONTROL = 0x0c;
inline constexpr UCHAR IRP_MJ_FILE_SYSTEM_CONTROL = 0x0d;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
inline constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
inline constexpr UCHAR IRP_MJ_LOCK_CONTROL = 0x11;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_CREATE_MAILSLOT = 0x13;
inline constexpr UCHAR IRP_MJ_QUERY_SECURITY = 0x14;
inline constexpr UCHAR IRP_MJ_SET_SECURITY = 0x15;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_DEVICE_CHANGE = 0x18;
inline constexpr UCHAR IRP_MJ_QUERY_QUOTA = 0x19;
inline constexpr UCHAR IRP_MJ_SET_QUOTA = 0x1a;
inline constexpr UCHAR IRP_MJ_PNP = 0x1b;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

// Plug and Play minors
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
inline constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
inline constexpr UCHAR IRP_MN_EJECT = 0x11;
inline constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minors
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// WMI minors
inline constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;
inline constexpr UCHAR IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02;
inline constexpr UCHAR IRP_MN_CHANGE_SINGLE_ITEM = 0x03;
inline constexpr UCHAR IRP_MN_ENABLE_EVENTS = 0x04;
inline constexpr UCHAR IRP_MN_DISABLE_EVENTS = 0x05;
inline constexpr UCHAR IRP_MN_ENABLE_COLLECTION = 0x06;
inline constexpr UCHAR IRP_MN_DISABLE_COLLECTION = 0x07;
inline constexpr UCHAR IRP_MN_REGINFO = 0x08;
inline constexpr UCHAR IRP_MN_EXECUTE_METHOD = 0x09;
inline constexpr UCHAR IRP_MN_REGINFO_EX = 0x0b;

// ---------------------------------------------------------------------------------------------
// Device types, characteristics, flags, control codes

using DEVICE_TYPE = ULONG;
inline constexpr DEVICE_TYPE FILE_DEVICE_NETWORK = 0x00000012;
inline constexpr DEVICE_TYPE FILE_DEVICE_NULL = 0x00000015;
inline constexpr DEVICE_TYPE FILE_DEVICE_SERIAL_PORT = 0x0000001b;
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x0000002a;
inline constexpr DEVICE_TYPE FILE_DEVICE_TRANSPORT = 0x00000021;

inline constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
inline constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;

inline constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_EXCLUSIVE = 0x00000008;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_MAP_IO_BUFFER = 0x00000020;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_SHUTDOWN_REGISTERED = 0x00000800;
inline constexpr ULONG DO_BUS_ENUMERATED_DEVICE = 0x00001000;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_POWER_INRUSH = 0x00004000;

inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;

constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) {
  return code & 3;
}
constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) {
  return (code & 0xffff0000) >> 16;
}

// Priority boosts given at completion.
inline constexpr CCHAR IO_NO_INCREMENT = 0;
inline constexpr CCHAR IO_SERIAL_INCREMENT = 2;
inline constexpr CCHAR IO_NETWORK_INCREMENT = 2;

// ---------------------------------------------------------------------------------------------
// Power

enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7,
};
using PSYSTEM_POWER_STATE = SYSTEM_POWER_STATE*;
inline constexpr ULONG POWER_SYSTEM_MAXIMUM = 7;

enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};
using PDEVICE_POWER_STATE = DEVICE_POWER_STATE*;

union POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
};
using PPOWER_STATE = POWER_STATE*;

enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };

enum POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved = 1,
  PowerActionSleep = 2,
  PowerActionHibernate = 3,
  PowerActionShutdown = 4,
  PowerActionShutdownReset = 5,
  PowerActionShutdownOff = 6,
  PowerActionWarmEject = 7,
};

struct DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved : 14;
  ULONG Address;
  ULONG UINumber;
  DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

enum DEVICE_RELATION_TYPE {
  BusRelations = 0,
  EjectionRelations = 1,
  PowerRelations = 2,
  RemovalRelations = 3,
  TargetDeviceRelation = 4,
};

enum BUS_QUERY_ID_TYPE {
  BusQueryDeviceID = 0,
  BusQueryHardwareIDs = 1,
  BusQueryCompatibleIDs = 2,
  BusQueryInstanceID = 3,
};

// ---------------------------------------------------------------------------------------------
// File information (query/set information requests)

enum FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);

// ---------------------------------------------------------------------------------------------
// Requests

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp);

// IO_STACK_LOCATION.Control bits
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_ERROR_RETURNED = 0x02;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
      PFILE_OBJECT FileObject;
    } SetFile;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    // The same record under both names.
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities, QueryDeviceCapabilities;
    struct {
      BUS_QUERY_ID_TYPE IdType;
    } QueryId;
    struct {
      PVOID AllocatedResources;
      PVOID AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      SYSTEM_POWER_STATE PowerState;
    } WaitWake;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      ULONG_PTR ProviderId;  // the device object the request is meant for
      PVOID DataPath;        // the data block's GUID (const GUID*)
      ULONG BufferSize;
      PVOID Buffer;
    } WMI;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

// IRP.Flags bits used by the I/O manager for requests it builds.
inline constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
inline constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
inline constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
inline constexpr ULONG IRP_FREE_AT_COMPLETION = 0x00010000;  // ours: freed by the I/O manager

// A request. Allocated by IoAllocateIrp (or the IoBuild* helpers) with StackCount stack
// locations after it. The driver owns it between dispatch and completion.
struct IRP {
  CSHORT Type;
  USHORT Size;
  PVOID MdlAddress;
  ULONG Flags;
  union {
    IRP* MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;  // buffered I/O: the request's data
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;  // 1..StackCount while a driver owns it; StackCount + 1 at the requester
  // Set by IoCancelIrp under the cancel spin lock: read it under that lock, or with
  // IoIsIrpCancelled.
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;
  PIO_STATUS_BLOCK UserIosb;  // receives IoStatus at the final completion
  PKEVENT UserEvent;          // set at the final completion
  PVOID UserBuffer;           // requester's output buffer (copied back for buffered input)
  ULONG UserBufferLength;     // ours: bounds the copy back
  // Use IoSetCancelRoutine to change it; exchanged atomically.
  PDRIVER_CANCEL CancelRoutine;
  union {
    struct {
      union {
        PVOID DriverContext[4];
      };
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      struct {
        LIST_ENTRY ListEntry;  // free for the driver that owns the request (queues)
        union {
          IO_STACK_LOCATION* CurrentStackLocation;
          ULONG PacketType;
        };
      };
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  // Ours, for tests: the boost of the last completion and whether the request was completed.
  CCHAR PriorityBoost;
  BOOLEAN Completed;
  ULONG CompletionState;  // internal: guards against double completion
};

// File object of an open (created by the host's I/O manager for IRP_MJ_CREATE).
struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  BOOLEAN DeletePending;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
};

// ---------------------------------------------------------------------------------------------
// Driver and device objects

inline constexpr CSHORT IO_TYPE_DEVICE = 3;
inline constexpr CSHORT IO_TYPE_DRIVER = 4;
inline constexpr CSHORT IO_TYPE_FILE = 5;
inline constexpr CSHORT IO_TYPE_IRP = 6;

using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driverObject,
                                        PDEVICE_OBJECT physicalDeviceObject);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driverObject);
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

struct DRIVER_EXTENSION {
  DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;  // "vsplink"
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
  CSHORT Type;  // IO_TYPE_DRIVER
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // first of its devices, linked by NextDevice (newest first)
  ULONG Flags;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;  // "\Driver\vsplink"
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  CSHORT Type;  // IO_TYPE_DEVICE
  USHORT Size;
  LONG ReferenceCount;  // not used (references are kept by the object manager)
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // the device attached on top of this one
  PIRP CurrentIrp;
  ULONG Flags;            // DO_*
  ULONG Characteristics;  // FILE_*
  PVOID DeviceExtension;  // zero-filled, allocated with the object
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;  // stack locations a request for this device needs
  ULONG AlignmentRequirement;
  PDEVICE_NODE DeviceNode;                  // ours: set for physical device objects of the root bus
  DEVOBJ_EXTENSION* DeviceObjectExtension;  // internal: name, lower device, deletion state
};

// For the host: the driver object a driver is loaded into ("\Driver\vsplink", service "vsplink").
// Every major function starts as a handler that completes the request with
// STATUS_INVALID_DEVICE_REQUEST. Null when the name is taken or malformed.
PDRIVER_OBJECT IoCreateDriverObject(PCWSTR driverName, PCWSTR serviceName);
// Deletes the driver object (its devices must be gone already, otherwise this aborts).
void IoDeleteDriverObject(PDRIVER_OBJECT driverObject);

// Creates a device object with a zero-filled extension allocated with it. `deviceName` may be
// null; a name in use gives STATUS_OBJECT_NAME_COLLISION, a malformed one (not starting with
// '\') STATUS_OBJECT_NAME_INVALID. The new object has DO_DEVICE_INITIALIZING set (and
// DO_EXCLUSIVE when `exclusive`) and StackSize 1.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// Removes the name and frees the object once no references are left. A device that still has
// another device attached on top of it aborts with a message.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);

// Attaches `sourceDevice` on top of the stack that `targetDevice` belongs to and returns the
// device it was attached to (the previous top); sets the source's StackSize to one more than
// that device's. Null when the target is being deleted.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice,
                                           PDEVICE_OBJECT targetDevice);
// Detaches whatever is attached on top of `targetDevice`.
void IoDetachDevice(PDEVICE_OBJECT targetDevice);
// The top of the stack `deviceObject` belongs to.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject);  // referenced
// The device directly below `deviceObject`, or null (ours).
PDEVICE_OBJECT IoGetLowerDevice(PDEVICE_OBJECT deviceObject);
// The device's name ("\Device\VSPlink12"), empty when it has none (ours).
std::u16string IoGetDeviceName(PDEVICE_OBJECT deviceObject);
// Looks a device up by name; referenced (drop with ObDereferenceObject), null when absent.
PDEVICE_OBJECT IoGetDeviceByName(std::u16string_view deviceName);

// ---------------------------------------------------------------------------------------------
// Requests: allocation, stack locations, calling drivers, completion

// A request with `stackSize` locations, or null (pool failure). Free with IoFreeIrp.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Copies the current location to the next one, without the completion routine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  RtlCopyMemory(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}
// The next driver gets this driver's location as its own.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoMarkIrpPending(PIRP irp) {
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
// Sets the routine that runs when the next (lower) driver completes the request.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                   BOOLEAN invokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Exchanges the cancel routine atomically and returns the previous one.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}
// Reads the cancel flag without the cancel spin lock (ours).
inline BOOLEAN IoIsIrpCancelled(PIRP irp) {
  return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE);
}

// Moves to the next stack location and calls `deviceObject`'s dispatch routine for it.
// Running out of stack locations aborts with a message.
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return IofCallDriver(deviceObject, irp);
}
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline void IoCompleteRequest(PIRP irp, CCHAR priorityBoost) {
  IofCompleteRequest(irp, priorityBoost);
}

// Requests to send to `deviceObject` (sized for its StackSize; pass the top of a stack). The
// system buffer holds max(input, output) bytes with the input copied in (the direct methods
// are handled as buffered, METHOD_NEITHER passes the caller's buffers); at completion the I/O
// manager copies Information bytes (never more than `outputBufferLength`) back to
// `outputBuffer` unless the status is an error, stores IoStatus in `ioStatusBlock`, frees the
// request and then sets `event`. Null when memory runs out. Not for IoCallDriverAndWait.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);
// IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS or IRP_MJ_SHUTDOWN; buffered as above when
// the device has DO_BUFFERED_IO, else the caller's buffer is passed in UserBuffer. Null for
// other major functions.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER startingOffset, PKEVENT event,
                                  PIO_STATUS_BLOCK ioStatusBlock);

// Ours, for the host and tests: sends a request to the top of `deviceObject`'s stack, waits for
// its completion and returns the final status. Build it with IoAllocateIrp (at least the top
// device's StackSize) and fill IoGetNextIrpStackLocation for the top driver; the request stays
// the caller's (read IoStatus, then IoFreeIrp). A request too small for the stack aborts.
NTSTATUS IoCallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp);

// ---------------------------------------------------------------------------------------------
// Cancellation

void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Sets Cancel and, if the request has a cancel routine, takes it out and calls it with the cancel
// spin lock held (the routine releases it). Returns TRUE when a routine was called.
BOOLEAN IoCancelIrp(PIRP irp);
// Ours, for assertions and tests.
bool IoIsCancelSpinLockHeldByCurrentThread();

// ---------------------------------------------------------------------------------------------
// Names: symbolic links and device interfaces

// Links in the DOS device namespace: "\DosDevices\COM12", "\??\COM12" and "\GLOBAL??\COM12"
// name the same link. STATUS_OBJECT_NAME_COLLISION when the link exists.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);

struct SymbolicLink {     // ours
  std::u16string link;    // as given at creation
  std::u16string target;  // the device name
};
// Target of a link (any of the spellings above), false when absent.
bool IoQuerySymbolicLink(std::u16string_view symbolicLinkName, std::u16string* target);
std::vector<SymbolicLink> IoEnumerateSymbolicLinks();
// Called after a link is created (created = true) or deleted, outside any kernel lock. The host
// uses it to make and remove its tty links. Pass an empty function to remove the observer. It
// may be set before KernelStart; KernelStop removes it.
using SymbolicLinkObserver = std::function<void(bool created, const SymbolicLink& link)>;
void IoSetSymbolicLinkObserver(SymbolicLinkObserver observer);

// Registers an interface of `interfaceClassGuid` on a physical device object and returns its
// link name ("\??\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}", plus "\" and the
// reference string when one is given) in a newly allocated buffer (free with
// RtlFreeUnicodeString). Registering the same interface again gives the same name. A device
// that is not a physical device object gives STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject,
                                   const GUID* interfaceClassGuid, PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName);
// Enables or disables a registered interface. Unknown name: STATUS_OBJECT_NAME_NOT_FOUND;
// enabling an enabled one: STATUS_OBJECT_NAME_EXISTS; disabling a disabled one:
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
// Ours: the enabled interfaces of a class, by link name.
std::vector<std::u16string> IoGetEnabledDeviceInterfaces(const GUID& interfaceClassGuid);

// ---------------------------------------------------------------------------------------------
// System configuration counts

struct CONFIGURATION_INFORMATION {
  ULONG DiskCount;
  ULONG FloppyCount;
  ULONG CdRomCount;
  ULONG TapeCount;
  ULONG ScsiPortCount;
  ULONG SerialCount;
  ULONG ParallelCount;
  BOOLEAN AtDiskPrimaryAddressClaimed;
  BOOLEAN AtDiskSecondaryAddressClaimed;
  ULONG Version;
  ULONG MediumChangerCount;
};
using PCONFIGURATION_INFORMATION = CONFIGURATION_INFORMATION*;

// The one system record; changed by drivers during start and removal (zeroed by KernelStart).
PCONFIGURATION_INFORMATION IoGetConfigurationInformation();

// ---------------------------------------------------------------------------------------------
// WMI registration

inline constexpr ULONG WMIREG_ACTION_REGISTER = 1;
inline constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
inline constexpr ULONG WMIREG_ACTION_REREGISTER = 3;
inline constexpr ULONG WMIREG_ACTION_UPDATE_GUIDS = 4;
inline constexpr ULONG WMIREG_ACTION_BLOCK_IRPS = 5;

// Registering a registered device or deregistering an unregistered one gives
// STATUS_INVALID_PARAMETER (and is recorded as such).
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT deviceObject, ULONG action);
// Ours, for tests.
bool IoWmiIsRegistered(PDEVICE_OBJECT deviceObject);
ULONG IoWmiRegisteredCount();

// ---------------------------------------------------------------------------------------------
// Event log

// One event-log entry: a 48-byte fixed part, then dump data and strings.
struct IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;
  USHORT NumberOfStrings;
  USHORT StringOffset;  // from the start of the packet; strings are NUL-terminated UTF-16
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);

// The largest entry IoAllocateErrorLogEntry hands out.
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

// A zero-filled entry of `entrySize` bytes for a device or driver object, or null when the
// object is null, the size is below the fixed part or above ERROR_LOG_MAXIMUM_SIZE, or memory
// runs out. Hand it to IoWriteErrorLogEntry (or IoFreeErrorLogEntry).
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
// Passes the entry to the event-log sink and frees it.
void IoWriteErrorLogEntry(PVOID elEntry);
void IoFreeErrorLogEntry(PVOID elEntry);

// What the sink receives (ours).
struct ErrorLogRecord {
  std::u16string objectName;  // the device's name, else its driver's name ("\Driver\vsplink")
  std::vector<UCHAR> packet;  // the whole entry as written by the driver
  // Decoded from the packet (strings bounded by the entry; malformed offsets give none).
  NTSTATUS errorCode = 0;
  std::vector<std::u16string> strings;
};
using ErrorLogSink = std::function<void(const ErrorLogRecord& record)>;
// Replaces the sink; an empty function restores the default (records kept in memory). The sink
// may be set before KernelStart; KernelStop removes it.
void IoSetErrorLogSink(ErrorLogSink sink);
// Records kept by the default sink, oldest first, and emptying them.
std::vector<ErrorLogRecord> IoGetErrorLogRecords();
void IoClearErrorLogRecords();
// Makes the Nth entry allocation from now on fail (1 = the next one); 0 switches it off.
void IoFailNthErrorLogAllocation(ULONG n);
// Entries allocated and neither written nor freed.
ULONG IoOutstandingErrorLogEntries();
// Decodes a packet as the default sink does.
ErrorLogRecord IoDecodeErrorLogPacket(const UCHAR* packet, size_t size);
