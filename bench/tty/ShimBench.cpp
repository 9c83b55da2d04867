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

void CheckPtyNotListed(benchmark::State& state) {
  vsp::vsprun::TtyPath tty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vsp::vsprun::IsPortTty(TheRig().slave, &tty, TheRig().list.c_str()));
  }
}
BENCHMARK(CheckPtyNotListed);

void CheckPtyWithoutHost(benchmark::State& state) {
  vsp::vsprun::TtyPath tty;
  const std::string none = TheRig().folder + "/none";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vsp::vsprun::IsPortTty(TheRig().slave, &tty, none.c_str()));
  }
}
BENCHMARK(CheckPtyWithoutHost);

void CheckPipe(benchmark::State& state) {
  vsp::vsprun::TtyPath tty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vsp::vsprun::IsPortTty(TheRig().pipeEnds[0], &tty, TheRig().list.c_str()));
  }
}
BENCHMARK(CheckPipe);

// For comparison: a port's tty (which then costs a request to the host anyway).
void CheckListedPty(benchmark::State& state) {
  vsp::vsprun::TtyPath tty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vsp::vsprun::IsPortTty(TheRig().listed, &tty, TheRig().list.c_str()));
  }
}
BENCHMARK(CheckListedPty);

}  // namespace

BENCHMARK_MAIN();
