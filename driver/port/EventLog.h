// Entries of the system event log, from the driver's message table.
#pragma once

#include "driver/platform/io.h"

namespace vsplink {

// Writes one entry for `object` (a device object), else for `driverObject`; with neither nothing
// is logged. The strings become the insertion strings %2 and %3. An entry that cannot be
// allocated is dropped.
void WriteEventLogEntry(PVOID object, PDRIVER_OBJECT driverObject, NTSTATUS code,
                        PCUNICODE_STRING string1, PCUNICODE_STRING string2);

}  // namespace vsplink
