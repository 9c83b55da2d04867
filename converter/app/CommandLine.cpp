/*
 * Runs the converter without a window: it turns the arguments into a Parsed record, expands the
 * paths to recordings, converts them one after another and reports each on its own line.
 * RunCommandLine drives this and refuses a bad command line before any file is converted. A
 * Console receives the converter's messages and progress, and keeps the progress bar apart from
 * the other output. The outcomes are counted as converted, failed or skipped, and these counts
 * decide the exit status. WantsCommandLine and WantsWindow only look at the arguments, to tell
 * which way of running they ask for.
 */
#include "converter/app/CommandLine.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "converter/job/ConvertFile.h"

namespace vsp::converter {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: ombconv --convert [--mode av|video|audio] [-o FILE|DIR] [-y|-n] PATH...\n"
    "       ombconv --help\n"
    "       ombconv                 the window (needs a display)\n"
    "\n"
    "Converts recordings (\".pes\" files) to AVI files, written next to them unless -o says\n"
    "otherwise. A PATH that is a folder converts the \".pes\" files directly in it, not those in\n"
    "its sub-folders. An AVI file that already exists is kept unless -y is given.\n"
    "\n"
    "  --convert      convert the recordings named by PATH..., without a window\n"
    "  --mode MODE    av (default): each file gets the streams it has;\n"
    "                 video: only the video stream, files without video are refused;\n"
    "                 audio: only the audio stream, files without audio are refused\n"
    "  -o FILE        write the AVI file of the one recording to FILE\n"
    "  -o DIR         write the AVI files into the existing folder DIR\n"
    "  -y             replace AVI files that already exist\n"
    "  -n             never replace an AVI file; a recording whose AVI file exists is skipped\n"
    "                 and does not fail the run\n"
    "  --root DIR     the program's root directory (accepted by every program; not used here)\n"
    "  -h, --help     show this text\n"
    "  --version      show the program's version (the first argument only)\n"
    "  --             end of options: what follows are paths\n"
    "\n"
    "One result line per file goes to standard output (OK, TRUNCATED, SKIPPED, REFUSED or\n"
    "FAILED), messages to standard error (with a progress bar when it is a terminal). Exit\n"
    "status: 0 when every file was converted (or skipped with -n), 1 when a file failed, was\n"
    "refused, truncated or skipped because its AVI file exists, 2 for a bad command line.\n";

// The command line as read. A non-empty error means that the other fields may be incomplete and
// must not be used.
struct Parsed {
  bool help = false;
  bool convert = false;
  ConvertMode mode = ConvertMode::VideoAudio;
  std::optional<fs::path> output;  // -o
  bool overwrite = false;          // -y
  bool never = false;              // -n
  std::vector<fs::path> paths;
  std::string error;
};

// Reads the arguments from left to right and stops at the first error. It looks at the words only;
// whether the paths exist is left to the caller.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" everything is a path, even a word that starts with a dash. A lone "-" and an
    // empty argument are paths as well.
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      p.paths.emplace_back(a);
      continue;
    }
    // --name=value or --name value for the options that take one.
    std::string name = a, value;
    bool hasValue = false;
    const size_t eq = a.find('=');
    // Only long options are split at "=": "--mode=video" gives the name "--mode" and the value
    // "video". An argument such as "-o=x" stays whole and ends as an unknown option.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // Fetches the option's value, from after the "=" or from the next argument, which is then
    // consumed by moving i on. The reference a still names the option afterwards. Returns false
    // when no argument is left.
    auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (a == "--") {
      options = false;
    } else if (name == "--help" || name == "-h") {
      p.help = true;
    } else if (name == "--convert" && !hasValue) {
      p.convert = true;
    } else if (name == "--mode") {
      if (!takeValue()) {
        p.error = "--mode needs a value: av, video or audio";
      } else if (value == "av") {
        p.mode = ConvertMode::VideoAudio;
      } else if (value == "video") {
        p.mode = ConvertMode::VideoOnly;
      } else if (value == "audio") {
        p.mode = ConvertMode::AudioOnly;
      } else {
        p.error = "unknown mode \"" + value + "\": use av, video or audio";
      }
    } else if (name == "--root") {
      // The value is consumed although it is not used; otherwise the directory would be taken for
      // a recording.
      if (!takeValue()) p.error = "--root needs a directory";
    } else if (a == "-o") {
      // Refusing an empty value here is what lets RunCommandLine look at the last character of the
      // path.
      if (!takeValue() || value.empty()) {
        p.error = "-o needs a file or a folder";
      } else if (p.output) {
        p.error = "-o is given twice";
      } else {
        p.output = value;
      }
    } else if (a == "-y") {
      p.overwrite = true;
    } else if (a == "-n") {
      p.never = true;
    } else {
      p.error = "unknown option \"" + a + "\"";
    }
    if (!p.error.empty()) break;
  }
  // Tested after the loop so that the order of the two options does not matter. An earlier error
  // is kept.
  if (p.error.empty() && p.overwrite && p.never) p.error = "-y and -n exclude each other";
  return p;
}

