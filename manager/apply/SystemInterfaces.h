// Components outside the system that the apply steps reach: the older driver generation's
// admin device and the refresh library of the oldest family. Both are absent from this
// system; their absence shows as a failed request or a refresh that did not happen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace vsp::manager {

class AdminDevice {
 public:
  virtual ~AdminDevice() = default;
  // A buffered control request without output; true when the device accepted it.
  virtual bool IoControl(uint32_t code, std::span<const uint8_t> input) = 0;
};

class AdminDevices {
 public:
  virtual ~AdminDevices() = default;
  // Opens a device by its Windows name ("\\.\Name") for reading and writing, unshared;
  // null when there is no such device.
  virtual std::unique_ptr<AdminDevice> Open(std::string_view name) = 0;
};

// No device of the older driver generation exists here.
class NoAdminDevices : public AdminDevices {
 public:
  std::unique_ptr<AdminDevice> Open(std::string_view) override { return nullptr; }
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // Loads `library`, calls its export `name` without arguments and unloads it; false when the
  // library or the export is missing.
  virtual bool CallExport(std::string_view library, std::string_view name) = 0;
};

// Loads shared libraries by file name from one folder (the program's installation folder),
// never from the working directory or the loader's search path.
class FolderLibraryLoader : public LibraryLoader {
 public:
  explicit FolderLibraryLoader(std::filesystem::path folder);
  bool CallExport(std::string_view library, std::string_view name) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace vsp::manager
