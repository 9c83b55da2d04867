// One pseudo-terminal pair that stands for a port: the host keeps the master, applications open
// the slave through a symbolic link at a fixed path. The master runs in packet mode, so reads
// from it start with a status byte (0 before data; otherwise flush and termios reports, see
// TIOCPKT_*). The host never keeps the slave open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "driver/tty/TermiosMapping.h"

namespace vsplink::tty {

class Pty {
 public:
  // A new pair in packet mode, its master non-blocking. Null with the reason on failure.
  static std::unique_ptr<Pty> Open(std::string* error);
  // Closes the master: an application that holds the slave sees the tty hang up (reads end,
  // writes fail with EIO) and the slave's node goes.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

  // The slave's termios, read and written through the master.
  bool GetSettings(TtySettings* settings) const;
  bool SetSettings(const TtySettings& settings) const;

  // Whether any process holds the slave open. The master reports a hang-up while nobody does.
  bool Held() const;

  // Throws away what was written to the master and not yet read from the slave, as a serial
  // port forgets unread input at its last close. Opens the slave for a moment to do it.
  void DiscardInput() const;

  // As root: the slave to group "dialout" with mode 0660, as serial ports are. Nothing to do
  // for others, or without that group.
  bool GrantToDialout(std::string* error) const;

 private:
  Pty(int master, std::string slavePath) : master_(master), slavePath_(std::move(slavePath)) {}

  int master_;
  std::string slavePath_;
};

// Makes `link` a symbolic link to `target`, replacing an older link in one step (a link to a
// temporary name renamed over it), so that opening `link` never finds it missing. Only a link
// to a pseudo-terminal slave (one a host made) is replaced: anything else at `link` is left
// alone and refused. The link is reached through its folder's descriptor, never followed.
bool PointLink(const std::filesystem::path& link, const std::string& target, std::string* error);

// Removes `link` when it is a symbolic link to `target`.
void RemoveLinkTo(const std::filesystem::path& link, const std::string& target);

}  // namespace vsplink::tty
