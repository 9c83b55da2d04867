/*
 * Calls one export of a library in a given folder, loading the library for that call and closing
 * it afterwards.
 */
#include <dlfcn.h>

#include <string>

#include "manager/apply/SystemInterfaces.h"

namespace vsp::manager {

FolderLibraryLoader::FolderLibraryLoader(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

bool FolderLibraryLoader::CallExport(std::string_view library, std::string_view name) {
  // A '/' would turn the name into a path that could lead out of folder_.
  if (library.empty() || library.find('/') != std::string_view::npos || folder_.empty()) {
    return false;
  }
  const std::filesystem::path path = folder_ / std::string(library);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  void* symbol = ::dlsym(handle, std::string(name).c_str());
  if (symbol != nullptr) {
    using Export = int (*)();
    reinterpret_cast<Export>(symbol)();
  }
  ::dlclose(handle);
  // True means the export was found and called; its own return value is dropped.
  return symbol != nullptr;
}

}  // namespace vsp::manager
