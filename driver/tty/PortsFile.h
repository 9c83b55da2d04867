// The list of the host's ttys that any user may read: the file `ports` in the folder of the
// control socket, one line per port, "MAJOR MINOR COMn PTY-PATH\n" (the device number of the
// port's pseudo-terminal slave). A program tells from it, without asking the host, whether a
// descriptor is one of the ports' ttys. The file is replaced in one step (a temporary file
// renamed over it) whenever a tty is made, replaced or removed, and removed when the host stops.
// The folder is held open: every file operation is relative to it and follows no symbolic link.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vsplink::tty {

class PortsFile {
 public:
  using LogSink = std::function<void(const std::string&)>;

  explicit PortsFile(LogSink log) : log_(std::move(log)) {}
  // Remove().
  ~PortsFile();
  PortsFile(const PortsFile&) = delete;
  PortsFile& operator=(const PortsFile&) = delete;

  // Publishes at `file` from now on, writing the ports known so far. False with the reason
  // when its folder cannot be opened (the ports are then kept, unpublished).
  bool PublishAt(const std::filesystem::path& file, std::string* error);
  // Removes the file and publishes no more.
  void Remove();

  // The port `name` ("COM5") has the tty `slavePath` now.
  void Set(const std::string& name, const std::string& slavePath);
  // The port `name` no longer has the tty `slavePath` (a newer one it has is kept).
  void Drop(const std::string& name, const std::string& slavePath);

  // The file's text for these ports.
  struct Entry {
    dev_t rdev = 0;
    std::string slavePath;
  };
  static std::string Format(const std::map<std::string, Entry>& ports);

 private:
  // Writes the file if publishing; logs when writing starts to fail.
  void WriteLocked();
  bool WriteFile(std::string* failure);

  LogSink log_;
  std::mutex mutex_;
  std::map<std::string, Entry> ports_;  // by name, ordered as "COM10" < "COM5" (any order will do)
  int folder_ = -1;                     // the folder of the file, while publishing
  std::string name_;                    // the file's name in it
  bool failing_ = false;                // the last write failed (and was logged)
};

}  // namespace vsplink::tty
