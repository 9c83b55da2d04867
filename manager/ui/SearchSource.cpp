/*
 * Decides which found servers are listed and how many ports each brings, and formats their address
 * and name for display.
 */
#include "manager/ui/SearchSource.h"

#include <cstdio>

namespace vsp::manager::ui {

bool IsListedServer(const FoundServer& server) {
  return server.modelName.find("Ombrix") != std::string::npos && (server.modelCode >> 8) != 0x88;
}

int ServerPortCount(const FoundServer& server) {
  const std::string& name = server.modelName;
  return name.find("Ombrix A20") != std::string::npos ||
                 name.find("Ombrix B30") != std::string::npos
             ? 2
             : 1;
}

std::string MacText(const std::array<uint8_t, 6>& mac) {
  // Six pairs of digits, five colons and the closing zero make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string ModelText(const FoundServer& server) {
  std::string text = server.modelName;
  for (char& c : text) {
    // Works byte by byte, so a two-byte UTF-8 character shows as two question marks.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return text;
}

}  // namespace vsp::manager::ui
