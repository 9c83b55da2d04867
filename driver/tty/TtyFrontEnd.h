// The tty front end of the host: every started port appears as a tty at <dev-dir>/COMn for as
// long as the port's DOS name ("\DosDevices\COMn") exists. It follows the kernel's symbolic
// links: a COMn link created makes the port's tty, a link deleted ends it.
//
// In the host:
//   vsplink::tty::TtyFrontEnd ttys(options.devDir);
//   ttys.Attach();     // before the ports start (before KernelStart is fine)
//   ...
//   ttys.Release(pdo); // before a remove request to a port device at run time
//   ...
//   ttys.Stop();       // before the ports are removed at the end
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform/io.h"

namespace vsplink::tty {

class TtyPort;

class TtyFrontEnd {
 public:
  using LogSink = std::function<void(const std::string&)>;

  // Ttys are linked in `devDir` (made when missing). Messages ("COMn: …") go to `log`, called
  // from the ttys' own threads, or to stderr as "vsplinkd: COMn: …".
  explicit TtyFrontEnd(std::filesystem::path devDir, LogSink log = {});
  // Stop(), and the kernel's link observer is given up.
  ~TtyFrontEnd();
  TtyFrontEnd(const TtyFrontEnd&) = delete;
  TtyFrontEnd& operator=(const TtyFrontEnd&) = delete;

  // Installs the kernel's symbolic-link observer (the front end owns that one observer) and
  // makes ttys for the COMn links that exist already. Call it before the ports start: a link
  // deleted while Attach runs could otherwise leave its tty behind.
  void Attach();

  // Ends every tty: applications holding one see it hang up, the ports they held open are
  // closed, the links are removed. Later link events are ignored. Call it before the ports are
  // removed.
  void Stop();

  // Ends the tty of the port whose stack `device` belongs to (its physical device object, for
  // instance) and closes the port if an application held it open. Call it before the device is
  // sent its remove request: a port removed while open could no longer be closed (its tty is
  // then hung up and its open file let go of).
  void Release(PDEVICE_OBJECT device);

  // Whether the port whose stack `device` belongs to has its tty; false with the reason (the
  // link could not be made: "COM7: no tty: …") when it has none.
  bool HasTty(PDEVICE_OBJECT device, std::string* reason) const;

  // The ttys by port name ("COM5") with the pseudo-terminal each links to now.
  std::map<std::string, std::string> Ttys() const;
  // The tty of the port `name` ("COM5"); null when there is none. A tty found here may be
  // stopped meanwhile: its requests then fail.
  std::shared_ptr<TtyPort> Find(const std::string& name) const;
  // Every tty with its port name, ordered by name.
  std::vector<std::pair<std::string, std::shared_ptr<TtyPort>>> Ports() const;

  // "COM5" for "\DosDevices\COM5", "\??\COM5" or "\GLOBAL??\COM5"; empty for any other link.
  static std::string PortNameOf(std::u16string_view link);

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool attached_ = false;
};

}  // namespace vsplink::tty
