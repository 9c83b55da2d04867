// System threads.
//
// A system thread runs its start routine at PASSIVE_LEVEL; returning from the routine or calling
// PsTerminateSystemThread ends it. Its thread object (referenced through the handle with
// ObReferenceObjectByHandle) is a dispatcher object: KeWaitForSingleObject on it returns when the
// thread has ended. Priorities map to ordinary nice levels, never to a real-time class.
#pragma once

#include "driver/platform/ke.h"
#include "driver/platform/ntdef.h"
#include "driver/platform/ob.h"

struct KTHREAD;  // the thread object; starts with a DISPATCHER_HEADER
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

using PKSTART_ROUTINE = void (*)(PVOID startContext);

inline constexpr KPRIORITY LOW_PRIORITY = 0;
inline constexpr KPRIORITY NORMAL_PRIORITY = 8;  // what a new system thread starts with
inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
inline constexpr KPRIORITY HIGH_PRIORITY = 31;

// Creates a thread running startRoutine(startContext) and returns a handle to it (close it with
// ZwClose). `processHandle` and `clientId` may be null. STATUS_INSUFFICIENT_RESOURCES when the
// thread cannot be created (or its creation was told to fail, see PsFailNthThreadCreation).
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);

// Ends the calling system thread (unwinds its stack). Called from any other thread it aborts.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

// The calling thread's object. Threads not made by PsCreateSystemThread (the host's own, test
// threads) get an object of their own too.
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
BOOLEAN PsIsSystemThread(PETHREAD thread);

// Sets the thread's priority (0..31) and returns the previous one. The thread's nice level
// follows it: 8 is nice 0, lower priorities are nicer, higher ones ask for a lower nice level
// where the process is allowed to; no real-time scheduling class is ever used.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ---------------------------------------------------------------------------------------------
// For tests and the host.

// Makes the Nth thread creation from now on fail (1 = the next one); 0 switches it off.
void PsFailNthThreadCreation(ULONG n);
// System threads that have been created and not yet ended.
ULONG PsRunningSystemThreads();
// The nice level the thread last asked for (for tests of the priority mapping).
int PsNiceLevelForPriority(KPRIORITY priority);
