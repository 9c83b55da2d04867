// devsim as a program: the server (event loop, simulator, control socket) and the client mode
// that sends one command to a running server.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/devsim/ControlSocket.h"
#include "tools/devsim/EventLoop.h"
#include "tools/devsim/Options.h"
#include "tools/devsim/Simulator.h"

namespace vsp::devsim {

class Devsim {
 public:
  explicit Devsim(const Options& options);
  ~Devsim();
  Devsim(const Devsim&) = delete;
  Devsim& operator=(const Devsim&) = delete;

  // Opens the ports, the services and, last, the control socket.
  bool Open(std::string* error);
  // What the program prints once it is ready, one line each.
  std::vector<std::string> ReadyLines();
  // Runs until Stop() (from any thread), "quit" on the control socket, or a signal that
  // WatchSignals() was asked to watch.
  void Run();
  void Stop() { loop_.Stop(); }
  // SIGINT and SIGTERM stop Run(); call before starting other threads.
  bool WatchSignals(std::string* error);

  Simulator& simulator() { return *simulator_; }

 private:
  Options options_;
  EventLoop loop_;
  std::unique_ptr<Simulator> simulator_;
  std::unique_ptr<ControlSocket> control_;
  int signalFd_ = -1;
};

// The whole program; `args` excludes the program name. Returns the exit code.
int RunProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Client mode: sends `command` (words joined by blanks) to the control socket at `path`, writes
// the answer's lines to `out` and an error to `err`. 0: "ok", 1: an error, 2: no answer.
int RunControlClient(const std::string& path, const std::vector<std::string>& command,
                     std::ostream& out, std::ostream& err);

}  // namespace vsp::devsim
