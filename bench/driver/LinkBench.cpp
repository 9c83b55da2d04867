// A port against a devsim process over loopback, through the whole driver: write throughput in
// both transmission modes to a sinking port, read throughput from a sourcing one, and the echo
// round trip. Besides the times, each reports the CPU seconds this process spent per MiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/platform/kernel.h"
#include "driver/platform/userio.h"
#include "driver/port/Driver.h"
#include "driver/port/SerialInterface.h"
#include "platform/registry/Hive.h"

extern char** environ;

namespace {

using vsp::registry::DwordData;
using vsp::registry::KeyId;
using vsp::registry::ValueType;

// devsim's serial ports: 1 sinks, 2 sources as fast as it can, 3 echoes.
enum DevicePort { kSink = 1, kSource = 2, kEcho = 3 };

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The devsim program, its ports read from its ready lines.
class DevsimProcess {
 public:
  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {DEVSIM_PATH,      "--ports", "3",      "--data-base", "0",
                          "--command-base", "0",       "--mode", "1=sink",      "--mode",
                          "2=source:0",     "--mode",  "3=echo", "--quiet",     nullptr};
    const int spawned =
        posix_spawn(&pid_, DEVSIM_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) return false;
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, lines) != nullptr) {
      std::istringstream words(line);
      std::string word, data, command;
      int n = 0;
      words >> word;
      if (word == "ready") break;
      if (word != "port") continue;
      words >> n >> word >> data >> word >> command;
      data_.push_back(static_cast<ULONG>(std::stoul(data.substr(data.rfind(':') + 1))));
      command_.push_back(static_cast<ULONG>(std::stoul(command.substr(command.rfind(':') + 1))));
    }
    fclose(lines);
    return data_.size() == 3;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ULONG DataPort(int n) const { return data_.at(static_cast<size_t>(n - 1)); }
  ULONG CommandPort(int n) const { return command_.at(static_cast<size_t>(n - 1)); }

 private:
  pid_t pid_ = -1;
  std::vector<ULONG> data_, command_;
};

