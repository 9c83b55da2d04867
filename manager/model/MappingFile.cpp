/*
 * Turns the text of a settings file into checked port records, or into a list of named problems.
 * The header section is checked first, because its port count decides which port sections must
 * exist. Each section is then filled key by key through SetPortKey, which holds the range rules. A
 * section with a problem yields no record, but checking goes on so that one pass reports all that
 * is wrong with the sections.
 */
#include "manager/model/MappingFile.h"

#include <strings.h>

#include <algorithm>
#include <set>

#include "manager/model/IpText.h"

namespace vsp::manager {
namespace {

constexpr char kParameters[] = "Parameters";

// A string_view need not end in a null character, so the sizes are compared first and the length
// bounds the comparison.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only (blanks around them allowed); nullopt for anything else or more than
// ten digits.
std::optional<int64_t> Decimal(std::string_view text) {
  text = Trim(text);
  // Ten digits give at most 9999999999, so the sum below cannot overflow 64 bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string Range(int64_t low, int64_t high) {
  return std::to_string(low) + ".." + std::to_string(high);
}

// A number within low..high, or the reason it is not.
std::optional<std::string> NumberIn(std::string_view text, int64_t low, int64_t high,
                                    int64_t* value) {
  const std::optional<int64_t> number = Decimal(text);
  if (!number) {
    // A sign is not part of a decimal number here, but "-3" is plainly a number out of range.
    const std::string_view t = Trim(text);
    if (t.size() > 1 && t.front() == '-' && Decimal(t.substr(1))) {
      return "outside " + Range(low, high);
    }
    return "not a decimal number (" + Range(low, high) + ")";
  }
  // `value` is written only when the number is accepted; ReadMappingFile relies on this for its -1
  // start value.
  if (*number < low || *number > high) return "outside " + Range(low, high);
  *value = *number;
  return std::nullopt;
}

// "Port<n>" with n written without leading zeros: n, else 0.
int PortSectionNumber(std::string_view name) {
  // Lengths 5 to 14 mean "Port" plus one to ten characters. Returning 0 can stand for failure
  // because valid sections count from 1.
  if (name.size() <= 4 || name.size() > 14 || !SameName(name.substr(0, 4), "Port")) return 0;
  if (name[4] == '0') return 0;
  const std::optional<int64_t> n = Decimal(name.substr(4));
  // Decimal trims blanks, so "Port 3" would pass without the search for a space. The upper bound
  // keeps the cast to int exact.
  if (!n || *n > INT32_MAX || name.substr(4).find(' ') != std::string_view::npos) return 0;
  return static_cast<int>(*n);
}

}  // namespace

std::optional<uint32_t> ParseServerAddress(std::string_view text) {
  const std::optional<uint32_t> address = ParseDottedIp(text);
  if (!address) return std::nullopt;
  const uint32_t last = IpToHostOrder(*address) & 0xFF;
  if (last == 0 || last == 255) return std::nullopt;
  return address;
}

std::string PortKeyList() {
  std::string text;
  for (const std::string_view name : kPortKeys) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The result views the constant key table, not the argument, so it stays valid after `key` is
// gone.
std::optional<std::string_view> PortKeyName(std::string_view key) {
  for (const std::string_view name : kPortKeys) {
    if (SameName(name, key)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> SetPortKey(_COMINFO* record, std::string_view key, std::string_view text,
                                      int maxComCount) {
  // Taking the table's spelling here lets the comparisons below be exact, however the caller wrote
  // the key.
  const std::optional<std::string_view> name = PortKeyName(key);
  if (!name) {
    return "not a key of a port section (" + PortKeyList() + ")";
  }
  if (*name == "IP") {
    const std::optional<uint32_t> address = ParseServerAddress(text);
    if (!address) {
      return std::string("not a dotted IPv4 address of a server (a.b.c.d, the last number ") +
             "1..254)";
    }
    record->ip = *address;
    return std::nullopt;
  }
  int64_t value = 0;
  std::optional<std::string> refused;
  if (*name == "DataPort" || *name == "CommandPort") {
    refused = NumberIn(text, 1, 65535, &value);
  } else if (*name == "COMNO") {
    refused = NumberIn(text, 1, maxComCount, &value);
  } else if (*name == "NetworkTimeout") {
    refused = NumberIn(text, kMinNetTimeout, kMaxNetTimeout, &value);
  } else {
    // The remaining keys are 0/1 flags. A key newly added to kPortKeys also lands here, and is
    // stored only once it has its own line below.
    refused = NumberIn(text, 0, 1, &value);
  }
  // Returning before the assignments leaves the record unchanged when a value is refused.
  if (refused) return refused;
  if (*name == "DataPort") record->dataPort = PortToField(static_cast<uint16_t>(value));
  if (*name == "CommandPort") record->commandPort = PortToField(static_cast<uint16_t>(value));
  // COMNO=5 is stored as index 4; the lower bound of 1 keeps this from going below zero.
  if (*name == "COMNO") record->comIndex = static_cast<uint16_t>(value - 1);
  if (*name == "NetworkTimeout") record->netTimeout = static_cast<uint32_t>(value);
  if (*name == "TransmissionMode") record->txMode = static_cast<uint8_t>(value);
  if (*name == "FIFO") record->fifo = static_cast<uint8_t>(value);
  if (*name == "FastFlush") record->fastFlush = static_cast<uint8_t>(value);
  if (*name == "ReturnError") record->returnError = static_cast<uint8_t>(value);
  if (*name == "Reconnection") record->sessionRecovery = static_cast<uint8_t>(value);
  return std::nullopt;
}

std::string ProblemText(const std::filesystem::path& file, const FileProblem& problem) {
  std::string where;
  if (!problem.section.empty()) where += " [" + problem.section + "]";
  if (!problem.key.empty()) {
    where += " " + problem.key + (problem.value ? "=" + *problem.value : std::string());
  }
  // `where` starts with a blank of its own, so a blank is added only when it is empty: "map.ini:
  // reason".
  return file.string() + ":" + where + (where.empty() ? " " : ": ") + problem.reason;
}

MappingFileContents ReadMappingFile(const TCfgFile& file, int maxComCount) {
  MappingFileContents contents;
  if (!file.loadError().empty()) {
    contents.fileProblems.push_back({"", "", std::nullopt, file.loadError()});
    return contents;
  }
  if (!file.SectionExists(kParameters)) {
    contents.fileProblems.push_back(
        {"", "", std::nullopt, "no [Parameters] section: not a mapping file"});
    return contents;
  }
  // -1 means no valid count has been read, which tells a missing Total_Ports from a count of 0.
  int64_t total = -1;
  for (const std::string& key : file.Keys(kParameters)) {
    const std::string value = file.ReadString(kParameters, key).value_or("");
    if (SameName(key, "Total_Ports")) {
      // Capping the count at the number of COM ports also bounds the loop over sections below.
      if (const auto refused = NumberIn(value, 0, maxComCount, &total)) {
        contents.fileProblems.push_back({kParameters, key, value, *refused});
      }
    } else if (!SameName(key, "SessionRecovery")) {
      contents.fileProblems.push_back(
          {kParameters, key, value, "not a key of [Parameters] (Total_Ports, SessionRecovery)"});
    }
  }
  // A count that was present but refused has already been reported, so it is not called missing
  // too.
  if (total < 0 && contents.fileProblems.empty()) {
    contents.fileProblems.push_back({kParameters, "Total_Ports", std::nullopt, "missing"});
  }
  if (!contents.fileProblems.empty()) return contents;

  std::set<int> present;
  for (const std::string& section : file.Sections()) {
    if (SameName(section, kParameters)) continue;
    const int n = PortSectionNumber(section);
    // Catches names that are no port section (0) as well as numbers past the count: Port4 is
    // refused when Total_Ports=3.
    if (n < 1 || n > total) {
      contents.sectionProblems.push_back(
          {section, "", std::nullopt,
           "not a section of this file (Parameters, Port1..Port" + std::to_string(total) +
               " as Total_Ports=" + std::to_string(total) + " says)"});
      continue;
    }
    present.insert(n);
  }
  // Going by number rather than file order yields the records in sequence and finds each gap.
  for (int n = 1; n <= total; ++n) {
    const std::string section = "Port" + std::to_string(n);
    if (present.count(n) == 0) {
      contents.sectionProblems.push_back(
          {section, "", std::nullopt, "missing (Total_Ports=" + std::to_string(total) + ")"});
      continue;
    }
    FileRecord entry;
    entry.section = section;
    _COMINFO& record = entry.record;
    // Defaults go in before the keys are read, so that values from the file override them.
    ApplyOptionDefaults(&record);
    record.fastFlush = 0;  // a file without the key means 0
    bool refused = false;
    for (const std::string& key : file.Keys(section)) {
      const std::string value = file.ReadString(section, key).value_or("");
      if (const auto reason = SetPortKey(&record, key, value, maxComCount)) {
        contents.sectionProblems.push_back({section, key, value, *reason});
        // The loop carries on after a refusal so that every bad key of the section is reported.
        refused = true;
      } else if (SameName(key, "COMNO")) {
        entry.comGiven = true;
      }
    }
    // This looks at presence only; a required key with a bad value was already reported above and
    // is not listed twice.
    for (const std::string_view required : {"IP", "DataPort", "CommandPort"}) {
      if (!file.ReadString(section, required)) {
        contents.sectionProblems.push_back(
            {section, std::string(required), std::nullopt, "missing"});
        refused = true;
      }
    }
    record.added = 1;
    if (!refused) contents.records.push_back(std::move(entry));
  }
  return contents;
}

}  // namespace vsp::manager
