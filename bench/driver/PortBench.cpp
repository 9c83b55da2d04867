// Hot paths of a port: the receive ring (store, take), reads served by the fast path and
// high-performance writes, each through the in-process I/O manager as an application issues them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/kernel.h"
#include "driver/platform/userio.h"
#include "driver/port/Driver.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"
#include "platform/registry/Hive.h"

namespace {

using vsplink::PortExtension;

// A started port with open rings and a connected link, on a kernel of its own.
class BenchPort {
 public:
  // Builds the port step by step and returns false at the first step that fails, leaving what
  // already exists in the members. Stop then takes that down, so the caller must run Stop after a
  // failed Start too.
  bool Start() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vsp-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    root_ = pattern;
    std::string error;
    hive_ = vsp::registry::Hive::Open(root_, &error);
    // The kernel gets a raw pointer while hive_ keeps ownership, so the hive has to outlive the
    // running kernel.
    if (hive_ == nullptr || KernelStart(hive_.get()) != STATUS_SUCCESS) return false;
    vsp::registry::KeyId key = 0;
    hive_->CreateKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP", true, &key);
    const std::string instance = "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\0000";
    // Reuses key, which from here on names the Device Parameters key that receives the values
    // below.
    hive_->CreateKey(vsp::registry::kMachineKey, instance + "\\Device Parameters", false, &key);
    // The port's settings must be in the registry before the device is added and started.
    // 0x7F000001 is 127.0.0.1.
    for (auto [name, value] : {std::pair{"IPAddress", 0x7F000001u}, std::pair{"COMNO", 7u},
                               std::pair{"DataPort", 950u}, std::pair{"CommandPort", 966u}}) {
      hive_->SetValue(key, name, vsp::registry::ValueType::Dword, vsp::registry::DwordData(value));
    }
    driver_ = IoCreateDriverObject(u"\\Driver\\vsplink", u"vsplink");
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vsplink");
    if (vsplink::DriverEntry(driver_, &path) != STATUS_SUCCESS) return false;
    if (IoCreateRootDevice(instance, &pdo_) != STATUS_SUCCESS) return false;
    if (vsplink::AddDevice(driver_, pdo_) != STATUS_SUCCESS) return false;
    if (IoSendPnpRequest(pdo_, IRP_MN_START_DEVICE) != STATUS_SUCCESS) return false;
    device_ = IoGetAttachedDevice(pdo_);
    port_ = vsplink::PortOf(device_);
    // Nothing opens the port here, so its two ring buffers are allocated by hand. Stop frees them
    // with the same pool tag.
    for (vsplink::ByteRing* ring : {&port_->RxRing, &port_->TxRing}) {
      ring->Buffer = static_cast<PUCHAR>(
          ExAllocatePoolWithTag(NonPagedPool, vsplink::kRingSize, vsplink::kPoolTag));
    }
    // Both channels are only marked as connected; no connection is made.
    port_->DataChannel.Flags = vsplink::CHANNEL_CONNECTED;
    port_->CommandChannel.Flags = vsplink::CHANNEL_CONNECTED;
    return true;
  }

  // Also works after a partial Start: each block tests the pointer that its step would have set.
  void Stop() {
    if (port_ != nullptr) {
      // The hand-made state is undone before the remove request, and the rings are reset so that
      // no pointer to a freed buffer is left in the extension.
      port_->DataChannel.Flags = 0;
      port_->CommandChannel.Flags = 0;
      ExFreePoolWithTag(port_->RxRing.Buffer, vsplink::kPoolTag);
      ExFreePoolWithTag(port_->TxRing.Buffer, vsplink::kPoolTag);
      port_->RxRing = port_->TxRing = vsplink::ByteRing{};
      IoSendPnpRequest(pdo_, IRP_MN_REMOVE_DEVICE);
    }
    if (pdo_ != nullptr) IoDeleteRootDevice(pdo_);
    if (driver_ != nullptr) {
      vsplink::DriverUnload(driver_);
      IoDeleteDriverObject(driver_);
    }
    // The kernel stops before the hive it was started with is destroyed, and the folder goes last.
    KernelStop();
    hive_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Takes `n` bytes out of a ring as the reading side does.
  void Take(vsplink::ByteRing* ring, PUCHAR destination, ULONG n) {
    // The count and the take happen under one hold of the cancel spin lock, so the count still
    // holds when the bytes are taken. If n is 1280 and the ring has 80 bytes, 80 are taken.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    vsplink::RingTake(ring, destination, std::min(n, vsplink::RingCount(ring)));
    IoReleaseCancelSpinLock(irql);
  }

  // Top of the device stack, where the benchmarks send their requests; pdo_ is its bottom, used
  // for PnP requests.
  PDEVICE_OBJECT device_ = nullptr;
  // Stays null until the device has started, which tells Stop whether there are rings to free.
  PortExtension* port_ = nullptr;

 private:
  std::filesystem::path root_;
  std::unique_ptr<vsp::registry::Hive> hive_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
};

// Shared by all the benchmarks, so each iteration takes out what it put in and leaves the rings
// empty for the next.
BenchPort port;

// StoreReceivedBytes (with the receive events) and the reader's take, per block.
void BM_RingStoreTake(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  // Allocated outside the loop to keep allocation out of the measured time.
  std::vector<UCHAR> in(n, 0x55), out(n);
  for (auto _ : state) {
    vsplink::StoreReceivedBytes(port.port_, in.data(), n);
    port.Take(&port.port_->RxRing, out.data(), n);
  }
  // Counts a block once although it is copied in and out: 1000 iterations of 80 bytes report
  // 80000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_RingStoreTake)->Arg(1)->Arg(80)->Arg(1280);

// A read whose bytes are already in RxRing: dispatch, fast path, completion, copy back.
void BM_FastPathRead(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  std::vector<UCHAR> in(n, 0x33);
  for (auto _ : state) {
    // The bytes must be in the ring before the read is issued, or it could not complete at once.
    // The time of this store is part of the result.
    vsplink::StoreReceivedBytes(port.port_, in.data(), n);
    PUSER_REQUEST read = IoIssueRead(port.device_, nullptr, n);
    // Success straight from the dispatch call proves that the read did not have to wait.
    if (IoUserRequestDispatchStatus(read) != STATUS_SUCCESS) state.SkipWithError("not fast");
    IoFreeUserRequest(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_FastPathRead)->Arg(16)->Arg(256)->Arg(1024);

// A high-performance write that fits the ring: completes in the dispatch call; the transmit
// side's take is included.
void BM_HighPerformanceWrite(benchmark::State& state) {
  const ULONG n = static_cast<ULONG>(state.range(0));
  std::vector<UCHAR> data(n, 0x77), sent(n);
  for (auto _ : state) {
    PUSER_REQUEST write = IoIssueWrite(port.device_, nullptr, data.data(), n);
    if (IoUserRequestDispatchStatus(write) != STATUS_SUCCESS) state.SkipWithError("pending");
    IoFreeUserRequest(write);
    // Empties TxRing by hand. Without this the writes would fill it, and they would no longer
    // complete in the dispatch call.
    port.Take(&port.port_->TxRing, sent.data(), n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_HighPerformanceWrite)->Arg(16)->Arg(256)->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Arguments are checked before this point, so a mistyped option creates no folder and no device.
  if (!port.Start()) {
    std::fprintf(stderr, "vsplink_port_bench: the port could not be started\n");
    port.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  port.Stop();
  return 0;
}
