// Where the manager's messages go: message boxes in the window, lines on the command line.
#pragma once

#include <string>

namespace vsp::manager {

enum class MessageKind { Information, Warning, Error };

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Show(MessageKind kind, const std::string& text) = 0;
};

}  // namespace vsp::manager
