#include "manager/cli/Runner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>

#include "manager/apply/SystemInterfaces.h"
#include "manager/cli/TerminalProgress.h"
#include "manager/discovery/VSock.h"
#include "manager/model/ImportExport.h"
#include "manager/model/ListText.h"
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
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n";
}

bool RunRemove(const Command& command, MappingSession& session, MessageSink& messages) {
  TDsList& list = session.list();
  for (const int comNumber : command.comNumbers) {
    bool found = false;
    for (size_t row = 0; row < list.rows.size(); ++row) {
      const size_t port = list.rows[row].portIndex;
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

// Columns padded to their widest text, two blanks apart; no trailing blanks.
template <size_t N>
std::string FormatTable(const std::vector<std::array<std::string, N>>& lines) {
  std::array<size_t, N> widths{};
  for (const auto& line : lines) {
    for (size_t c = 0; c < N; ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::string text;
  for (const auto& line : lines) {
    std::string row;
    for (size_t c = 0; c < N; ++c) {
      row += line[c];
      if (c + 1 < N) row += std::string(widths[c] - line[c].size() + 2, ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    text += row + "\n";
  }
  return text;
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
  std::vector<discovery::DiscoveredDevice> Servers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return servers_;
  }

 private:
  std::mutex mutex_;
  std::vector<discovery::DiscoveredDevice> servers_;
  bool failed_ = false;
};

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
  SearchCollector collector;
  discovery::VSock search;
  search.SetCallback(&collector, SearchCollector::OnEvent);
  search.StartThreads();
  if (collector.Failed()) return std::nullopt;
  search.StartSearch(5000);
  // As the dialog's timer does: every 100 ms, a new server restarts the countdown.
  size_t shown = 0;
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
  lines.push_back({LoadStr(500), LoadStr(509), LoadStr(510), LoadStr(502)});
  int number = 1;
  for (const discovery::DiscoveredDevice& server : servers) {
    std::string model = discovery::ModelNameText(server.modelName);
    for (char& c : model) {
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

std::string FormatList(const TDsList& list) {
  std::vector<size_t> order(list.rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto comOf = [&list](size_t row) { return list.ports[list.rows[row].portIndex].comIndex; };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return comOf(a) < comOf(b); });

  using Line = std::array<std::string, 5>;
  std::vector<Line> lines;
  lines.push_back({LoadStr(500), LoadStr(501), LoadStr(502), LoadStr(505), LoadStr(506)});
  int number = 1;
  for (const size_t row : order) {
    const _COMINFO& port = list.ports[list.rows[row].portIndex];
    lines.push_back({std::to_string(number++), RowText(port), AddressText(port), ModeText(port),
                     ParameterText(port)});
  }
  return FormatTable(lines) + LoadStr(508) + " - " + std::to_string(list.rows.size()) + "\n";
}

int RunCommands(const std::vector<Command>& commands, MappingSession& session, Console& console) {
  ConsoleMessages messages(console);
  for (const Command& command : commands) {
    bool ok = true;
    switch (command.kind) {
      case Command::Kind::List:
        console.out << FormatList(session.list()) << std::flush;
        break;
      case Command::Kind::Import: {
        const ImportOutcome outcome = ImportPorts(session.list(), command.file, messages);
        if (outcome.clean()) session.SetUnchanged(false);
        ok = outcome.clean();
        break;
      }
      case Command::Kind::Export:
        ok = ExportPorts(session.list(), command.file, messages);
        break;
      case Command::Kind::Remove:
        ok = RunRemove(command, session, messages);
        break;
      case Command::Kind::Apply: {
        TerminalProgressWindow window(console.err, console.progressBar);
        ok = session.ApplyAndReport(window, messages) == ApplyOutcome::Applied;
        break;
      }
      case Command::Kind::Search:
        ok = RunSearch(console);
        break;
    }
    if (!ok) return 1;
  }
  return 0;
}

int RunProgram(const CommandLine& line, const ProgramPlaces& places, Console& console) {
  if (!line.commands.empty() &&
      std::all_of(line.commands.begin(), line.commands.end(),
                  [](const Command& c) { return c.kind == Command::Kind::Search; })) {
    for (size_t i = 0; i < line.commands.size(); ++i) {
      if (!RunSearch(console)) return 1;
    }
    return 0;
  }
  std::filesystem::path root = kDefaultRoot;
  if (line.root) {
    root = *line.root;
  } else if (places.rootFromEnvironment != nullptr && *places.rootFromEnvironment != 0) {
    root = places.rootFromEnvironment;
  }
  std::error_code ec;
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
  SystemContext context{places.programDirectory, root,      &setupApi, &services,
                        &adminDevices,           &libraries};
  MappingSession session(line.generation.value_or(DetectWindowsGeneration()), *hive, profile,
                         context);
  session.LoadAndShow();
  return RunCommands(line.commands, session, console);
}

}  // namespace vsp::manager::cli