// Counts in millions of bytes, not MiB: 1500000 gives "1.5".
std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(bytes) / 1e6);
  return text;
}

// Prints messages and draws the progress bar on a terminal. The bar sits on the last line of
// the error stream; anything else printed first clears it and it is drawn again after.
class Console : public MessageSink {
 public:
  // Keeps references to both streams, so they must outlive the console. The totals are fixed here
  // and are the bar's full length.
  Console(std::ostream& out, std::ostream& err, bool terminal, size_t files, uint64_t bytes)
      : out_(out), err_(err), terminal_(terminal), filesTotal_(files), bytesTotal_(bytes) {}

  void StartFile(const fs::path& recording, uint64_t size) {
    current_ = recording;
    // Forgets the previous file's problem, which would otherwise appear in this file's result
    // line.
    lastProblem_.clear();
    currentSize_ = size;
    currentDone_ = 0;
    Draw(true);
  }
  void EndFile() {
    ++filesDone_;
    // Adds the full size given to StartFile, not the progress reached, so a file that stopped
    // early still moves the bar by its whole share.
    bytesDone_ += currentSize_;
    currentSize_ = currentDone_ = 0;
    Draw(true);
  }
  void Result(const std::string& line) {
    // The bar is on the error stream and the result on the output stream, but both may be the same
    // terminal. Clearing first and flushing both keeps them from mixing.
    Clear();
    out_ << line << '\n' << std::flush;
    Draw(true);
  }
  void Error(const std::string& line) {
    Clear();
    err_ << "ombconv: " << line << '\n' << std::flush;
    Draw(true);
  }
  void Finish() { Clear(); }

  void Show(const Message& m) override {
    std::string text = m.text;
    if (!m.detail.empty()) text += " (" + m.detail + ")";
    // Information is printed but not remembered. A later warning or error replaces an earlier one.
    if (m.severity != Severity::Info) lastProblem_ = text;
    Error(current_.string() + ": " + text);
  }
  // The last warning or error of the current file, for its result line.
  const std::string& LastProblem() const { return lastProblem_; }
  void Progress(uint64_t done, uint64_t total) override {
    (void)total;
    currentDone_ = done;
    // Progress may come often, so this redraw is subject to the time limit in Draw.
    Draw(false);
  }

 private:
  void Clear() {
    // Without a terminal, or with no bar on the screen, no escape sequence is written, so
    // redirected output stays plain text.
    if (!terminal_ || !drawn_) return;
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }
  void Draw(bool now) {
    if (!terminal_) return;
    const auto t = std::chrono::steady_clock::now();
    // Unforced redraws come at most once per 100 ms. Calls with now set skip the limit, because
    // the bar has just been cleared or its counts have changed.
    if (!now && t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
    // Returns to the start of the line and overwrites the old bar. The escape sequence after it
    // erases what a longer old bar left behind.
    err_ << '\r'
         << FormatProgressBar(filesDone_, filesTotal_, bytesDone_ + currentDone_, bytesTotal_)
         << "\033[K" << std::flush;
    drawn_ = true;
  }

  std::ostream& out_;
  std::ostream& err_;
  const bool terminal_;
  const size_t filesTotal_;
  const uint64_t bytesTotal_;
  size_t filesDone_ = 0;
  uint64_t bytesDone_ = 0;
  uint64_t currentSize_ = 0;
  uint64_t currentDone_ = 0;
  fs::path current_;
  std::string lastProblem_;
  // True while a bar is on the screen; Clear relies on it to erase only when there is something to
  // erase.
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace

// Looks for the options that call for text mode. The search ends at "--", since a "--help" after
// it is a path.
bool WantsCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--convert" || a == "--help" || a == "-h") return true;
  }
  return false;
}

