// The video-server search against devsim: how long a search takes to deliver 30 servers that
// answer on two interfaces, and how long StopSearch takes while the search listens.
//
// Everything runs in network namespaces made here: the benchmark itself enters the searching
// namespace before the first search, so no broadcast leaves it. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "manager/discovery/VSock.h"
#include "manager/discovery/tests/NetLab.h"

namespace {

using vsp::manager::discovery::DiscoveredDevice;
using vsp::manager::discovery::VSock;
using Clock = std::chrono::steady_clock;

constexpr int kServersPerInterface = 15;

// Counts deliveries and wakes whoever waits for a number of them.
class Deliveries {
 public:
  static int OnEvent(void* target, int event, const DiscoveredDevice*) {
    auto* self = static_cast<Deliveries*>(target);
    if (event != VSock::kEventFound) return 0;
    {
      std::lock_guard<std::mutex> hold(self->mutex_);
      ++self->count_;
    }
    self->changed_.notify_all();
    return 0;
  }
  bool WaitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

void BM_SearchDeliversThirtyServers(benchmark::State& state) {
  for (auto _ : state) {
    Deliveries deliveries;
    VSock search;
    search.SetCallback(&deliveries, Deliveries::OnEvent);
    const Clock::time_point start = Clock::now();
    search.StartThreads();
    search.StartSearch(5000);
    const bool all = deliveries.WaitFor(2 * kServersPerInterface, std::chrono::seconds(5));
    const Clock::time_point end = Clock::now();
    search.StopSearch();
    if (!all) {
      state.SkipWithError("not all 30 servers were delivered");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_SearchDeliversThirtyServers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_StopSearchWhileListening(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    VSock search;
    search.StartThreads();
    while (!search.IsSearching()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stop at a different point of the listening slices each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + (round++ * 37) % 600));
    const Clock::time_point start = Clock::now();
    search.StopSearch();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_StopSearchWhileListening)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Two networks with 15 servers on each; the searcher's namespace, or empty.
std::string BuildLab(vsp::manager::discovery::testing::NetLab& lab) {
  const std::string searcher = lab.AddNamespace("s");
  if (searcher.empty()) return {};
  for (int net = 1; net <= 2; ++net) {
    const std::string servers = lab.AddNamespace("r" + std::to_string(net));
    const std::string prefix = "10.81." + std::to_string(net) + ".";
    if (servers.empty() || !lab.Connect(searcher, prefix + "1/24", servers, prefix + "2/24")) {
      return {};
    }
    std::vector<std::string> argv = {DEVSIM_PATH,      "--data-base", "0",
                                     "--command-base", "0",           "--quiet"};
    for (int i = 0; i < kServersPerInterface; ++i) {
      char server[64];
      std::snprintf(server, sizeof server, "Ombrix VS-2401,0x2401,00:1A:07:00:%02X:%02X", net, i);
      argv.insert(argv.end(), {"--search-server", server});
    }
    if (lab.Start(servers, argv) < 0) return {};
  }
  return searcher;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string why = vsp::manager::discovery::testing::NetLabUnavailable();
  if (!why.empty()) {
    std::printf("manager_search_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  auto lab = std::make_unique<vsp::manager::discovery::testing::NetLab>();
  const std::string searcher = BuildLab(*lab);
  if (searcher.empty()) {
    std::fprintf(stderr, "manager_search_bench: cannot build the namespaces: %s\n",
                 lab->error().c_str());
    return 1;
  }
  // From here on this thread, and the search threads it starts, live in the lab.
  const int fd = ::open(("/run/netns/" + searcher).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "manager_search_bench: cannot enter %s\n", searcher.c_str());
    return 1;
  }
  ::close(fd);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  lab.reset();
  return 0;
}
