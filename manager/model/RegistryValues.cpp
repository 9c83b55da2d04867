/*
 * Wraps single-value registry reads and writes so that callers deal in optionals and bools instead
 * of status codes. The readers fold a failed query and over-long data into the same nullopt, and
 * the writers report true only when the hive answers Ok. Nothing is kept between calls, so the
 * caller supplies the hive each time.
 */
#include "manager/model/RegistryValues.h"

#include <vector>

namespace vsp::manager {

using registry::Status;
using registry::ValueType;

std::optional<uint32_t> ReadDword(registry::Hive& hive, registry::KeyId key,
                                  std::string_view name) {
  registry::Value value;
  if (hive.QueryValue(key, name, &value) != Status::Ok || value.data.size() > 4) {
    return std::nullopt;
  }
  uint32_t result = 0;
  // Lowest byte first: the bytes 41 9C give 0x41 | 0x9C00 = 0x9C41, or 40001. Empty data skips the
  // loop and reads as 0, not as absent.
  for (size_t i = 0; i < value.data.size(); ++i) result |= uint32_t{value.data[i]} << (8 * i);
  return result;
}

std::optional<std::string> ReadSz(registry::Hive& hive, registry::KeyId key, std::string_view name,
                                  size_t maxBytes) {
  registry::Value value;
  // The limit counts raw bytes before conversion, terminator included.
  if (hive.QueryValue(key, name, &value) != Status::Ok || value.data.size() > maxBytes) {
    return std::nullopt;
  }
  return registry::SzText(value.data);
}

bool WriteDword(registry::Hive& hive, registry::KeyId key, std::string_view name, uint32_t value) {
  return hive.SetValue(key, name, ValueType::Dword, registry::DwordData(value)) == Status::Ok;
}

bool WriteSz(registry::Hive& hive, registry::KeyId key, std::string_view name,
             std::string_view text) {
  return hive.SetValue(key, name, ValueType::Sz, registry::SzData(text)) == Status::Ok;
}

bool WriteBinary(registry::Hive& hive, registry::KeyId key, std::string_view name,
                 std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> data(bytes);
  return hive.SetValue(key, name, ValueType::Binary, data) == Status::Ok;
}

bool KeyExists(registry::Hive& hive, std::string_view path) {
  registry::KeyId key = 0;
  // Any answer but "not found" counts as present, so that searches for a free name never
  // pick a key that merely could not be read.
  return hive.OpenKey(registry::kMachineKey, path, &key) != Status::NotFound;
}

}  // namespace vsp::manager
