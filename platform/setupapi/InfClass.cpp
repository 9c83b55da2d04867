/*
 * Finds the setup class that INF text declares. ParseInfClass turns the bytes into UTF-8, loads
 * them with SimpleIni and reads both values through Lookup, which strips quotes and resolves
 * %name%. The outputs are written only after all checks have passed, so a failed call leaves them
 * as they were.
 */
#include "platform/setupapi/InfClass.h"

#include <SimpleIni.h>

#include <optional>

#include "platform/registry/Hive.h"

namespace vsp::setupapi {
namespace {

std::string ToUtf8(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string units;
    // After the mark, bytes pair up low first: 41 00 gives U+0041. An odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                     (static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return registry::Utf16ToUtf8(units);
  }
  return std::string(bytes);
}

std::string Unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::optional<std::string> Lookup(const CSimpleIniA& ini, const char* section, const char* key) {
  const char* value = ini.GetValue(section, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string text = Unquote(value);
  // Only one level is resolved, and a name that [Strings] lacks counts as a missing value, which
  // ends as NoClass.
  if (text.size() >= 2 && text.front() == '%' && text.back() == '%') {
    const std::string name = text.substr(1, text.size() - 2);
    const char* replaced = ini.GetValue("Strings", name.c_str(), nullptr);
    if (replaced == nullptr) return std::nullopt;
    text = Unquote(replaced);
  }
  return text;
}

}  // namespace

InfClassResult ParseInfClass(std::string_view bytes, Guid* classGuid, std::string* className) {
  CSimpleIniA ini;
  ini.SetAllowKeyOnly(true);
  ini.SetMultiKey(false);
  if (ini.LoadData(ToUtf8(bytes)) < 0) return InfClassResult::NoVersion;
  // SimpleIni returns -1 for a section that does not exist; an empty one has size 0 and goes on to
  // NoClass.
  if (ini.GetSectionSize("Version") < 0) return InfClassResult::NoVersion;
  const std::optional<std::string> name = Lookup(ini, "Version", "Class");
  const std::optional<std::string> guidText = Lookup(ini, "Version", "ClassGuid");
  if (!name || name->empty() || !guidText) return InfClassResult::NoClass;
  const std::optional<Guid> guid = Guid::Parse(*guidText);
  if (!guid) return InfClassResult::BadClassGuid;
  *classGuid = *guid;
  *className = *name;
  return InfClassResult::Ok;
}

}  // namespace vsp::setupapi
