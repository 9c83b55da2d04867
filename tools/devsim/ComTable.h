// A value per COM number, and one for every COM number without its own: the answers of the name
// service and the routes of the secure service, set from the command line and at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vsp::devsim {

template <typename Value>
class ComTable {
 public:
  using TextOf = std::string (*)(const Value&);
  explicit ComTable(TextOf text) : text_(text) {}

  // `com` nullopt: the value of every COM number without one of its own.
  void Set(std::optional<uint32_t> com, const Value& value) {
    if (com) {
      values_[*com] = value;
    } else {
      default_ = value;
    }
  }
  void Remove(std::optional<uint32_t> com) {
    if (com) {
      values_.erase(*com);
    } else {
      default_.reset();
    }
  }
  std::optional<Value> For(uint32_t com) const {
    auto it = values_.find(com);
    if (it != values_.end()) return it->second;
    return default_;
  }
  // "COM=VALUE" lines by COM number, the default last as "*=VALUE".
  std::vector<std::string> Describe() const {
    std::vector<std::string> lines;
    for (const auto& [com, value] : values_)
      lines.push_back(std::to_string(com) + "=" + text_(value));
    if (default_) lines.push_back("*=" + text_(*default_));
    return lines;
  }

 private:
  TextOf text_;
  std::map<uint32_t, Value> values_;
  std::optional<Value> default_;
};

}  // namespace vsp::devsim
