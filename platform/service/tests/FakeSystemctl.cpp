// Stands in for the service manager's program: appends its arguments as one line to the file
// named by VSP_FAKE_SYSTEMCTL_LOG.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* log = std::getenv("VSP_FAKE_SYSTEMCTL_LOG");
  if (log == nullptr) return 1;
  std::ofstream out(log, std::ios::app);
  for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
  out << "\n";
  return 0;
}
