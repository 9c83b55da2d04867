// Object manager: reference counts, delete procedures and the kernel handle table.
#include <mutex>
#include <unordered_map>

#include "driver/platform/Internal.h"
#include "driver/platform/ob.h"

struct OBJECT_TYPE {
  const char* Name;
};

namespace vsp::kernel {
namespace {

OBJECT_TYPE threadType{"Thread"};
OBJECT_TYPE deviceType{"Device"};
OBJECT_TYPE fileType{"File"};
OBJECT_TYPE keyType{"Key"};
POBJECT_TYPE threadTypePointer = &threadType;
POBJECT_TYPE deviceTypePointer = &deviceType;
POBJECT_TYPE fileTypePointer = &fileType;
POBJECT_TYPE keyTypePointer = &keyType;

struct ObjectEntry {
  POBJECT_TYPE type;
  OB_DELETE_PROCEDURE deleteProcedure;
  LONG references;
};

struct HandleEntry {
  PVOID object;
  ACCESS_MASK access;
};

struct ObjectTable {
  std::mutex mutex;
  std::unordered_map<PVOID, ObjectEntry> objects;
  std::unordered_map<ULONG_PTR, HandleEntry> handles;
  ULONG_PTR nextHandle = 4;
};

ObjectTable& Table() {
  static ObjectTable table;
  return table;
}

}  // namespace

void CloseAllHandles() {
  ObjectTable& table = Table();
  std::unordered_map<ULONG_PTR, HandleEntry> handles;
  {
    std::lock_guard lock(table.mutex);
    handles.swap(table.handles);
  }
  for (auto& [value, entry] : handles) ObDereferenceObject(entry.object);
}

}  // namespace vsp::kernel

POBJECT_TYPE* PsThreadType = &vsp::kernel::threadTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &vsp::kernel::deviceTypePointer;
POBJECT_TYPE* IoFileObjectType = &vsp::kernel::fileTypePointer;
POBJECT_TYPE* CmKeyObjectType = &vsp::kernel::keyTypePointer;

using vsp::kernel::BugCheck;
using vsp::kernel::Table;

POBJECT_TYPE ObCreateObjectType(const char* name) {
  return new OBJECT_TYPE{name};
}

NTSTATUS ObRegisterObject(PVOID object, POBJECT_TYPE type, OB_DELETE_PROCEDURE deleteProcedure) {
  if (object == nullptr || type == nullptr) return STATUS_INVALID_PARAMETER;
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto [it, inserted] =
      table.objects.emplace(object, vsp::kernel::ObjectEntry{type, deleteProcedure, 1});
  if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectHandle(PVOID object, ACCESS_MASK grantedAccess, PHANDLE handle) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(object);
  if (it == table.objects.end()) return STATUS_INVALID_PARAMETER;
  ++it->second.references;
  ULONG_PTR value = table.nextHandle;
  table.nextHandle += 4;
  table.handles.emplace(value, vsp::kernel::HandleEntry{object, grantedAccess});
  *handle = reinterpret_cast<HANDLE>(value);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK /*desiredAccess*/,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE /*accessMode*/,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto handleIt = table.handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (handleIt == table.handles.end()) return STATUS_INVALID_HANDLE;
  auto objectIt = table.objects.find(handleIt->second.object);
  if (objectIt == table.objects.end()) return STATUS_INVALID_HANDLE;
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

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK /*desiredAccess*/,
                                    POBJECT_TYPE objectType, KPROCESSOR_MODE /*accessMode*/) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(object);
  if (it == table.objects.end()) return STATUS_INVALID_PARAMETER;
  if (objectType != nullptr && it->second.type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ++it->second.references;
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(object);
  if (it == table.objects.end()) {
    BugCheck("ObReferenceObject: %p is not a live object", object);
  }
  ++it->second.references;
}

void ObDereferenceObject(PVOID object) {
  OB_DELETE_PROCEDURE deleteProcedure = nullptr;
  {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(object);
    if (it == table.objects.end()) {
      BugCheck("ObDereferenceObject: %p is not a live object (dereferenced once too often?)",
               object);
    }
    if (--it->second.references > 0) return;
    deleteProcedure = it->second.deleteProcedure;
    table.objects.erase(it);
  }
  if (deleteProcedure != nullptr) deleteProcedure(object);
}

LONG ObReferenceCount(PVOID object) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(object);
  return it == table.objects.end() ? -1 : it->second.references;
}

ULONG ObOpenHandleCount() {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  return static_cast<ULONG>(table.handles.size());
}

NTSTATUS ZwClose(HANDLE handle) {
  PVOID object = nullptr;
  {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == table.handles.end()) return STATUS_INVALID_HANDLE;
    object = it->second.object;
    table.handles.erase(it);
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}
