/*
 * Turns a parsed command line into work on one mapping session and a process exit code. RunProgram
 * picks the root folder, opens the registry hive and the profile there, loads the session and
 * passes it to RunCommands, which takes the commands one after another and learns from each helper
 * whether to go on. The commands share the session's list, so a later command sees what an earlier
 * one changed. Searching uses neither session nor root: a collector gathers servers on the
 * search's thread while SearchServers polls it.
 */
#include "manager/cli/Runner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "manager/apply/SystemInterfaces.h"
#include "manager/cli/EditCommands.h"
#include "manager/cli/ListOutput.h"
#include "manager/cli/TerminalProgress.h"
#include "manager/discovery/VSock.h"
#include "manager/model/ImportExport.h"
#include "manager/model/StringTable.h"
#include "platform/profile/Profile.h"
#include "platform/registry/Hive.h"
#include "platform/service/ServiceManager.h"
#include "platform/setupapi/SetupApi.h"

namespace vsp::manager::cli {
namespace {

// "\n\r\n" and "\r\n" become "\n"; the text ends with one line break.
std::string ConsoleText(const std::string& text) {
  std::string out;
  // Carriage returns go first, so the trimming that follows meets plain breaks: "done\r\n\r\n"
  // becomes "done\n", and an empty text becomes a lone line break.
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n";
}

// Rows are marked number by number and purged once at the end. A number without a row ends the
// command before the purge, and RunCommands then stops the run.
bool RunRemove(const Command& command, MappingSession& session, MessageSink& messages) {
  TDsList& list = session.list();
  for (const int comNumber : command.comNumbers) {
    bool found = false;
    for (size_t row = 0; row < list.rows.size(); ++row) {
      const size_t port = list.rows[row].portIndex;
      // comIndex counts from 0, so index 4 is COM5. The scan goes on after a match, which marks
      // every row that carries the number.
      if (port < list.ports.size() && list.ports[port].comIndex + 1 == comNumber) {
        list.MarkRemoved(row);
        found = true;
      }
    }
    if (!found) {
      messages.Show(MessageKind::Error, "COM" + std::to_string(comNumber) + " is not in the list.");
      return false;
    }
  }
  list.PurgeRemoved();
  session.SetUnchanged(false);
  return true;
}

// Collects what the search delivers; the callback runs on the search's delivery thread.
class SearchCollector {
 public:
  static int OnEvent(void* target, int event, const discovery::DiscoveredDevice* device) {
    auto* self = static_cast<SearchCollector*>(target);
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (event == discovery::VSock::kEventFound && device != nullptr) {
      self->servers_.push_back(*device);
    } else if (event == discovery::VSock::kEventThreadsFailed) {
      self->failed_ = true;
    }
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return servers_.size();
  }
  bool Failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_;
  }
  // Hands out a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<discovery::DiscoveredDevice> Servers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return servers_;
  }

 private:
  // Guards servers_ and failed_, which the delivery thread writes while SearchServers reads them.
  std::mutex mutex_;
  std::vector<discovery::DiscoveredDevice> servers_;
  bool failed_ = false;
};

// The window's result text, then for a failure each failed step with its port and cause;
// the window's advice (shut programs down, reboot) is left out: the cause says what to do.
bool RunApply(MappingSession& session, Console& console, MessageSink& messages) {
  TerminalProgressWindow window(console.err, console.progressBar);
  const ApplyOutcome outcome = session.ApplyAndReload(window, messages);
  if (outcome == ApplyOutcome::Applied) {
    messages.Show(MessageKind::Information,
                  LoadStr(session.list().rows.empty() ? kStrAppliedOk : kStrAppliedChangeMode));
    return true;
  }
  // An outcome other than Applied or Failed prints nothing here but still counts as a failure;
  // ApplyAndReload was given the message sink for its own reports.
  if (outcome == ApplyOutcome::Failed) {
    const std::string text = LoadStr(kStrApplyFailed);
    // Keeps the first sentence and its full stop: "It failed. Please wait." is cut to "It failed."
    console.err << text.substr(0, text.find(". ") + 1) << "\n";
    for (const std::string& failure : session.applyFailures()) {
      console.err << "  " << failure << "\n";
    }
    console.err << std::flush;
  }
  return false;
}

bool RunSearch(Console& console) {
  const auto servers = SearchServers(kSearchQuietMs);
  if (!servers) {
    console.err << "ombmap: the search could not start its threads\n";
    return false;
  }
  console.out << FormatServers(*servers) << std::flush;
  return true;
}

}  // namespace

std::optional<std::vector<discovery::DiscoveredDevice>> SearchServers(int quietMs) {
  using Clock = std::chrono::steady_clock;
  // Declared before the search, so it is destroyed after it: the callback holds a bare pointer to
  // this object.
  SearchCollector collector;
  discovery::VSock search;
  search.SetCallback(&collector, SearchCollector::OnEvent);
  search.StartThreads();
  if (collector.Failed()) return std::nullopt;
  search.StartSearch(5000);
  // As the dialog's timer does: every 100 ms, a new server restarts the countdown.
  size_t shown = 0;
  // The countdown starts before any server answers. With quietMs at 5000 and the last new server
  // seen after 3 seconds, the loop ends after about 8.
  Clock::time_point lastChange = Clock::now();
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t count = collector.Count();
    if (count != shown) {
      shown = count;
      lastChange = Clock::now();
    }
    if (Clock::now() - lastChange >= std::chrono::milliseconds(quietMs)) break;
  }
  search.StopSearch();
  return collector.Servers();
}

