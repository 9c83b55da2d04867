#include "converter/app/CommandLine.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "converter/job/ConvertFile.h"

namespace vsp::converter {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: ombconv --convert [--mode av|video|audio] PATH...\n"
    "       ombconv --help\n"
    "\n"
    "Converts recordings (\".pes\" files) to AVI files written next to them, replacing AVI\n"
    "files of the same name. A PATH that is a folder converts the \".pes\" files directly in\n"
    "it, not those in its sub-folders.\n"
    "\n"
    "  --convert      convert the recordings named by PATH..., without a window\n"
    "  --mode MODE    av (default): each file gets the streams it has;\n"
    "                 video: only the video stream, files without video are refused;\n"
    "                 audio: only the audio stream, files without audio are refused\n"
    "  --root DIR     the program's root directory (accepted by every program; not used here)\n"
    "  --help         show this text\n"
    "\n"
    "One result line per file goes to standard output, messages to standard error (with a\n"
    "progress bar when it is a terminal). Exit status: 0 when every file was converted, 1 when\n"
    "a file failed, was refused or was truncated, 2 for a bad command line.\n";

struct Parsed {
  bool help = false;
  bool convert = false;
  ConvertMode mode = ConvertMode::VideoAudio;
  std::vector<fs::path> paths;
  std::string error;
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      p.paths.emplace_back(a);
      continue;
    }
    // --name=value or --name value for the options that take one.
    std::string name = a, value;
    bool hasValue = false;
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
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
      if (!takeValue()) p.error = "--root needs a directory";
    } else {
      p.error = "unknown option \"" + a + "\"";
    }
    if (!p.error.empty()) break;
  }
  return p;
}

std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(bytes) / 1e6);
  return text;
}

// Prints messages and draws the progress bar on a terminal. The bar sits on the last line of
// the error stream; anything else printed first clears it and it is drawn again after.
class Console : public MessageSink {
 public:
  Console(std::ostream& out, std::ostream& err, bool terminal, size_t files, uint64_t bytes)
      : out_(out), err_(err), terminal_(terminal), filesTotal_(files), bytesTotal_(bytes) {}

  void StartFile(const fs::path& recording, uint64_t size) {
    current_ = recording;
    lastProblem_.clear();
    currentSize_ = size;
    currentDone_ = 0;
    Draw(true);
  }
  void EndFile() {
    ++filesDone_;
    bytesDone_ += currentSize_;
    currentSize_ = currentDone_ = 0;
    Draw(true);
  }
  void Result(const std::string& line) {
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
    if (m.severity != Severity::Info) lastProblem_ = text;
    Error(current_.string() + ": " + text);
  }
  // The last warning or error of the current file, for its result line.
  const std::string& LastProblem() const { return lastProblem_; }
  void Progress(uint64_t done, uint64_t total) override {
    (void)total;
    currentDone_ = done;
    Draw(false);
  }

 private:
  void Clear() {
    if (!terminal_ || !drawn_) return;
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }
  void Draw(bool now) {
    if (!terminal_) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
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
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace

bool WantsCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--convert" || a == "--help" || a == "-h") return true;
  }
  return false;
}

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
  if (bytesDone > bytesTotal) bytesDone = bytesTotal;
  // Bytes drive the bar; a run of empty files still moves it by files.
  const double fraction = bytesTotal > 0   ? double(bytesDone) / double(bytesTotal)
                          : filesTotal > 0 ? double(filesDone) / double(filesTotal)
                                           : 1.0;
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
  std::vector<uint64_t> sizes;
  uint64_t totalBytes = 0;
  size_t files = 0;
  for (const RecordingEntry& e : entries) {
    std::error_code ec;
    const uint64_t size = e.error.empty() ? fs::file_size(e.path, ec) : 0;
    sizes.push_back(ec ? 0 : size);
    totalBytes += sizes.back();
    if (e.error.empty()) ++files;
  }

  Console console(out, err, terminal, files, totalBytes);
  CPesToAvi conv(VideoModeOf(p.mode), AudioModeOf(p.mode));
  conv.SetLimits(options.limits);
  std::set<fs::path> outputs;  // AVI files written by this run
  size_t converted = 0, failed = 0;

  for (size_t i = 0; i < entries.size(); ++i) {
    const RecordingEntry& e = entries[i];
    if (!e.error.empty()) {
      console.Result("FAILED     " + e.path.string() + ": " + e.error);
      ++failed;
      continue;
    }
    // Two recordings that differ only in the case of their extension have one AVI name: the
    // second would replace the first's result.
    const fs::path output = OutputPathOf(e.path);
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(output, ec);
    if (outputs.count(ec ? output : key) != 0) {
      const std::string why =
          "its AVI file " + output.string() + " was already written by this run";
      console.Result("FAILED     " + e.path.string() + ": " + why);
      ++failed;
      continue;
    }

    console.StartFile(e.path, sizes[i]);
    ConvertReport report;
    ConvertFile(conv, e.path, console, &report);
    console.EndFile();

    std::string line;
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
    err << "ombconv: " << converted << " of " << converted + failed << " converted\n";
  }
  return failed == 0 ? kExitConverted : kExitFailed;
}

}  // namespace vsp::converter
