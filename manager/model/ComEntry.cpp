// The serial-parameter entry of a COM number in the profile's "Ports" section.
#include <cstdio>

#include "manager/model/Store.h"

namespace vsp::manager {
namespace {

// The entries of these four tables stand in the order of the record's indices, which ParseComEntry
// maps back, so both have to change together.
constexpr const char* kParityText[] = {",n", ",o", ",e", ",m", ",s"};
constexpr const char* kDataBitsText[] = {",5", ",6", ",7", ",8"};
constexpr const char* kStopBitsText[] = {",1", ",1.5", ",2 "};
constexpr const char* kFlowText[] = {" ", ",p", ",x"};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Indices 12, 0, 3, 0 and 1 give "9600,n,8,1,p". The Safe functions keep an out-of-range index
// from reading past a table.
std::string ComEntryText(const _COMINFO& r) {
  return std::to_string(BaudTable[SafeBaudIndex(r)]) + kParityText[SafeParityIndex(r)] +
         kDataBitsText[SafeDataBitsIndex(r)] + kStopBitsText[SafeStopBitsIndex(r)] +
         kFlowText[SafeFlowIndex(r)];
}

// comIndex counts from zero, so index 4 gives "COM5:".
std::string ComEntryKey(const _COMINFO& record) {
  return "COM" + std::to_string(record.comIndex + 1) + ":";
}

// Accepts any text: a missing or unknown field falls back to 9600, no parity, 8 data bits, 1 stop
// bit or no flow control. Letters match in lower case only, and fields after the fifth are
// ignored.
void ParseComEntry(std::string_view text, _COMINFO* r) {
  std::string_view fields[5];
  size_t count = 0;
  while (count < 5) {
    const size_t comma = text.find(',');
    fields[count++] = Trim(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  uint32_t baud = 0;
  for (const char c : fields[0]) {
    if (c < '0' || c > '9') break;
    // Growth stops above 100000000, so the product stays within 32 bits.
    baud = baud > 100000000 ? baud : baud * 10 + static_cast<uint32_t>(c - '0');
  }
  r->baudIndex = kBaudIndex9600;
  for (uint32_t i = 0; i < BaudTable.size(); ++i) {
    if (BaudTable[i] == baud) r->baudIndex = i;
  }
  const char parity = fields[1].empty() ? 0 : fields[1].front();
  r->parityIndex = parity == 'e'   ? 2
                   : parity == 'm' ? 3
                   : parity == 'o' ? 1
                   : parity == 's' ? 4
                                   : 0;
  const char dataBits = fields[2].empty() ? 0 : fields[2].front();
  r->dataBitsIndex = dataBits >= '5' && dataBits <= '8' ? static_cast<uint32_t>(dataBits - '5') : 3;
  // Trim has removed the blank that ComEntryText writes after "2", so the plain comparison
  // matches.
  r->stopBitsIndex = fields[3] == "1.5" ? 1 : fields[3] == "2" ? 2 : 0;
  const char flow = fields[4].empty() ? 0 : fields[4].front();
  r->flowIndex = flow == 'p' ? 1 : flow == 'x' ? 2 : 0;
}

}  // namespace vsp::manager
