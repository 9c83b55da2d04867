// Object manager: reference counts, delete procedures and the kernel handle table.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "driver/platform/Internal.h"
#include "driver/platform/ob.h"

// A type is identified by the address of its OBJECT_TYPE, not by its name: two types created with
// the same name do not match each other.
struct OBJECT_TYPE {
  const char* Name;
};

namespace vsp::kernel {
namespace {

OBJECT_TYPE threadType{"Thread"};
OBJECT_TYPE deviceType{"Device"};
OBJECT_TYPE fileType{"File"};
OBJECT_TYPE keyType{"Key"};
// The exported symbols are pointers to type pointers, so each type needs a variable that holds its
// address; callers pass *PsThreadType.
POBJECT_TYPE threadTypePointer = &threadType;
POBJECT_TYPE deviceTypePointer = &deviceType;
POBJECT_TYPE fileTypePointer = &fileType;
POBJECT_TYPE keyTypePointer = &keyType;

// An entry exists for as long as its object is live: registration sets references to 1, and the
// dereference that reaches 0 erases it. A null deleteProcedure means that nothing runs at that
// point.
struct ObjectEntry {
  POBJECT_TYPE type;
  OB_DELETE_PROCEDURE deleteProcedure;
  LONG references;
};

// Each entry owns one reference on its object, taken by ObOpenObjectHandle and given up by ZwClose
// or CloseAllHandles.
struct HandleEntry {
  PVOID object;
  ACCESS_MASK access;
};

// Objects are spread over shards by address and handles by value, each shard with its own lock:
// every request references and dereferences its file and device a few times, every send and
// receive looks its endpoint up by handle, and hundreds of ports' threads doing so at once would
// otherwise queue on one lock. A handle shard's lock is taken before an object shard's when both
// are held.
constexpr size_t kShards = 64;

struct ObjectShard {
  std::mutex mutex;
  std::unordered_map<PVOID, ObjectEntry> objects;
};

struct HandleShard {
  std::mutex mutex;
  std::unordered_map<ULONG_PTR, HandleEntry> handles;
};

struct ObjectTable {
  ObjectShard shards[kShards];
  HandleShard handleShards[kShards];
  // Starts at 4 so that the first handle is not null, and a closed handle's value is not put back
  // into use.
  std::atomic<ULONG_PTR> nextHandle{4};
};

ObjectTable& Table() {
  static ObjectTable table;
  return table;
}

ObjectShard& ShardOf(PVOID object) {
  // Fibonacci hashing of the address; blocks are 16-byte aligned, so the low bits say nothing.
  const auto bits = reinterpret_cast<uintptr_t>(object) >> 4;
  // Shifting a 64-bit product right by 58 leaves 6 bits, an index from 0 to 63. The shift is tied
  // to kShards being 64, so the two must change together.
  return Table().shards[(bits * 0x9E3779B97F4A7C15ULL) >> 58];
}

// Handles are multiples of 4 given out in turn.
HandleShard& HandleShardOf(ULONG_PTR value) {
  // Handles 4, 8 and 12 fall in shards 1, 2 and 3, and 256 wraps round to shard 0. Without the
  // shift by 2, three quarters of the shards would stay empty.
  return Table().handleShards[(value >> 2) % kShards];
}

}  // namespace

// Empties each shard by swapping its map out under the lock and dereferences afterwards. A last
// dereference runs a delete procedure, which could come back to the handle table and would
// deadlock if the shard were still locked.
void CloseAllHandles() {
  ObjectTable& table = Table();
  for (auto& shard : table.handleShards) {
    std::unordered_map<ULONG_PTR, HandleEntry> handles;
    {
      std::lock_guard lock(shard.mutex);
      handles.swap(shard.handles);
    }
    for (auto& [value, entry] : handles) ObDereferenceObject(entry.object);
  }
}

}  // namespace vsp::kernel

POBJECT_TYPE* PsThreadType = &vsp::kernel::threadTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &vsp::kernel::deviceTypePointer;
POBJECT_TYPE* IoFileObjectType = &vsp::kernel::fileTypePointer;
POBJECT_TYPE* CmKeyObjectType = &vsp::kernel::keyTypePointer;

using vsp::kernel::BugCheck;
using vsp::kernel::HandleShardOf;
using vsp::kernel::ShardOf;
using vsp::kernel::Table;

POBJECT_TYPE ObCreateObjectType(const char* name) {
  return new OBJECT_TYPE{name};
}