// True when there are no arguments, or only "--root DIR" and "--root=DIR". A final "--root"
// without its directory gives false.
bool WantsWindow(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      ++i;
    } else if (args[i].rfind("--root=", 0) != 0) {
      return false;
    }
  }
  return true;
}

std::string FormatProgressBar(size_t filesDone, size_t filesTotal, uint64_t bytesDone,
                              uint64_t bytesTotal, int barWidth) {
  // Keeps the fraction at 1 or below, for example when a recording has grown since it was
  // measured. Above 1, barWidth - filled would turn negative and convert to a huge string length.
  if (bytesDone > bytesTotal) bytesDone = bytesTotal;
  // Bytes drive the bar; a run of empty files still moves it by files.
  const double fraction = bytesTotal > 0   ? double(bytesDone) / double(bytesTotal)
                          : filesTotal > 0 ? double(filesDone) / double(filesTotal)
                                           : 1.0;
  // Rounds down, so the bar is full only at the very end: 50 of 200 bytes with a width of 20 gives
  // 5 marks and 15 dots.
  const int filled = int(fraction * barWidth);
  std::string line =
      "[" + std::string(size_t(filled), '#') + std::string(size_t(barWidth - filled), '.') + "]  ";
  line += std::to_string(filesDone) + "/" + std::to_string(filesTotal) + " files  ";
  line += Megabytes(bytesDone) + "/" + Megabytes(bytesTotal) + " MB";
  return line;
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   bool terminal, const CommandLineOptions& options) {
  const Parsed p = Parse(args);
  // Errors come before help, so "--help" together with an unknown option prints the error and
  // returns the usage status.
  if (!p.error.empty()) {
    err << "ombconv: " << p.error << "\n"
        << "Try 'ombconv --help'.\n";
    return kExitUsage;
  }
  if (p.help) {
    out << kUsage;
    return kExitConverted;
  }
  if (!p.convert) {
    err << "ombconv: nothing to do: use --convert PATH...\nTry 'ombconv --help'.\n";
    return kExitUsage;
  }
  if (p.paths.empty()) {
    err << "ombconv: --convert needs at least one recording or folder\n"
        << "Try 'ombconv --help'.\n";
    return kExitUsage;
  }

  const std::vector<RecordingEntry> entries = CollectRecordings(p.paths);
  // -o: a folder that exists (or a name ending in "/") takes every AVI file; anything else
  // names the AVI file of the one recording.
  std::optional<fs::path> outputDir, outputFile;
  if (p.output) {
    std::error_code ec;
    const std::string text = p.output->string();
    // If the path cannot be examined, the call returns false and the path is treated like one that
    // is not a folder.
    if (fs::is_directory(*p.output, ec)) {
      outputDir = p.output;
    } else if (text.back() == '/') {
      err << "ombconv: -o " << text << ": no such folder\n"
          << "Try 'ombconv --help'.\n";
      return kExitUsage;
    } else if (entries.size() != 1 || !entries[0].error.empty()) {
      err << "ombconv: -o FILE takes one recording; give an existing folder for several\n"
          << "Try 'ombconv --help'.\n";
      return kExitUsage;
    } else {
      outputFile = p.output;
    }
  }
  std::vector<uint64_t> sizes;
  uint64_t totalBytes = 0;
  size_t files = 0;
  for (const RecordingEntry& e : entries) {
    std::error_code ec;
    const uint64_t size = e.error.empty() ? fs::file_size(e.path, ec) : 0;
    // Entries with an error, or whose size cannot be read, get 0. One size is stored per entry so
    // that sizes[i] belongs to entries[i] in the loop below.
    sizes.push_back(ec ? 0 : size);
    totalBytes += sizes.back();
    if (e.error.empty()) ++files;
  }

  Console console(out, err, terminal, files, totalBytes);
  // One converter serves all the files, with the streams chosen by --mode and the caller's limits.
  CPesToAvi conv(VideoModeOf(p.mode), AudioModeOf(p.mode));
  conv.SetLimits(options.limits);
  std::set<fs::path> outputs;  // AVI files written by this run
  size_t converted = 0, failed = 0, skipped = 0;

  for (size_t i = 0; i < entries.size(); ++i) {
    const RecordingEntry& e = entries[i];
    if (!e.error.empty()) {
      console.Result("FAILED     " + e.path.string() + ": " + e.error);
      ++failed;
      continue;
    }
    // Two recordings that differ only in the case of their extension have one AVI name: the
    // second would replace the first's result.
    const fs::path output = outputFile  ? *outputFile
                            : outputDir ? *outputDir / OutputPathOf(e.path).filename()
                                        : OutputPathOf(e.path);
    std::error_code ec;
    // Compares resolved paths, so two spellings of one file, such as "a/../x.avi" and "x.avi",
    // count as the same output. If resolving fails, the path is compared as it was written.
    const fs::path key = fs::weakly_canonical(output, ec);
    // Must come before the test for an existing file. Otherwise the second recording would replace
    // the first's AVI file with -y, and would pass as a harmless skip with -n.
    if (outputs.count(ec ? output : key) != 0) {
      const std::string why =
          "its AVI file " + output.string() + " was already written by this run";
      console.Result("FAILED     " + e.path.string() + ": " + why);
      ++failed;
      continue;
    }

    // An AVI file that exists is replaced only with -y.
    if (!p.overwrite && fs::exists(fs::symlink_status(output, ec))) {
      console.Result("SKIPPED    " + e.path.string() + ": " + output.string() +
                     (p.never ? " exists" : " exists; -y replaces it, -n skips without failing"));
      ++skipped;
      continue;
    }

    // Has to precede the conversion, because the console puts this file's path in front of the
    // converter's messages.
    console.StartFile(e.path, sizes[i]);
    // A new report for each file, so no output path or chunk count carries over from the one
    // before.
    ConvertReport report;
    ConvertFile(conv, e.path, console, &report, output);
    console.EndFile();

    std::string line;
    // The status words are padded to 11 characters so that the paths line up. Truncated and
    // refused recordings count as failed.
    switch (report.status) {
      case ConvertStatus::Converted:
        line = "OK         ";
        ++converted;
        break;
      case ConvertStatus::Truncated:
        line = "TRUNCATED  ";
        ++failed;
        break;
      case ConvertStatus::NoVideo:
      case ConvertStatus::NoAudio:
      case ConvertStatus::NoStreams:
        line = "REFUSED    ";
        ++failed;
        break;
      default:
        line = "FAILED     ";
        ++failed;
        break;
    }
    line += e.path.string();
    // Only an output named in the report is remembered, so a recording that produced none does not
    // block a later one with the same AVI name.
    if (!report.output.empty()) {
      outputs.insert(fs::weakly_canonical(report.output, ec));
      line += " -> " + report.output.string() + " (" + std::to_string(report.videoChunks) +
              " video, " + std::to_string(report.audioChunks) + " audio chunks)";
    }
    if (report.status != ConvertStatus::Converted && !console.LastProblem().empty()) {
      line += ": " + console.LastProblem();
    }
    console.Result(line);
  }
  console.Finish();
  if (entries.size() > 1) {
    // Each entry raised exactly one of the three counters, so their sum is the number of entries:
    // two converted and one skipped print "2 of 3 converted, 1 skipped".
    err << "ombconv: " << converted << " of " << converted + failed + skipped << " converted";
    if (skipped > 0) err << ", " << skipped << " skipped";
    err << "\n";
  }
  // With -n a skip is what the user asked for. Without it, one skipped file is enough to make the
  // run fail.
  const bool skipsFail = skipped > 0 && !p.never;
  return failed == 0 && !skipsFail ? kExitConverted : kExitFailed;
}

}  // namespace vsp::converter
