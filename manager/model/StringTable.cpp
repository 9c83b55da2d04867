#include "manager/model/StringTable.h"

#include <algorithm>
#include <iterator>

namespace vsp::manager {
namespace {

struct Entry {
  int id;
  const char* text;
};

// Sorted by number.
constexpr Entry kStrings[] = {
    {100, "COM"},
    {102, "Hi-Performance"},
    {103, "Classical"},
    {104, "FIFO"},
    {105, "Enable"},
    {106, "Disable"},
    {107, "Fast Flush"},
    {108, "current"},
    {109, "in use"},
    {110, "assigned"},
    {111, "Port"},
    {112, "Secure"},
    {113, "Keep-conn"},
    {200, "Export COM port settings ok."},
    {201, "File format error."},
    {202, "Newly added Ombrix IP Address is the same as previous selected. Abort."},
    {203, "COM port number exceeds maximum limit. Abort."},
    {204, "Import COM port settings ok. Please select [Apply] to activate the settings."},
    {205, "Do you really want to discard the changes?"},
    {207, "Port(s) Selected. 1st port is Port"},
    {208,
     "The modified/removed COM port must to be closed first.\n\r\nDo you really want to apply "
     "the changes?"},
    {210,
     "COM Port Configuration is applied successfully.\n\r\nRemember to change Ombrix operation "
     "mode to Driver/Zentra COM Mode."},
    {212, "COM number is assigned duplicated:"},
    {213, "Invalid IP Address."},
    {214, "Invalid Data Port."},
    {215, "Invalid Command Port."},
    {217, "COM port configuration is changed. Save and exit?"},
    {220, "Selected targets included the same IP Address."},
    {221, "No Ombrix is Selected."},
    {222, "Duplicate Ombrix IPs detected. Please make sure the Ombrix IP Address is unique."},
    {223, "WinSock Fail. Please check your WinSock version."},
    {224, "Do you want to activate the COM Port now?\n"},
    {225, "COM Port Configuration is applied ok."},
    {226,
     "COM Port Configuration is applied failed. Please shutdown all program and try "
     "again.\n\r\nIf you still get the same problem, please reboot your system and try again."},
    {227, "Timeout range is 500..20000."},
    {228,
     "To active the TCP port setting, Manager will restart Serivo\n\r\nSecure Service. Please "
     "close all COM ports now. Continue?"},
    {229, "Security is enabled. The minimun timeout will be 5000ms."},
    {230, ""},
    {300, "Product Name: "},
    {301, "Version: "},
    {302, "Company: "},
    {401, "Ombrix Zentra COM Driver Management"},
    {402, "1.0.1 Build 07053011"},
    {403, "Tarv Technologies Co., Ltd."},
    {500, "No"},
    {501, "COM Port"},
    {502, "IP Address"},
    {505, "Mode"},
    {506, "Parameter"},
    {508, "Total COM Port"},
    {509, "Model"},
    {510, "MAC Address"},
    {604, " +"},
    {606, " *"},
    {607, "Found %d Ombrix(s), remain timeout = %d second(s)"},
    // The windows' own refusals of number fields.
    {700, "'%s' is not a valid integer value"},
    {701, "The TCP port must be a number from 1 to 65535."},
};

}  // namespace

std::string LoadStr(int id) {
  const auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                   [](const Entry& e, int value) { return e.id < value; });
  if (it == std::end(kStrings) || it->id != id) return {};
  return it->text;
}

}  // namespace vsp::manager