std::string FormatServers(const std::vector<discovery::DiscoveredDevice>& servers) {
  using Line = std::array<std::string, 4>;
  std::vector<Line> lines;
  lines.push_back({LoadStr(kStrColumnNo), LoadStr(kStrColumnModel), LoadStr(kStrColumnMacAddress),
                   LoadStr(kStrColumnIpAddress)});
  int number = 1;
  for (const discovery::DiscoveredDevice& server : servers) {
    std::string model = discovery::ModelNameText(server.modelName);
    for (char& c : model) {
      // Where char is signed, bytes from 0x80 up are negative and meet the first test; where it is
      // unsigned, the second test catches them.
      if (c < 0x20 || c > 0x7E) c = '?';  // no terminal controls from the network
    }
    lines.push_back({std::to_string(number++), model, discovery::FormatMac(server.mac),
                     discovery::FormatIp(server.serverAddress, true)});
  }
  return FormatTable(lines);
}

void ConsoleMessages::Show(MessageKind kind, const std::string& text) {
  std::ostream& stream = kind == MessageKind::Information ? console_.out : console_.err;
  stream << ConsoleText(text) << std::flush;
}

int RunCommands(const std::vector<Command>& commands, MappingSession& session, Console& console) {
  ConsoleMessages messages(console);
  // Remembers a partly refused import. Later successes do not reset it, so a run whose apply goes
  // well can still end with 1.
  int exitCode = 0;
  for (const Command& command : commands) {
    bool ok = true;
    switch (command.kind) {
      case Command::Kind::List:
        console.out << (command.json ? FormatListJson(session.list()) : FormatList(session.list()))
                    << std::flush;
        break;
      case Command::Kind::Import:
        switch (RunImport(command, session, console)) {
          case ImportResult::Imported:
            break;
          case ImportResult::SomeRefused:
            // --keep-going: the good records are in the list; the run goes on to apply them.
            exitCode = 1;
            break;
          case ImportResult::Refused:
            ok = false;
            break;
        }
        break;
      case Command::Kind::Add:
        ok = RunAdd(command, session, console);
        break;
      case Command::Kind::Set:
        ok = RunSet(command, session, console);
        break;
      case Command::Kind::Export:
        ok = ExportPorts(session.list(), command.file, messages);
        break;
      case Command::Kind::Remove:
        ok = RunRemove(command, session, messages);
        break;
      case Command::Kind::Apply:
        ok = RunApply(session, console, messages);
        break;
      case Command::Kind::Search:
        ok = RunSearch(console);
        break;
    }
    if (!ok) return 1;
  }
  return exitCode;
}

int RunProgram(const CommandLine& line, const ProgramPlaces& places, Console& console) {
  // all_of is true for an empty range, so the emptiness test keeps a line without commands out of
  // this branch. A mixed line such as "search list" goes on to open the root.
  if (!line.commands.empty() &&
      std::all_of(line.commands.begin(), line.commands.end(),
                  [](const Command& c) { return c.kind == Command::Kind::Search; })) {
    for (size_t i = 0; i < line.commands.size(); ++i) {
      if (!RunSearch(console)) return 1;
    }
    return 0;
  }
  std::filesystem::path root = kDefaultRoot;
  // --root wins over the environment, and the environment over the default; an empty variable
  // counts as unset.
  if (line.root) {
    root = *line.root;
  } else if (places.rootFromEnvironment != nullptr && *places.rootFromEnvironment != 0) {
    root = places.rootFromEnvironment;
  }
  std::error_code ec;
  // If the path cannot be made absolute, the root is used as it was given.
  const std::filesystem::path absoluteRoot = std::filesystem::absolute(root, ec);
  if (!ec) root = absoluteRoot;
  std::string error;
  const std::unique_ptr<registry::Hive> hive = registry::Hive::Open(root, &error);
  if (!hive) {
    console.err << "ombmap: cannot open the registry in " << root.string() << ": " << error << "\n";
    return 1;
  }
  profile::Profile profile(profile::Profile::PathInRoot(root));
  setupapi::HiveSetupApi setupApi(*hive);
  service::SystemServiceManager services(service::ControlFolder(root));
  NoAdminDevices adminDevices;
  FolderLibraryLoader libraries(places.programDirectory);
  // The context holds pointers to the locals above, and the session is built on it and on the
  // hive. Being declared last, the session is destroyed first, while all of them still exist.
  SystemContext context{places.programDirectory, root,      &setupApi, &services,
                        &adminDevices,           &libraries};
  MappingSession session(line.generation.value_or(DetectWindowsGeneration()), *hive, profile,
                         context);
  session.LoadAndShow();
  return RunCommands(line.commands, session, console);
}

}  // namespace vsp::manager::cli
