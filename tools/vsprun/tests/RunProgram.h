// Runs a program to its end and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vsp::vsprun::testing {

struct ProgramResult {
  int exitCode = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with this process's environment plus `extraEnv` ("NAME=value",
// replacing a variable of the same name).
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

}  // namespace vsp::vsprun::testing
