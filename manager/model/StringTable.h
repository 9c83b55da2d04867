// The manager's string table: every user text by its number, each number by its name.
#pragma once

#include <string>

namespace vsp::manager {

enum StrId : int {
  kStrNone = 0,  // no string (a check that refused nothing)
  // List texts: COM names, modes and marks.
  kStrCom = 100,
  kStrHiPerformance = 102,
  kStrClassical = 103,
  kStrFifo = 104,
  kStrEnable = 105,
  kStrDisable = 106,
  kStrFastFlush = 107,
  kStrCurrent = 108,
  kStrInUse = 109,
  kStrAssigned = 110,
  kStrPort = 111,
  kStrSecure = 112,
  kStrKeepConn = 113,
  // Messages.
  kStrExportOk = 200,
  kStrFileFormatError = 201,
  kStrAddressTakenAbort = 202,
  kStrComLimitAbort = 203,
  kStrImportOk = 204,
  kStrDiscardChanges = 205,
  kStrPortsSelected = 207,
  kStrCloseBeforeApply = 208,
  kStrAppliedChangeMode = 210,
  kStrComAssignedTwice = 212,
  kStrInvalidIpAddress = 213,
  kStrInvalidDataPort = 214,
  kStrInvalidCommandPort = 215,
  kStrSaveAndExit = 217,
  kStrSameAddressSelected = 220,
  kStrNoServerSelected = 221,
  kStrDuplicateServerIps = 222,
  kStrWinSockFail = 223,
  kStrActivateNow = 224,
  kStrAppliedOk = 225,
  kStrApplyFailed = 226,
  kStrTimeoutRange = 227,
  kStrRestartSecureService = 228,
  kStrSecureMinimumTimeout = 229,
  kStrComConflicts = 230,
  // The about box.
  kStrProductNameLabel = 300,
  kStrVersionLabel = 301,
  kStrCompanyLabel = 302,
  kStrProductName = 401,
  kStrProductVersion = 402,
  kStrCompanyName = 403,
  // Column captions and the status bar.
  kStrColumnNo = 500,
  kStrColumnComPort = 501,
  kStrColumnIpAddress = 502,
  kStrColumnMode = 505,
  kStrColumnParameter = 506,
  kStrTotalComPorts = 508,
  kStrColumnModel = 509,
  kStrColumnMacAddress = 510,
  // Marks and the search dialog.
  kStrAddedMark = 604,
  kStrModifiedMark = 606,
  kStrSearchProgress = 607,
  // The windows' own refusals of number fields.
  kStrNotAnInteger = 700,
  kStrTcpPortRange = 701,
};

// The text of string `id`; empty for a number the table does not hold.
std::string LoadStr(StrId id);

}  // namespace vsp::manager
