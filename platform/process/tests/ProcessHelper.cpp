// Test helper started by the process tests: `process_helper MODE [ARGS...]`
//   exit N          exits with status N
//   args FILE ...   writes each further argument to FILE, one per line, then exits 0
//   env FILE NAME   writes the value of NAME (or "<unset>") to FILE, then exits 0
//   hang FILE       writes its pid to FILE and sleeps until killed
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "args" && argc >= 3) {
    std::ofstream out(argv[2]);
    for (int i = 3; i < argc; ++i) out << '[' << argv[i] << "]\n";
    return 0;
  }
  if (mode == "env" && argc == 4) {
    const char* value = std::getenv(argv[3]);
    std::ofstream(argv[2]) << (value != nullptr ? value : "<unset>");
    return 0;
  }
  if (mode == "hang" && argc == 3) {
    {
      std::ofstream out(std::string(argv[2]) + ".tmp");
      out << ::getpid();
    }
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    for (;;) ::pause();
  }
  return 101;
}
