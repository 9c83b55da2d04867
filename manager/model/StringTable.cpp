/*
 * Holds the manager's user texts in one constant table sorted by number and finds them by binary
 * search. LoadStr relies on that order, so an entry placed out of order can be missed even though
 * it is in the table. Nothing here writes to the table, so lookups need no set-up and share no
 * changing state. Texts with printf placeholders such as %d or %s come back with these unfilled.
 */
#include "manager/model/StringTable.h"

#include <algorithm>
#include <iterator>

namespace vsp::manager {
namespace {

// One row of the table. Both members can be compile-time constants, which lets kStrings be
// constexpr. A new row goes where its StrId value falls, not where its name would sort.
struct Entry {
  StrId id;
  // Points to a string literal, which lasts as long as the program, so nothing has to free it.
  const char* text;
};

// Sorted by number.
constexpr Entry kStrings[] = {
    {kStrCom, "COM"},
    {kStrHiPerformance, "Hi-Performance"},
    {kStrClassical, "Classical"},
    {kStrFifo, "FIFO"},
    {kStrEnable, "Enable"},
    {kStrDisable, "Disable"},
    {kStrFastFlush, "Fast Flush"},
    {kStrCurrent, "current"},
    {kStrInUse, "in use"},
    {kStrAssigned, "assigned"},
    {kStrPort, "Port"},
    {kStrSecure, "Secure"},
    {kStrKeepConn, "Keep-conn"},
    {kStrExportOk, "Export COM port settings ok."},
    {kStrFileFormatError, "File format error."},
    {kStrAddressTakenAbort,
     "Newly added Ombrix IP Address is the same as previous selected. Abort."},
    {kStrComLimitAbort, "COM port number exceeds maximum limit. Abort."},
    {kStrImportOk, "Import COM port settings ok. Please select [Apply] to activate the settings."},
    {kStrDiscardChanges, "Do you really want to discard the changes?"},
    {kStrPortsSelected, "Port(s) Selected. 1st port is Port"},
    {kStrCloseBeforeApply,
     "The modified/removed COM port must to be closed first.\n\r\nDo you really want to apply "
     "the changes?"},
    {kStrAppliedChangeMode,
     "COM Port Configuration is applied successfully.\n\r\nRemember to change Ombrix operation "
     "mode to Driver/Zentra COM Mode."},
    {kStrComAssignedTwice, "COM number is assigned duplicated:"},
    {kStrInvalidIpAddress, "Invalid IP Address."},
    {kStrInvalidDataPort, "Invalid Data Port."},
    {kStrInvalidCommandPort, "Invalid Command Port."},
    {kStrSaveAndExit, "COM port configuration is changed. Save and exit?"},
    {kStrSameAddressSelected, "Selected targets included the same IP Address."},
    {kStrNoServerSelected, "No Ombrix is Selected."},
    {kStrDuplicateServerIps,
     "Duplicate Ombrix IPs detected. Please make sure the Ombrix IP Address is unique."},
    {kStrWinSockFail, "WinSock Fail. Please check your WinSock version."},
    {kStrActivateNow, "Do you want to activate the COM Port now?\n"},
    {kStrAppliedOk, "COM Port Configuration is applied ok."},
    {kStrApplyFailed,
     "COM Port Configuration is applied failed. Please shutdown all program and try "
     "again.\n\r\nIf you still get the same problem, please reboot your system and try again."},
    {kStrTimeoutRange, "Timeout range is 500..20000."},
    {kStrRestartSecureService,
     "To active the TCP port setting, Manager will restart Serivo\n\r\nSecure Service. Please "
     "close all COM ports now. Continue?"},
    {kStrSecureMinimumTimeout, "Security is enabled. The minimun timeout will be 5000ms."},
    {kStrComConflicts, ""},
    {kStrProductNameLabel, "Product Name: "},
    {kStrVersionLabel, "Version: "},
    {kStrCompanyLabel, "Company: "},
    {kStrProductName, "Ombrix Zentra COM Driver Management"},
    {kStrProductVersion, "1.0.1 Build 07053011"},
    {kStrCompanyName, "Tarv Technologies Co., Ltd."},
    {kStrColumnNo, "No"},
    {kStrColumnComPort, "COM Port"},
    {kStrColumnIpAddress, "IP Address"},
    {kStrColumnMode, "Mode"},
    {kStrColumnParameter, "Parameter"},
    {kStrTotalComPorts, "Total COM Port"},
    {kStrColumnModel, "Model"},
    {kStrColumnMacAddress, "MAC Address"},
    {kStrAddedMark, " +"},
    {kStrModifiedMark, " *"},
    {kStrSearchProgress, "Found %d Ombrix(s), remain timeout = %d second(s)"},
    // The windows' own refusals of number fields.
    {kStrNotAnInteger, "'%s' is not a valid integer value"},
    {kStrTcpPortRange, "The TCP port must be a number from 1 to 65535."},
};

}  // namespace

std::string LoadStr(StrId id) {
  // Finds the first row whose number is not below id. For 206, which has no row, that is the row
  // of 207, kStrPortsSelected.
  const auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                   [](const Entry& e, StrId value) { return e.id < value; });
  // The end test comes first because the end position must not be dereferenced: 702 would lie past
  // the last row, 701. The number test turns a near miss into an empty string; kStrNone, 0, lands
  // on the row of 100 and ends here too.
  if (it == std::end(kStrings) || it->id != id) return {};
  return it->text;
}

}  // namespace vsp::manager
