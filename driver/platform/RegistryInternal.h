// Shared internals of the registry access files.
#pragma once

#include <string>
#include <string_view>

#include "driver/platform/registry.h"
#include "platform/registry/Hive.h"

namespace vsp::kernel {

NTSTATUS StatusFromHive(vsp::registry::Status status);
// Opens a kernel handle on a hive key with the given access (mapped from generic rights).
NTSTATUS OpenKeyHandle(vsp::registry::KeyId key, ACCESS_MASK access, PHANDLE handle);
// The key behind a handle (kernel handles are not access-checked).
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK neededAccess, vsp::registry::KeyId* key);
// The hive path of a value name or key name given as counted string (null: "").
bool Utf8FromUnicode(const UNICODE_STRING* string, std::string* text);
// Creates the last component of `path` below `parent` (whose path must exist): stable, or
// volatile when the parent key is volatile.
vsp::registry::Status CreateLastComponent(vsp::registry::Hive& hive, std::string_view path,
                                          bool isVolatile, vsp::registry::KeyId* key,
                                          bool* created);

}  // namespace vsp::kernel