// One port device (COM9) on a kernel of its own, pointed at one devsim port per open.
class BenchLink {
 public:
  bool Start() {
    if (!devsim_.Start()) return false;
    std::string pattern = (std::filesystem::temp_directory_path() / "vsp-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    root_ = pattern;
    std::string error;
    hive_ = vsp::registry::Hive::Open(root_, &error);
    if (hive_ == nullptr || KernelStart(hive_.get()) != STATUS_SUCCESS) return false;
    KeyId key = 0;
    hive_->CreateKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP", true, &key);
    hive_->CreateKey(vsp::registry::kMachineKey, std::string(kInstance) + "\\Device Parameters",
                     false, &parameters_);
    Set("IPAddress", 0x7F000001);
    Set("COMNO", 9);
    Set("DataPort", devsim_.DataPort(kSink));  // a port needs both to be added
    Set("CommandPort", devsim_.CommandPort(kSink));
    driver_ = IoCreateDriverObject(u"\\Driver\\vsplink", u"vsplink");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vsplink");
    if (vsplink::DriverEntry(driver_, &path) != STATUS_SUCCESS) return false;
    if (IoCreateRootDevice(kInstance, &pdo_) != STATUS_SUCCESS) return false;
    if (vsplink::AddDevice(driver_, pdo_) != STATUS_SUCCESS) return false;
    if (IoSendPnpRequest(pdo_, IRP_MN_START_DEVICE) != STATUS_SUCCESS) return false;
    device_ = IoGetAttachedDevice(pdo_);
    return true;
  }

  // Opens COM9 to devsim's `port` in `mode` (0 high performance, 1 classical) unless it is so
  // open already.
  bool Use(int port, ULONG mode) {
    if (file_ != nullptr && port == port_ && mode == mode_) return true;
    Close();
    Set("DataPort", devsim_.DataPort(port));
    Set("CommandPort", devsim_.CommandPort(port));
    Set("TransmissionMode", mode);
    if (IoOpenUserFile(u"\\DosDevices\\COM9", &file_) != STATUS_SUCCESS) return false;
    port_ = port;
    mode_ = mode;
    return true;
  }

  void Close() {
    if (file_ != nullptr) IoCloseUserFile(file_);
    file_ = nullptr;
  }

  void Stop() {
    Close();
    if (pdo_ != nullptr) {
      IoSendPnpRequest(pdo_, IRP_MN_REMOVE_DEVICE);
      IoDeleteRootDevice(pdo_);
    }
    if (driver_ != nullptr) {
      vsplink::DriverUnload(driver_);
      IoDeleteDriverObject(driver_);
    }
    KernelStop();
    hive_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    devsim_.Stop();
  }

  // Issues a request and waits for it; false unless it succeeded with `length` bytes.
  bool Write(const std::vector<UCHAR>& data) {
    return Finish(IoIssueWrite(device_, file_, data.data(), static_cast<ULONG>(data.size())),
                  data.size());
  }
  bool Read(ULONG length) { return Finish(IoIssueRead(device_, file_, length), length); }

 private:
  static constexpr char kInstance[] = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000";

  void Set(const char* name, ULONG value) {
    hive_->SetValue(parameters_, name, ValueType::Dword, DwordData(value));
  }
  static bool Finish(PUSER_REQUEST request, size_t length) {
    if (request == nullptr) return false;
    IoWaitUserRequest(request, USER_WAIT_INFINITE);
    const IO_STATUS_BLOCK status = IoUserRequestStatus(request);
    IoFreeUserRequest(request);
    return status.Status == STATUS_SUCCESS && status.Information == length;
  }

  DevsimProcess devsim_;
  std::filesystem::path root_;
  std::unique_ptr<vsp::registry::Hive> hive_;
  KeyId parameters_ = 0;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  int port_ = 0;
  ULONG mode_ = 0;
};

BenchLink bench;

// Adds the process's CPU seconds per MiB moved to the figures.
class CpuPerMiB {
 public:
  CpuPerMiB() : start_(ProcessCpuSeconds()) {}
  void Report(benchmark::State& state, double bytes) {
    const double mib = bytes / (1024.0 * 1024.0);
    if (mib > 0) state.counters["cpu_s_per_MiB"] = (ProcessCpuSeconds() - start_) / mib;
  }

 private:
  double start_;
};

// 64 KiB writes to a sinking device; Arg: the transmission mode.
void BM_Write(benchmark::State& state) {
  const ULONG mode = static_cast<ULONG>(state.range(0));
  if (!bench.Use(kSink, mode)) return state.SkipWithError("open failed");
  const std::vector<UCHAR> block(65536, 0x5A);
  CpuPerMiB cpu;
  for (auto _ : state) {
    if (!bench.Write(block)) return state.SkipWithError("write failed");
  }
  const double bytes = static_cast<double>(state.iterations()) * block.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  cpu.Report(state, bytes);
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 KiB reads from a device that sends as fast as it can.
void BM_Read(benchmark::State& state) {
  if (!bench.Use(kSource, 0)) return state.SkipWithError("open failed");
  CpuPerMiB cpu;
  for (auto _ : state) {
    if (!bench.Read(65536)) return state.SkipWithError("read failed");
  }
  const double bytes = static_cast<double>(state.iterations()) * 65536;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  cpu.Report(state, bytes);
  bench.Close();  // the source would fill the ring again
}
BENCHMARK(BM_Read)->UseRealTime()->Unit(benchmark::kMillisecond);

// A write of Arg bytes and the read of its echo.
void BM_EchoRoundTrip(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  if (!bench.Use(kEcho, 0)) return state.SkipWithError("open failed");
  const std::vector<UCHAR> data(n, 0x41);
  for (auto _ : state) {
    if (!bench.Write(data) || !bench.Read(n)) return state.SkipWithError("echo failed");
  }
}
BENCHMARK(BM_EchoRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench.Start()) {
    std::fprintf(stderr, "vsplink_link_bench: the port or devsim could not be started\n");
    bench.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench.Stop();
  return 0;
}
