// Object manager: reference-counted kernel objects, the kernel handle table and ZwClose.
//
// Thread objects, device objects, file objects and key handles live here. An object is freed by
// its delete procedure when its last reference goes. Handles are kernel handles; each holds one
// reference to its object until ZwClose.
#pragma once

#include "driver/platform/ke.h"
#include "driver/platform/ntdef.h"

struct OBJECT_TYPE;  // opaque
using POBJECT_TYPE = OBJECT_TYPE*;

// Types that callers name when they reference an object by handle.
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* CmKeyObjectType;

// Access rights.
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

// Attributes of an object name.
inline constexpr ULONG OBJ_INHERIT = 0x00000002;
inline constexpr ULONG OBJ_PERMANENT = 0x00000010;
inline constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_OPENIF = 0x00000080;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;  // a key handle for registry names relative to that key
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE rootDirectory,
                                       PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = rootDirectory;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Gives a referenced object for a handle. `objectType` may be null (any type); a handle of
// another type gives STATUS_OBJECT_TYPE_MISMATCH, an unknown handle STATUS_INVALID_HANDLE.
// Drop the reference with ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK desiredAccess,
                                    POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode);
// Referencing something that is not a live object aborts with a message.
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);

// Closes a kernel handle (thread, key or other object handle). STATUS_INVALID_HANDLE for a
// handle that is not open.
NTSTATUS ZwClose(HANDLE handle);

// ---------------------------------------------------------------------------------------------
// For the kernel substitute's own modules (and the TCP provider): making objects and handles.

using OB_DELETE_PROCEDURE = void (*)(PVOID object);

// Makes `object` a kernel object of `type` with one reference held by the caller; the delete
// procedure runs when the last reference goes. `type` is one of the type pointers above, or
// one made with ObCreateObjectType.
NTSTATUS ObRegisterObject(PVOID object, POBJECT_TYPE type, OB_DELETE_PROCEDURE deleteProcedure);
POBJECT_TYPE ObCreateObjectType(const char* name);
// Opens a handle that holds one more reference to the object.
NTSTATUS ObOpenObjectHandle(PVOID object, ACCESS_MASK grantedAccess, PHANDLE handle);
// Number of references, or -1 when `object` is not a live object (for tests).
LONG ObReferenceCount(PVOID object);
// Number of open handles (for tests).
ULONG ObOpenHandleCount();
