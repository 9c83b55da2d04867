// Feeds the command-channel parser arbitrary bytes, cut into blocks by the input's first byte,
// as the provider's receive event would.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "driver/link/CommandChannel.h"
#include "driver/platform/kernel.h"
#include "platform/registry/Hive.h"

namespace {

vsplink::PortExtension* Port() {
  static vsplink::PortExtension* port = [] {
    char pattern[] = "/tmp/vsp-parser-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    static std::unique_ptr<vsp::registry::Hive> hive;
    std::string error;
    hive = vsp::registry::Hive::Open(pattern, &error);
    if (!hive || KernelStart(hive.get()) != STATUS_SUCCESS) std::abort();
    // The kernel's threads end before the statics that own them go.
    std::atexit([] { KernelStop(); });
    auto* p = new vsplink::PortExtension{};
    KeInitializeSemaphore(&p->MonitorWorker.WakeSemaphore, 0, 0x7FFFFFFF);
    return p;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vsplink::PortExtension* port = Port();
  vsplink::ResetCommandParser(port);
  port->IsrWaitMask = 0x1FF;
  const size_t blockSize = data[0] % 16 + 1;
  // Each block in a buffer of its own exact size: a read past it is caught.
  for (size_t pos = 1; pos < size; pos += blockSize) {
    const size_t length = std::min(blockSize, size - pos);
    std::vector<uint8_t> block(data + pos, data + pos + length);
    vsplink::OnCommandData(port, block.data(), static_cast<ULONG>(length));
  }
  return 0;
}
