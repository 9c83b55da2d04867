// Stands in for the refresh library of the oldest family: FreshPort creates the file named by
// VSP_FRESHPORT_MARKER.
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int FreshPort() {
  if (const char* marker = std::getenv("VSP_FRESHPORT_MARKER")) {
    if (std::FILE* f = std::fopen(marker, "w")) std::fclose(f);
  }
  return 1;
}
