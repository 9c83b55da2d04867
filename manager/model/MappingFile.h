// The mapping file read strictly, as the command line imports it: every key of a port section
// is checked against its range, and whatever is wrong is named (section, key, value, why)
// instead of being read as a default. The same key checks serve `ombmap add` and `ombmap set`.
//
//   [Parameters]  Total_Ports (0..COM count), SessionRecovery (written as 1, not read)
//   [PortN]       IP, DataPort, CommandPort (required), COMNO, TransmissionMode, FIFO,
//                 FastFlush, NetworkTimeout, ReturnError, Reconnection
//
// docs/mapping-file.md describes each key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/model/CfgFile.h"
#include "manager/model/ComInfo.h"

namespace vsp::manager {

inline constexpr uint32_t kMinNetTimeout = 500;
inline constexpr uint32_t kMaxNetTimeout = 20000;

// The keys of a port section, in the order export writes them.
inline constexpr std::string_view kPortKeys[] = {
    "IP",   "DataPort",  "CommandPort",    "COMNO",       "TransmissionMode",
    "FIFO", "FastFlush", "NetworkTimeout", "ReturnError", "Reconnection"};

// "IP, DataPort, ..., Reconnection": the keys for messages.
std::string PortKeyList();

// The address rule of the manual add: a dotted IPv4 address whose last number is neither 0
// nor 255. The address in network byte order, or nullopt.
std::optional<uint32_t> ParseServerAddress(std::string_view text);

// Sets one key of a port section on `record` from its text. The reason it is refused, or
// nullopt when it was set. `maxComCount` bounds COMNO. Key names are matched without regard
// to case, as ini files are.
std::optional<std::string> SetPortKey(_COMINFO* record, std::string_view key, std::string_view text,
                                      int maxComCount);
// The key's name as the file spells it, or nullopt for a key that is not a port key.
std::optional<std::string_view> PortKeyName(std::string_view key);

// Something in the file that cannot be imported. `key` is empty when the whole section is
// meant; `value` is nullopt when the key is missing.
struct FileProblem {
  std::string section;
  std::string key;
  std::optional<std::string> value;
  std::string reason;
};
// "map.ini: [Port2] COMNO=9999: outside 1..256".
std::string ProblemText(const std::filesystem::path& file, const FileProblem& problem);

// One port section that passed its checks.
struct FileRecord {
  std::string section;
  _COMINFO record;  // options not in the file at the values a missing key reads as
  bool comGiven = false;
};

struct MappingFileContents {
  // Problems that make the whole file unusable (unreadable, no or bad "Parameters").
  std::vector<FileProblem> fileProblems;
  // Problems of single sections: those sections are not imported.
  std::vector<FileProblem> sectionProblems;
  std::vector<FileRecord> records;  // in the order of their numbers
};

// Reads and checks the whole file. Nothing in it is trusted: counts, names and values.
MappingFileContents ReadMappingFile(const TCfgFile& file, int maxComCount);

}  // namespace vsp::manager
