// Fuzzes the import of a settings file into a model.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "manager/model/ImportExport.h"
#include "tests/support/TempFolder.h"

namespace {

// Discards the messages, since the fuzzer has nobody to show them to.
class NoMessages : public vsp::manager::MessageSink {
 public:
  void Show(vsp::manager::MessageKind, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one folder and one file serve all inputs of the process.
  static const vsp::testing::TempFolder folder("vsp-fuzz");
  static const std::filesystem::path file = folder / "map.ini";
  // Truncation removes the previous input, and the temporary stream closes before the import reads
  // the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  vsp::manager::TDsList list(vsp::manager::WindowsGeneration::NT6, nullptr);
  NoMessages messages;
  vsp::manager::ImportPorts(list, file, messages);
  for (const vsp::manager::_COMINFO& port : list.ports) {
    // comIndex is used as a table index, so a port beyond the table aborts and the fuzzer records
    // the input.
    if (port.comIndex >= vsp::manager::kComTableSize) ::abort();
  }
  return 0;
}
