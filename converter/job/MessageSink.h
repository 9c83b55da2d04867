// Where a conversion sends what the user must see. The window shows messages in message boxes,
// the command line prints them; tests record them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vsp::converter {

enum class Severity { Info, Warning, Error };

struct Message {
  Severity severity = Severity::Info;
  std::string caption;         // the message box caption: "info", "Warning", "Error"
  std::string text;            // the system's text, shown as it is
  std::string detail;          // the system's reason (strerror), empty when there is none
  std::filesystem::path file;  // the recording the message is about, empty when none
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Show(const Message& message) = 0;
  // How far the conversion of the current file has got, in bytes of the recording. Called
  // now and then, from the converting thread; `done` only grows and ends at `total`.
  virtual void Progress(uint64_t done, uint64_t total) {
    (void)done;
    (void)total;
  }
};

}  // namespace vsp::converter
