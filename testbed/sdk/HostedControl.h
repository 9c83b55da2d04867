// A video control hosted in a window of the test bed, and the controls installed on this machine
// by class identifier.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "testbed/core/Dispatch.h"

class QWidget;

namespace vsp::testbed {

// The class identifier the test bed's dialog template names for its video control.
inline constexpr const char* kOmbrixSdkClassId = "{4F6D6272-6978-5344-4B00-0000000000A1}";

class IHostedControl : public IDispatchControl {
 public:
  // The window the control draws in. The control object owns it; the host only places it.
  virtual QWidget* Window() = 0;
};

class ControlRegistry {
 public:
  using Creator = std::function<std::unique_ptr<IHostedControl>()>;
  void Register(std::string classId, Creator creator) {
    creators_[std::move(classId)] = std::move(creator);
  }
  // A new control of that class; null when none is installed under it.
  std::unique_ptr<IHostedControl> Create(std::string_view classId) const {
    const auto it = creators_.find(std::string(classId));
    return it == creators_.end() || !it->second ? nullptr : it->second();
  }

 private:
  std::map<std::string, Creator, std::less<>> creators_;
};

}  // namespace vsp::testbed
