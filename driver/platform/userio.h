// Ours: requests issued in-process, the way an application's handle issues them through the I/O
// manager. The host's tty front end and the tests use this to open a port, send it reads,
// writes, flushes and (internal) device-control requests with buffers, and wait for or cancel
// them.
//
// A request is built for the top of the target device's stack, sent with IoCallDriver in the
// caller's thread and handed back as a USER_REQUEST that outlives its completion: the caller
// waits for it, reads its status, boost and output, may cancel it at any time (before or after
// completion) and frees it. Buffers are the caller's own copies: input is copied into the
// request's system buffer before dispatch, output is copied back at completion (never more than
// the output length, nothing for an error status).
//
// The I/O manager holds drivers to the pending contract: a dispatch routine that returns
// STATUS_PENDING must have marked the request pending, one that marked it pending must return
// STATUS_PENDING, and one that returns anything else must have completed it. A breach aborts
// with a message, as a double completion does.
#pragma once

#include <string_view>

#include "driver/platform/io.h"

struct USER_REQUEST;  // opaque
using PUSER_REQUEST = USER_REQUEST*;

inline constexpr ULONG USER_WAIT_INFINITE = 0xFFFFFFFF;

// Opens a device by name: a device name ("\Device\VSPlink5") or a symbolic link
// ("\DosDevices\COM5", "\??\COM5"). Sends IRP_MJ_CREATE with a new file object to the top of the
// device's stack and waits for it. On success *fileObject is the open file; close it with
// IoCloseUserFile. STATUS_OBJECT_NAME_NOT_FOUND for an unknown name, the driver's status when it
// refuses the open, STATUS_INSUFFICIENT_RESOURCES when memory runs out.
NTSTATUS IoOpenUserFile(std::u16string_view name, PFILE_OBJECT* fileObject);

// Sends IRP_MJ_CLEANUP and then IRP_MJ_CLOSE for the file, waits for both and frees the file
// object. Returns the status of the close.
NTSTATUS IoCloseUserFile(PFILE_OBJECT fileObject);

// Requests to `deviceObject` (sent to the top of its stack). `fileObject` may be null: the request
// then belongs to no open file, as requests of kernel components do. Each returns null when memory
// for the request runs out; otherwise the request has been dispatched when the call returns.
PUSER_REQUEST IoIssueRead(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject, ULONG length);
PUSER_REQUEST IoIssueWrite(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject, const void* data,
                           ULONG length);
PUSER_REQUEST IoIssueFlush(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject);
// IRP_MJ_DEVICE_CONTROL, or IRP_MJ_INTERNAL_DEVICE_CONTROL when `internal` is set. Buffered and
// direct methods get one system buffer of max(input, output) bytes; METHOD_NEITHER passes the
// request's own copies of the buffers (Type3InputBuffer and UserBuffer).
PUSER_REQUEST IoIssueDeviceControl(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject,
                                   ULONG ioControlCode, const void* input, ULONG inputLength,
                                   ULONG outputLength, BOOLEAN internal);
// IoIssueDeviceControl in two steps, for a caller that must be able to cancel the request while
// its dispatch routine still runs (one that waits in the caller's thread): the request is built
// and not sent, then sent with IoSendUserRequest, which must follow (a request cancelled before it
// is sent reaches the driver marked cancelled).
PUSER_REQUEST IoBuildDeviceControl(PDEVICE_OBJECT deviceObject, PFILE_OBJECT fileObject,
                                   ULONG ioControlCode, const void* input, ULONG inputLength,
                                   ULONG outputLength, BOOLEAN internal);
void IoSendUserRequest(PUSER_REQUEST request);

// What the dispatch routine returned (STATUS_PENDING when the driver kept the request).
NTSTATUS IoUserRequestDispatchStatus(PUSER_REQUEST request);
// Waits up to `timeoutMs` (USER_WAIT_INFINITE: no limit) for the completion; TRUE once the
// request has completed. Not at DISPATCH_LEVEL.
BOOLEAN IoWaitUserRequest(PUSER_REQUEST request, ULONG timeoutMs);
BOOLEAN IoUserRequestCompleted(PUSER_REQUEST request);
// Status and information of the completion (zero before it), and the priority boost it gave.
IO_STATUS_BLOCK IoUserRequestStatus(PUSER_REQUEST request);
CCHAR IoUserRequestBoost(PUSER_REQUEST request);
// The output as the requester sees it after completion; *length receives its size.
const UCHAR* IoUserRequestOutput(PUSER_REQUEST request, ULONG* length);
// Cancels the request (IoCancelIrp); TRUE when the driver's cancel routine was called. Harmless
// after completion.
BOOLEAN IoCancelUserRequest(PUSER_REQUEST request);
// Frees the request, waiting for its completion first (cancel it first when it may never
// complete).
void IoFreeUserRequest(PUSER_REQUEST request);
