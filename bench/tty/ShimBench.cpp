// What the preload library adds to a terminal call on a descriptor that is not a port's tty:
// telling it apart (a stat of the descriptor and of the host's list of ttys; the list is read
// again only when it changes), beside the cost of the call itself.
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "tools/vsprun/TtyIdentity.h"

namespace {

struct Rig {
  int master = -1;
  int slave = -1;   // a pty the host does not list
  int listed = -1;  // one it lists
  int listedMaster = -1;
  int pipeEnds[2] = {-1, -1};
  std::string folder;
  std::string list;

  Rig() {
    char name[64];
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    openpty(&listedMaster, &listed, name, nullptr, nullptr);
    pipe(pipeEnds);
    char pattern[] = "/tmp/vsp-shim-bench-XXXXXX";
    folder = mkdtemp(pattern);
    list = folder + "/ports";
    // A host with 64 ports, the listed pty last.
    struct stat node {};
    fstat(listed, &node);
    std::ofstream out(list);
    for (int i = 1; i < 64; ++i)
      out << "136 " << 200 + i << " COM" << i << " /dev/pts/" << 200 + i << "\n";
    out << major(node.st_rdev) << " " << minor(node.st_rdev) << " COM64 " << name << "\n";
  }
  ~Rig() {
    for (const int fd : {master, slave, listed, listedMaster, pipeEnds[0], pipeEnds[1]}) close(fd);
    unlink(list.c_str());
    rmdir(folder.c_str());
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void TcgetattrItself(benchmark::State& state) {
  termios settings{};
  for (auto _ : state) benchmark::DoNotOptimize(tcgetattr(TheRig().slave, &settings));
}
BENCHMARK(TcgetattrItself);

// The check on the descriptor `fd` chooses, against the list `list` chooses.
template <typename Fd, typename List>
void Check(benchmark::State& state, Fd fd, List list) {
  vsp::vsprun::TtyPath tty;
  const std::string file = list(TheRig());
  const int descriptor = fd(TheRig());
  for (auto _ : state) {
    benchmark::DoNotOptimize(vsp::vsprun::IsPortTty(descriptor, &tty, file.c_str()));
  }
}
const auto kUnlisted = [](const Rig& rig) { return rig.slave; };
const auto kList = [](const Rig& rig) { return rig.list; };
BENCHMARK_CAPTURE(Check, PtyNotListed, kUnlisted, kList);
BENCHMARK_CAPTURE(Check, PtyWithoutHost, kUnlisted,
                  [](const Rig& rig) { return rig.folder + "/none"; });
BENCHMARK_CAPTURE(
    Check, Pipe, [](const Rig& rig) { return rig.pipeEnds[0]; }, kList);
// For comparison: a port's tty (which then costs a request to the host anyway).
BENCHMARK_CAPTURE(
    Check, ListedPty, [](const Rig& rig) { return rig.listed; }, kList);

}  // namespace

BENCHMARK_MAIN();