// The caller owns the initial reference and ends it with ObDereferenceObject. Registering an
// address that is still live fails and leaves its count and delete procedure alone.
NTSTATUS ObRegisterObject(PVOID object, POBJECT_TYPE type, OB_DELETE_PROCEDURE deleteProcedure) {
  if (object == nullptr || type == nullptr) return STATUS_INVALID_PARAMETER;
  auto& shard = ShardOf(object);
  std::lock_guard lock(shard.mutex);
  auto [it, inserted] =
      shard.objects.emplace(object, vsp::kernel::ObjectEntry{type, deleteProcedure, 1});
  if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

// Takes the handle's reference before the handle becomes visible, so no lookup can meet a handle
// whose object is not held. The object lock is released before the handle lock is taken, which
// avoids nesting them in the wrong order.
NTSTATUS ObOpenObjectHandle(PVOID object, ACCESS_MASK grantedAccess, PHANDLE handle) {
  {
    auto& shard = ShardOf(object);
    std::lock_guard lock(shard.mutex);
    auto it = shard.objects.find(object);
    if (it == shard.objects.end()) return STATUS_INVALID_PARAMETER;
    ++it->second.references;
  }
  const ULONG_PTR value = Table().nextHandle.fetch_add(4);
  auto& shard = HandleShardOf(value);
  std::lock_guard lock(shard.mutex);
  shard.handles.emplace(value, vsp::kernel::HandleEntry{object, grantedAccess});
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK /*desiredAccess*/,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE /*accessMode*/,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation) {
  auto& handles = HandleShardOf(reinterpret_cast<ULONG_PTR>(handle));
  // Held to the end of the function: a concurrent ZwClose cannot remove this handle, and so drop
  // its reference, before the caller's own reference has been added.
  std::lock_guard lock(handles.mutex);
  auto handleIt = handles.handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (handleIt == handles.handles.end()) return STATUS_INVALID_HANDLE;
  auto& shard = ShardOf(handleIt->second.object);
  std::lock_guard objectLock(shard.mutex);
  auto objectIt = shard.objects.find(handleIt->second.object);
  if (objectIt == shard.objects.end()) return STATUS_INVALID_HANDLE;
  // A null objectType accepts an object of whatever type. The check precedes the increment, so a
  // mismatch leaves the count unchanged.
  if (objectType != nullptr && objectIt->second.type != objectType) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ++objectIt->second.references;
  *object = handleIt->second.object;
  if (handleInformation != nullptr) {
    handleInformation->HandleAttributes = 0;
    handleInformation->GrantedAccess = handleIt->second.access;
  }
  return STATUS_SUCCESS;
}

// Reports an unknown address as a status, where ObReferenceObject stops with a bug check for the
// same condition.
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK /*desiredAccess*/,
                                    POBJECT_TYPE objectType, KPROCESSOR_MODE /*accessMode*/) {
  auto& shard = ShardOf(object);
  std::lock_guard lock(shard.mutex);
  auto it = shard.objects.find(object);
  if (it == shard.objects.end()) return STATUS_INVALID_PARAMETER;
  if (objectType != nullptr && it->second.type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ++it->second.references;
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
  auto& shard = ShardOf(object);
  std::lock_guard lock(shard.mutex);
  auto it = shard.objects.find(object);
  if (it == shard.objects.end()) {
    // The increment below relies on BugCheck not returning, because the iterator is at the end
    // here.
    BugCheck("ObReferenceObject: %p is not a live object", object);
  }
  ++it->second.references;
}

// With a count of 2 this lowers it to 1 and returns. From 1 it reaches 0, erases the entry and
// then runs the delete procedure with no lock held, so that procedure may dereference further
// objects, even ones in the same shard.
void ObDereferenceObject(PVOID object) {
  OB_DELETE_PROCEDURE deleteProcedure = nullptr;
  {
    auto& shard = ShardOf(object);
    std::lock_guard lock(shard.mutex);
    auto it = shard.objects.find(object);
    if (it == shard.objects.end()) {
      BugCheck("ObDereferenceObject: %p is not a live object (dereferenced once too often?)",
               object);
    }
    if (--it->second.references > 0) return;
    deleteProcedure = it->second.deleteProcedure;
    // Erased before the delete procedure runs, so once that has freed the memory, a new object at
    // the same address can be registered.
    shard.objects.erase(it);
  }
  if (deleteProcedure != nullptr) deleteProcedure(object);
}

// The count may change as soon as the lock is released. An object that is not registered gives -1,
// since a live one has at least 1.
LONG ObReferenceCount(PVOID object) {
  auto& shard = ShardOf(object);
  std::lock_guard lock(shard.mutex);
  auto it = shard.objects.find(object);
  return it == shard.objects.end() ? -1 : it->second.references;
}

// Locks one shard at a time, so handles opened or closed meanwhile may or may not be counted; the
// sum is exact when the table is at rest.
ULONG ObOpenHandleCount() {
  size_t count = 0;
  for (auto& shard : Table().handleShards) {
    std::lock_guard lock(shard.mutex);
    count += shard.handles.size();
  }
  return static_cast<ULONG>(count);
}

// Removes the handle under its shard lock and drops the reference after it. Of two threads closing
// the same handle, one finds it and the other gets STATUS_INVALID_HANDLE, so the reference is
// dropped once.
NTSTATUS ZwClose(HANDLE handle) {
  PVOID object = nullptr;
  {
    auto& shard = HandleShardOf(reinterpret_cast<ULONG_PTR>(handle));
    std::lock_guard lock(shard.mutex);
    auto it = shard.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == shard.handles.end()) return STATUS_INVALID_HANDLE;
    object = it->second.object;
    shard.handles.erase(it);
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}
