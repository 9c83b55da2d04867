// WMI library: turns IRP_MJ_SYSTEM_CONTROL requests into calls of a driver's data-block
// callbacks.
//
// Request format (our own, simpler than the system's WNODE records): Parameters.WMI.ProviderId
// is the device object the request is meant for, DataPath points at the data block's GUID, and
// Buffer/BufferSize is the data area itself. A query completes with Information = the bytes
// used, or with STATUS_BUFFER_TOO_SMALL and Information = the bytes needed.
// IRP_MN_CHANGE_SINGLE_ITEM carries the item id in the first ULONG of the buffer, followed by the
// item's data. IRP_MN_REGINFO fills a WMI_REGINFO_RESULT in the buffer.
#pragma once

#include "driver/platform/io.h"

struct WMIGUIDREGINFO {
  LPCGUID Guid;
  ULONG InstanceCount;
  ULONG Flags;
};
using PWMIGUIDREGINFO = WMIGUIDREGINFO*;

inline constexpr ULONG WMIREG_FLAG_INSTANCE_PDO = 0x00000020;
inline constexpr ULONG WMIREG_FLAG_EXPENSIVE = 0x00000001;

using PWMI_QUERY_REGINFO = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PULONG regFlags,
                                        PUNICODE_STRING instanceName, PUNICODE_STRING* registryPath,
                                        PUNICODE_STRING mofResourceName, PDEVICE_OBJECT* pdo);
using PWMI_QUERY_DATABLOCK = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                                          ULONG instanceIndex, ULONG instanceCount,
                                          PULONG instanceLengthArray, ULONG bufferAvail,
                                          PUCHAR buffer);
using PWMI_SET_DATABLOCK = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                                        ULONG instanceIndex, ULONG bufferSize, PUCHAR buffer);
using PWMI_SET_DATAITEM = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                                       ULONG instanceIndex, ULONG dataItemId, ULONG bufferSize,
                                       PUCHAR buffer);
using PWMI_EXECUTE_METHOD = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                                         ULONG instanceIndex, ULONG methodId, ULONG inBufferSize,
                                         ULONG outBufferSize, PUCHAR buffer);
enum WMIENABLEDISABLECONTROL { WmiEventControl = 0, WmiDataBlockControl = 1 };
using PWMI_FUNCTION_CONTROL = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, ULONG guidIndex,
                                           WMIENABLEDISABLECONTROL function, BOOLEAN enable);

struct WMILIB_CONTEXT {
  ULONG GuidCount;
  PWMIGUIDREGINFO GuidList;
  PWMI_QUERY_REGINFO QueryWmiRegInfo;
  PWMI_QUERY_DATABLOCK QueryWmiDataBlock;
  PWMI_SET_DATABLOCK SetWmiDataBlock;
  PWMI_SET_DATAITEM SetWmiDataItem;
  PWMI_EXECUTE_METHOD ExecuteWmiMethod;
  PWMI_FUNCTION_CONTROL WmiFunctionControl;
};
using PWMILIB_CONTEXT = WMILIB_CONTEXT*;

enum SYSCTL_IRP_DISPOSITION {
  IrpProcessed = 0,
  IrpNotCompleted = 1,
  IrpNotWmi = 2,
  IrpForward = 3
};
using PSYSCTL_IRP_DISPOSITION = SYSCTL_IRP_DISPOSITION*;

// What IRP_MN_REGINFO returns in its buffer.
struct WMI_REGINFO_RESULT {
  ULONG RegFlags;
  PDEVICE_OBJECT Pdo;
  PUNICODE_STRING RegistryPath;
  WCHAR MofResourceName[64];  // NUL-terminated copy
};

// Dispatches a system-control request to the context's callbacks. Requests for another device
// give IrpForward, minors the library does not know IrpNotWmi (the driver passes both down),
// everything else IrpProcessed (completed here or by WmiCompleteRequest from the callback).
// A GUID not in the list is completed with STATUS_WMI_GUID_NOT_FOUND; a missing callback with
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT wmiLibInfo, PDEVICE_OBJECT deviceObject, PIRP irp,
                          PSYSCTL_IRP_DISPOSITION irpDisposition);
// Completes a request a callback got; for a query `bufferUsed` is the bytes written (or needed,
// with STATUS_BUFFER_TOO_SMALL). Returns `status`.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT deviceObject, PIRP irp, NTSTATUS status,
                            ULONG bufferUsed, CCHAR priorityBoost);

// Ours, for tests: sends a WMI request for `guid` to the top of `deviceObject`'s stack (with
// ProviderId = deviceObject) and waits; `information` receives IoStatus.Information.
NTSTATUS WmiSendRequestAndWait(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, const GUID& guid,
                               PVOID buffer, ULONG bufferSize, ULONG_PTR* information);
