// ombconv's command line for batch conversion, without any window:
//
//   ombconv --convert [--mode av|video|audio] [-o FILE|DIR] [-y|-n] PATH...
//
// Converts each recording (a folder: the ".pes" files directly in it) to an AVI file next to
// it or where -o says, one after another, printing one result line per file on standard output
// and messages on standard error, with a progress bar there when it is a terminal. An AVI file
// that exists is kept, and its recording skipped, unless -y is given.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "converter/avi/PesToAvi.h"

namespace vsp::converter {

// Exit statuses.
inline constexpr int kExitConverted = 0;  // every file converted
inline constexpr int kExitFailed = 1;     // some file failed, was refused, truncated or skipped
inline constexpr int kExitUsage = 2;      // bad command line

// True when the arguments ask for the command line (--convert or --help) rather than the
// window.
bool WantsCommandLine(const std::vector<std::string>& args);

// True when the arguments ask for the window: none at all, or only "--root DIR", which every
// program accepts. Anything else goes to the command line, which explains what is wrong.
bool WantsWindow(const std::vector<std::string>& args);

struct CommandLineOptions {
  AviLimits limits;  // tests lower them to reach them
};

// Runs the command line on `args` (without the program name); returns the exit status.
// `terminal` tells that `err` is a terminal, which gets the progress bar.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   bool terminal, const CommandLineOptions& options = {});

// One line of the progress bar: "[#####.....]  2/5 files  12.3/45.6 MB".
std::string FormatProgressBar(size_t filesDone, size_t filesTotal, uint64_t bytesDone,
                              uint64_t bytesTotal, int barWidth = 30);

}  // namespace vsp::converter
