// Network namespaces joined by veth pairs, made for one test (or benchmark) and removed with
// it, so that broadcasts stay inside them: nothing here touches the machine's own namespace.
// The searching side runs in a child process that has entered a namespace of the lab.
//
//   NetLab lab;
//   const std::string searcher = lab.AddNamespace("s");
//   const std::string servers = lab.AddNamespace("r");
//   lab.Connect(searcher, "10.81.1.1/24", servers, "10.81.1.2/24");
//   lab.Start(servers, {DEVSIM_PATH, "--search-server", ...});
//   const auto result = lab.RunInside(searcher, [] { ...search...; return text; });
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vsp::manager::discovery::testing {

// Why network namespaces cannot be made here (not root, no `ip`); empty when they can.
std::string NetLabUnavailable();

class NetLab {
 public:
  NetLab();
  // Stops the programs started in the lab and removes its namespaces.
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A new namespace with its loopback up and reverse-path filtering off (a server may answer
  // from an address of another network); its name, or empty on failure (see error()).
  std::string AddNamespace(const std::string& tag);
  // A veth pair, one end in `a` with address `cidrA` ("10.81.1.1/24"), the other in `b`.
  bool Connect(const std::string& a, const std::string& cidrA, const std::string& b,
               const std::string& cidrB);
  // One more address on the loopback of `ns` ("10.81.1.50/32").
  bool AddLoopbackAddress(const std::string& ns, const std::string& cidr);

  // Runs `body` in a child process that has entered `ns`; what it returns, or nullopt when the
  // child could not enter the namespace, died, or took longer than `timeoutMs`.
  std::optional<std::string> RunInside(const std::string& ns,
                                       const std::function<std::string()>& body,
                                       int timeoutMs = 60000);

  // Starts `argv` (a program path and its arguments) inside `ns`, its output into a file of
  // the lab; with `readyLine`, waits until its output has that line. The index of the
  // program, or -1 (see error()).
  int Start(const std::string& ns, const std::vector<std::string>& argv,
            const std::string& readyLine = "ready", int timeoutMs = 10000);
  // Runs `argv` inside `ns` to its end; the exit code (-1: killed, or over `timeoutMs`) and
  // what it wrote to stdout and stderr.
  int Run(const std::string& ns, const std::vector<std::string>& argv, std::string* out,
          std::string* err, int timeoutMs = 60000);
  // Stops a started program (SIGTERM); its exit code, or -1.
  int Stop(int program);

  // A file of the lab's own folder (for logs).
  std::filesystem::path File(const std::string& name) const { return dir_ / name; }
  const std::string& error() const { return error_; }

 private:
  struct Program {
    pid_t pid;
    std::filesystem::path output;
  };
  bool Ip(const std::vector<std::string>& args);
  pid_t Spawn(const std::string& ns, const std::vector<std::string>& argv,
              const std::filesystem::path& out, const std::filesystem::path& err);

  std::string prefix_;
  std::filesystem::path dir_;
  std::vector<std::string> namespaces_;
  std::vector<Program> programs_;
  int links_ = 0;
  std::string error_;
};

// The text of a file, empty when there is none.
std::string ReadText(const std::filesystem::path& path);

// Milliseconds of a monotonic clock.
int64_t NowMs();

}  // namespace vsp::manager::discovery::testing
