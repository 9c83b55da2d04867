/*
 * Handles a version request before parsing options, then exits with 2 on bad options, 0 after
 * printing help, or otherwise with whatever RunHost returns.
 */
#include <cstdio>

#include "VspVersion.h"

#include "driver/host/Host.h"

int main(int argc, char** argv) {
  if (vsp::PrintedVersion("vsplinkd", argc, argv)) return 0;
  std::string error;
  const auto options =
      vsplink::host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::fprintf(stderr, "vsplinkd: %s\n%s", error.c_str(), vsplink::host::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(vsplink::host::kUsage, stdout);
    return 0;
  }
  return vsplink::host::RunHost(*options);
}
