// The object namespace: device and driver names, and symbolic links.
#include <map>
#include <mutex>

#include "driver/platform/Internal.h"
#include "driver/platform/io.h"

namespace vsp::kernel {
namespace {

struct LinkEntry {
  SymbolicLink link;
};

// One mutex guards the three maps and the observer alike. The maps hold plain pointers and the
// code here takes no reference for an entry, so whoever inserts a device or driver must remove its
// name before freeing the object.
struct Namespace {
  std::mutex mutex;
  std::map<std::u16string, PDEVICE_OBJECT> devices;  // by folded name
  std::map<std::u16string, PDRIVER_OBJECT> drivers;  // by folded name
  std::map<std::u16string, SymbolicLink> links;      // by folded, normalised name
  SymbolicLinkObserver observer;
};

Namespace& Names() {
  static Namespace names;
  return names;
}

// "\DosDevices\X", "\??\X" and "\GLOBAL??\X" are one namespace: all map to "\??\x".
std::u16string LinkKey(std::u16string_view name) {
  static const std::u16string_view kPrefixes[] = {u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\??\\"};
  for (std::u16string_view prefix : kPrefixes) {
    if (StartsWithIgnoreCase(name, prefix)) {
      return u"\\??\\" + FoldCase(name.substr(prefix.size()));
    }
  }
  // A name under none of the prefixes is folded whole and stays a link name of its own.
  return FoldCase(name);
}

// Accepts "\A" but refuses "\", "A" and "\A\". The size test stands first so that an empty name is
// never indexed, and an embedded NUL is refused wherever it occurs.
bool ValidName(std::u16string_view name) {
  if (name.size() < 2 || name[0] != u'\\' || name.back() == u'\\') return false;
  for (char16_t c : name) {
    if (c == 0) return false;
  }
  return true;
}

// Copies the observer under the lock and calls it after the lock is released, so an observer may
// itself query or change links without deadlocking on the mutex. An observer that is being
// replaced at that moment can therefore still receive one last call.
void Notify(bool created, const SymbolicLink& link) {
  SymbolicLinkObserver observer;
  {
    std::lock_guard lock(Names().mutex);
    observer = Names().observer;
  }
  if (observer) observer(created, link);
}

}  // namespace

NTSTATUS NamespaceInsertDevice(std::u16string_view name, PDEVICE_OBJECT device) {
  if (!ValidName(name)) return STATUS_OBJECT_NAME_INVALID;
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  // On a collision emplace leaves the earlier entry as it was, so the first holder keeps the name.
  if (!names.devices.emplace(FoldCase(name), device).second) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

// Removing a name that is not present does nothing, so cleanup paths need not know whether the
// insert succeeded.
void NamespaceRemoveDevice(std::u16string_view name) {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  names.devices.erase(FoldCase(name));
}

NTSTATUS NamespaceInsertDriver(std::u16string_view name, PDRIVER_OBJECT driver) {
  if (!ValidName(name)) return STATUS_OBJECT_NAME_INVALID;
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  if (!names.drivers.emplace(FoldCase(name), driver).second) return STATUS_OBJECT_NAME_COLLISION;
  return STATUS_SUCCESS;
}

void NamespaceRemoveDriver(std::u16string_view name) {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  names.drivers.erase(FoldCase(name));
}

// Drops the entries without notifying the observer or touching the objects. The observer stays
// set, so one installed before KernelStart survives the reset done there; KernelStop clears it
// separately.
void ResetNamespace() {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  names.devices.clear();
  names.drivers.clear();
  names.links.clear();
}

void ClearSymbolicLinkObserver() {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  names.observer = nullptr;
}

}  // namespace vsp::kernel

using vsp::kernel::Names;

// Searches device names alone and does not follow symbolic links. A device that is found comes
// back with an added reference, which the caller must give up with ObDereferenceObject.
PDEVICE_OBJECT IoGetDeviceByName(std::u16string_view deviceName) {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  auto it = names.devices.find(vsp::kernel::FoldCase(deviceName));
  if (it == names.devices.end()) return nullptr;
  // The namespace entry goes before the object is freed, so the object is live here.
  ObReferenceObject(it->second);
  return it->second;
}

// The target is checked for its form but not looked up, so a link may be created before its device
// exists or outlive it.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
  std::u16string link;
  std::u16string target;
  if (!vsp::kernel::UnicodeText(symbolicLinkName, &link) ||
      !vsp::kernel::UnicodeText(deviceName, &target)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!vsp::kernel::ValidName(link) || !vsp::kernel::ValidName(target)) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  // Keeps both names as the caller spelled them; folding affects just the map key, so observers
  // and enumeration see the original text.
  SymbolicLink entry{link, target};
  {
    auto& names = Names();
    std::lock_guard lock(names.mutex);
    if (!names.links.emplace(vsp::kernel::LinkKey(link), entry).second) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  // The lock's block has ended by now because Notify takes the same mutex, which is not recursive.
  vsp::kernel::Notify(true, entry);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
  std::u16string link;
  if (!vsp::kernel::UnicodeText(symbolicLinkName, &link)) return STATUS_INVALID_PARAMETER;
  SymbolicLink entry;
  {
    auto& names = Names();
    std::lock_guard lock(names.mutex);
    auto it = names.links.find(vsp::kernel::LinkKey(link));
    if (it == names.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Copied before the erase destroys the node, since the observer is told the target as well as
    // the name.
    entry = it->second;
    names.links.erase(it);
  }
  vsp::kernel::Notify(false, entry);
  return STATUS_SUCCESS;
}

// A null target merely asks whether the link exists. On false, *target is left unchanged.
bool IoQuerySymbolicLink(std::u16string_view symbolicLinkName, std::u16string* target) {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  auto it = names.links.find(vsp::kernel::LinkKey(symbolicLinkName));
  if (it == names.links.end()) return false;
  if (target != nullptr) *target = it->second.target;
  return true;
}

// Returns copies in the order of the normalised keys, so the caller can walk them without the lock
// while links change.
std::vector<SymbolicLink> IoEnumerateSymbolicLinks() {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  std::vector<SymbolicLink> links;
  for (const auto& [key, link] : names.links) links.push_back(link);
  return links;
}

// Links that exist already are not reported to a new observer. An empty observer turns
// notification off.
void IoSetSymbolicLinkObserver(SymbolicLinkObserver observer) {
  auto& names = Names();
  std::lock_guard lock(names.mutex);
  names.observer = std::move(observer);
}
