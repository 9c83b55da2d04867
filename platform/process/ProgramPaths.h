// Where programs are found: beside the running executable (programs of this system), or in
// the absolute folders of PATH (programs of the operating system). Never the working directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vsp::process {

// The folder holding the running executable.
std::filesystem::path ExecutableDirectory();

// `name` in the absolute folders of PATH (relative entries, which would mean the working
// directory, are skipped); nullopt when not found or when `name` holds a '/'.
std::optional<std::filesystem::path> FindSystemProgram(std::string_view name);

}  // namespace vsp::process
