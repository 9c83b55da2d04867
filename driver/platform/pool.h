// Pool memory with per-tag accounting and injectable failures.
//
// Every block is tracked: tests read the outstanding allocations and bytes per tag (a port
// removal must leave nothing behind) and can make the Nth allocation from now on fail, so every
// insufficient-resources path can be reached on purpose. Freeing a block twice, freeing memory
// the pool never gave out, or freeing with another tag than it was allocated with aborts with a
// message. New blocks are filled with 0xA5, not zeros, as on the real system.
#pragma once

#include "driver/platform/ntdef.h"

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
};

// Pool tags are four characters stored so that they read in memory as written:
// POOL_TAG("Ddk ") has the bytes 'D' 'd' 'k' ' ' (little-endian ULONG 0x206B6444).
consteval ULONG POOL_TAG(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Tags the kernel itself uses for what it allocates on a caller's behalf.
inline constexpr ULONG POOL_TAG_DEFAULT = POOL_TAG("None");    // ExAllocatePool
inline constexpr ULONG POOL_TAG_STRING = POOL_TAG("UStr");     // freed by RtlFreeUnicodeString
inline constexpr ULONG POOL_TAG_DEVICE = POOL_TAG("Devi");     // device objects with extension
inline constexpr ULONG POOL_TAG_IRP = POOL_TAG("Irp ");        // requests (IoAllocateIrp)
inline constexpr ULONG POOL_TAG_IO_BUFFER = POOL_TAG("IoBf");  // system buffers of built requests
inline constexpr ULONG POOL_TAG_FILE = POOL_TAG("File");       // file objects of in-process opens

// Null when the allocation fails (or was told to fail). A size of 0 gives a valid block.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes);  // tag POOL_TAG_DEFAULT
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);  // any tag

// ---------------------------------------------------------------------------------------------
// Accounting for tests. `tag` 0 means all tags. PoolResetAccounting (also run by KernelStart and
// KernelStop) starts a new period: blocks from earlier periods can still be freed but are no
// longer counted, so one test's leak does not show up in the next.

// Blocks of this period allocated and not yet freed, and their bytes.
ULONG PoolOutstanding(ULONG tag = 0);
SIZE_T PoolOutstandingBytes(ULONG tag = 0);
// Allocation attempts (successful or failed) in this period.
ULONG PoolAllocationsMade(ULONG tag = 0);
// Makes the Nth allocation attempt from now on fail (1 = the next one), counting only
// allocations with `tag` when it is not 0. Fires once; 0 switches it off.
void PoolFailNthAllocation(ULONG n, ULONG tag = 0);
// Allocation attempts that failed on purpose in this period.
ULONG PoolInjectedFailures();
void PoolResetAccounting();
