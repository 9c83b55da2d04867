// The search against devsim's video servers, in network namespaces made by each test: the
// searching side runs in a child process inside one namespace, the servers in others, joined
// by veth pairs. Nothing is broadcast in the machine's own namespace.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "manager/discovery/VSock.h"
#include "manager/discovery/tests/NetLab.h"

namespace vsp::manager::discovery {
namespace {

using testing::NetLab;
using testing::NowMs;

// Threads of this process (in the child: 1 before a search starts).
int ThreadCount() {
  // The kernel lists one entry per thread here, named by its number, so skipping names that begin
  // with a dot leaves out just "." and "..". The result is 0 when the folder cannot be opened.
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// Polls every 2 ms. The condition is tested before the clock, so it is tried at least once, and a
// condition that has come true wins even when the deadline has passed.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (!condition()) {
    if (NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What the callback was given, in the searching child.
class Recorder {
 public:
  // A static function, so that it can serve as the plain callback; target must be the Recorder
  // handed to SetCallback. The recorder has to outlive the search, which is why the tests declare
  // it before their VSock: locals are destroyed in reverse order.
  static int OnEvent(void* target, int event, const DiscoveredDevice* device) {
    auto* self = static_cast<Recorder*>(target);
    // Events arrive on a thread of the search while the test's own thread polls delivered().
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->lines_ << "event " << event;
    // An event without a device leaves a bare line such as "event 0" and is not counted as a
    // delivery.
    if (device != nullptr) {
      // The numbers are written in decimal: model code 0x2401 reads 9217, second code 0x0102 reads
      // 258, and the low reply value 0x5678 reads 22136. The bar marks the end of the name, so a
      // test can match the whole of it.
      self->lines_ << " " << FormatMac(device->mac) << " " << device->modelName << "|"
                   << device->modelCode << " " << device->secondCode << " " << device->replyValueLow
                   << " " << FormatIp(device->serverAddress, false) << " "
                   << FormatIp(device->interfaceAddress, false);
      ++self->delivered_;
    }
    self->lines_ << "\n";
    return 0;
  }
  size_t delivered() {
    std::lock_guard<std::mutex> hold(mutex_);
    return delivered_;
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_.str();
  }

 private:
  std::mutex mutex_;
  std::ostringstream lines_;
  // Counts over the recorder's whole life; a new search does not set it back.
  size_t delivered_ = 0;
};

// Waits for one search cycle to begin and end, then for its servers to be delivered.
bool WaitForCycle(VSock& search, Recorder& recorder) {
  // Call this right after asking for a search: the first wait has to see the cycle running, and
  // one that is already over would let it time out. The last wait is there because servers may
  // still be on their way to the callback when IsSearching() turns false.
  return WaitUntil([&] { return search.IsSearching(); }) &&
         WaitUntil([&] { return !search.IsSearching(); }) &&
         WaitUntil([&] { return recorder.delivered() >= search.Found().size(); });
}

// "found MAC SERVER INTERFACE" lines of the found list.
std::string FoundText(const VSock& search) {
  // Keeps the order of the found list, and puts the MAC at offset 6 of the line, 17 characters
  // long. The forty-server test relies on both.
  std::string text;
  for (const ombrix_info& info : search.Found()) {
    text += "found " + FormatMac(info.mac) + " " + FormatIp(info.serverAddress, false) + " " +
            FormatIp(info.interfaceAddress, false) + "\n";
  }
  return text;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  // Counts lines, not occurrences: a line that holds the part twice counts once.
  return LinesWith(text, part).size();
}

// Gives each test a lab of its own. The search runs in a child process, so an expectation failing
// there would not reach this one. The bodies therefore return text, with lines such as "no cycle"
// for a step that failed, and the checks are made on that text out here.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing::NetLabUnavailable();
    // The skip returns from SetUp with lab_ still null; the test body then does not run, and the
    // reset in TearDown has nothing to do.
    if (!why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
  }
  void TearDown() override { lab_.reset(); }

  std::string Namespace(const std::string& tag) {
    const std::string name = lab_->AddNamespace(tag);
    // An ASSERT needs a function returning void, so a failure here is recorded and the test goes
    // on with an empty name.
    EXPECT_FALSE(name.empty()) << lab_->error();
    return name;
  }
  void Connect(const std::string& a, const std::string& cidrA, const std::string& b,
               const std::string& cidrB) {
    // Leaves only this helper; the calling test goes on after a failure.
    ASSERT_TRUE(lab_->Connect(a, cidrA, b, cidrB)) << lab_->error();
  }
  // devsim in `ns` answering as `servers` (--search-server values) with `extra` options; its
  // log file.
  std::filesystem::path StartServers(const std::string& ns, const std::vector<std::string>& servers,
                                     const std::vector<std::string>& extra = {}) {
    // One log for each namespace, so a second start in the same namespace would name the same
    // file.
    const std::filesystem::path log = lab_->File(ns + ".log");
    std::vector<std::string> argv = {DEVSIM_PATH, "--data-base", "0",     "--command-base",
                                     "0",         "--quiet",     "--log", log.string()};
    for (const std::string& server : servers) {
      argv.push_back("--search-server");
      argv.push_back(server);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Start returns only once the program has printed its "ready" line, so a search begun
    // afterwards finds the servers running.
    EXPECT_GE(lab_->Start(ns, argv), 0) << lab_->error();
    return log;
  }
  // Runs `body` in a child inside `ns`; its text (empty on failure, which fails the test).
  std::string Inside(const std::string& ns, const std::function<std::string()>& body) {
    const std::optional<std::string> result = lab_->RunInside(ns, body);
    EXPECT_TRUE(result.has_value()) << lab_->error();
    return result.value_or("");
  }

  std::unique_ptr<NetLab> lab_;
};

TEST_F(SearchTest, AServerHeardOnTwoInterfacesIsListedOnceWithTheInterfaceOfItsNetwork) {
  const std::string searcher = Namespace("s");
  const std::string servers = Namespace("r");
  // Two links between the same two namespaces, so that one server hears the request on both
  // networks and answers twice.
  Connect(searcher, "10.81.1.1/24", servers, "10.81.1.2/24");
  Connect(searcher, "10.81.2.1/24", servers, "10.81.2.2/24");
  ASSERT_TRUE(lab_->AddLoopbackAddress(servers, "10.81.1.50/32")) << lab_->error();
  ASSERT_TRUE(lab_->AddLoopbackAddress(servers, "10.81.2.60/32")) << lab_->error();
  const auto log = StartServers(servers, {"Ombrix VS-2401,0x2401,00:1A:07:00:00:01,10.81.1.50",
                                          "Ombrix VS-2402,0x2402,00:1A:07:00:00:02,10.81.2.60",
                                          "Ombrix VS-2403,0x2403,00:1A:07:00:00:03"});

  const std::string text = Inside(searcher, [] {
    Recorder recorder;
    VSock search;
    // Set before the threads start, so that no event can come before there is a callback.
    search.SetCallback(&recorder, Recorder::OnEvent);
    search.StartThreads();
    // The log checks at the end expect two requests per interface in all, so this call and
    // StartThreads together must make a single cycle.
    search.StartSearch(5000);
    if (!WaitForCycle(search, recorder)) return std::string("no cycle\n");
    std::string result = FoundText(search);
    // A new search forgets what was found and delivers it again.
    search.StartSearch(5000);
    if (!WaitForCycle(search, recorder)) return std::string("no second cycle\n");
    result += "again\n" + FoundText(search);
    // Stopping reports event 0, so the recorder is read after it.
    search.StopSearch();
    return result + recorder.Text();
  });

  // Without the "again" line this is the whole text, so a body that gave up early fails the counts
  // below with its message shown.
  const std::string firstCycle = text.substr(0, text.find("again\n"));
  EXPECT_EQ(Count(firstCycle, "found "), 3u) << text;
  EXPECT_EQ(Count(firstCycle, "found 00:1A:07:00:00:01 10.81.1.50 10.81.1.1"), 1u) << text;
  EXPECT_EQ(Count(firstCycle, "found 00:1A:07:00:00:02 10.81.2.60 10.81.2.1"), 1u) << text;
  // The third server answers from the address it was asked on: each network's own.
  const auto third = LinesWith(firstCycle, "found 00:1A:07:00:00:03");
  ASSERT_EQ(third.size(), 1u) << text;
  EXPECT_TRUE(third[0] == "found 00:1A:07:00:00:03 10.81.1.2 10.81.1.1" ||
              third[0] == "found 00:1A:07:00:00:03 10.81.2.2 10.81.2.1")
      << third[0];

  // Each server delivered once per search, with what its reply carried.
  EXPECT_EQ(Count(text, "event 1 00:1A:07:00:00:01 Ombrix VS-2401|9217 258 22136 10.81.1.50 "), 2u)
      << text;
  EXPECT_EQ(Count(text, "event 1 00:1A:07:00:00:02 Ombrix VS-2402|9218 "), 2u) << text;
  EXPECT_EQ(Count(text, "event 1 00:1A:07:00:00:03 Ombrix VS-2403|9219 "), 2u) << text;
  // Three servers in two searches make six deliveries, and no other device came with them.
  EXPECT_EQ(Count(text, "event 1 "), 6u) << text;
  EXPECT_EQ(Count(text, "event 0"), 1u) << text;
  EXPECT_EQ(Count(text.substr(text.find("again\n")), "found "), 3u) << text;

  // Two requests per search, one per interface, naming nobody (the lists start empty).
  const std::string served = testing::ReadText(log);
  EXPECT_EQ(Count(served, "search event request from 10.81.1.1:"), 2u) << served;
  EXPECT_EQ(Count(served, "search event request from 10.81.2.1:"), 2u) << served;
  EXPECT_EQ(Count(served, ", 6 bytes, "), 4u) << served;
}

TEST_F(SearchTest, RepliesFailingAnAcceptanceTestAreDropped) {
  const std::string searcher = Namespace("s");
  const std::string servers = Namespace("r");
  const std::string quiet = Namespace("q");
  Connect(searcher, "10.81.1.1/24", servers, "10.81.1.2/24");
  Connect(searcher, "10.81.2.1/24", quiet, "10.81.2.2/24");
  const struct {
    const char* mac;
    const char* reply;
  } cases[] = {
      {"00:1A:07:00:00:10", "normal"},
      {"00:1A:07:00:00:11", "short"},     // 63 bytes
      {"00:1A:07:00:00:12", "long"},      // 65 bytes
      {"00:1A:07:00:00:13", "wrong-id"},  // another request's identifier
      {"00:1A:07:00:00:14", "wrong-tag"},
      {"00:1A:07:00:00:15", "interface:10.81.2.1"},  // names the searcher's other interface
  };
  std::vector<std::string> serverArgs, faultArgs;
  for (const auto& c : cases) {
    serverArgs.push_back(std::string("Ombrix VS-2401,0x2401,") + c.mac);
    // Pairs the option with a value such as "00:1A:07:00:00:11=short"; the MAC picks the server
    // that misbehaves.
    faultArgs.insert(faultArgs.end(), {"--search-fault", std::string(c.mac) + "=" + c.reply});
  }
  const auto log = StartServers(servers, serverArgs, faultArgs);

  const std::string text = Inside(searcher, [] {
    Recorder recorder;
    VSock search;
    search.SetCallback(&recorder, Recorder::OnEvent);
    search.StartThreads();
    // StartThreads alone begins a first cycle; no StartSearch is needed.
    if (!WaitForCycle(search, recorder)) return std::string("no cycle\n");
    const std::string found = FoundText(search);
    search.StopSearch();
    return found + recorder.Text();
  });
  // Compares the whole list, so a server that should have been dropped fails the test just as a
  // missing good one does.
  EXPECT_EQ(LinesWith(text, "found "),
            std::vector<std::string>{"found 00:1A:07:00:00:10 10.81.1.2 10.81.1.1"})
      << text;
  EXPECT_EQ(Count(text, "event 1 "), 1u) << text;
  // Every one of them did answer.
  const std::string served = testing::ReadText(log);
  // Without this check a server that had never answered would pass for one whose reply was
  // dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(Count(served, std::string(c.mac) + " Ombrix VS-2401 answered from 10.81.1.2"), 1u)
        << c.reply << "\n"
        << served;
  }
}

TEST_F(SearchTest, WithFortyServersFoundTheRequestNamesTheFirst32) {
  const std::string searcher = Namespace("s");
  const std::string servers = Namespace("r");
  Connect(searcher, "10.81.1.1/24", servers, "10.81.1.2/24");
  std::vector<std::string> serverArgs;
  for (int i = 0; i < 40; ++i) {
    char mac[18];
    // The last byte runs from 00 to 27 in hex. The text is 17 characters, which with the
    // terminator fills the buffer exactly.
    std::snprintf(mac, sizeof mac, "00:1A:07:00:01:%02X", i);
    // The model code is written in decimal here, 9216 to 9255.
    serverArgs.push_back("Ombrix VS-2401," + std::to_string(0x2400 + i) + "," + mac);
  }
  const auto log = StartServers(servers, serverArgs);

  const std::string text = Inside(searcher, [] {
    Recorder recorder;
    VSock search;
    search.SetCallback(&recorder, Recorder::OnEvent);
    search.StartThreads();
    if (!WaitForCycle(search, recorder)) return std::string("no cycle\n");
    std::string result = FoundText(search);
    // Unlike StartSearch, this keeps the found list, so the second request can name servers and
    // those already delivered are not delivered again.
    search.RepeatSearch();
    if (!WaitForCycle(search, recorder)) return std::string("no second cycle\n");
    result += "again\n" + FoundText(search) + "delivered " + std::to_string(recorder.delivered());
    search.StopSearch();
    return result;
  });
  const size_t again = text.find("again\n");
  // Ends the test before the substr calls below, which need this position.
  ASSERT_NE(again, std::string::npos) << text;
  const auto first = LinesWith(text.substr(0, again), "found ");
  ASSERT_EQ(first.size(), 40u) << text;
  // The same lines in the same order: the second cycle neither adds, drops nor moves a server.
  EXPECT_EQ(LinesWith(text.substr(again), "found "), first);
  EXPECT_NE(text.find("delivered 40"), std::string::npos) << text;  // nobody twice

  const std::string served = testing::ReadText(log);
  const auto requests = LinesWith(served, "search event request from 10.81.1.1:");
  ASSERT_EQ(requests.size(), 2u) << served;
  EXPECT_NE(requests[0].find(", 6 bytes, "), std::string::npos) << requests[0];
  std::string listed;
  // Skips the six characters of "found " and takes the MAC, building the list in the order the
  // request should carry it.
  for (size_t i = 0; i < 32; ++i) listed += " " + first[i].substr(6, 17);
  // 6 bytes of header and 32 MACs of 6 bytes make 198.
  EXPECT_NE(requests[1].find(", 198 bytes, "), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("32 listed:" + listed), std::string::npos) << requests[1];
  // One identifier for the life of the search thread.
  const auto id = [](const std::string& line) { return line.substr(line.find(", id ")); };
  // Eleven characters are the five of ", id " and six of the value after it; the rest of the line
  // differs between the two requests.
  EXPECT_EQ(id(requests[0]).substr(0, 11), id(requests[1]).substr(0, 11));
  // The servers it named stay silent; the other eight answer again.
  EXPECT_EQ(Count(served.substr(served.find(requests[1])), " answered from "), 8u) << served;
}

TEST_F(SearchTest, WithOnlyTheLoopbackNothingIsSentAndTheCycleStillEnds) {
  const std::string alone = Namespace("s");
  // A server listening on the loopback would hear a request sent there.
  const auto log = StartServers(alone, {"Ombrix VS-2401,0x2401,00:1A:07:00:00:01"});
  const std::string text = Inside(alone, [] {
    Recorder recorder;
    VSock search;
    search.SetCallback(&recorder, Recorder::OnEvent);
    search.StartThreads();
    const int64_t start = NowMs();
    if (!WaitForCycle(search, recorder)) return std::string("no cycle\n");
    const int64_t took = NowMs() - start;
    std::string result = FoundText(search) + "took " + std::to_string(took) + "\n";
    search.StopSearch();
    return result + recorder.Text();
  });
  // The line is there only if the cycle ended. The time itself is not checked, but shows in the
  // message of a failure.
  EXPECT_EQ(Count(text, "took "), 1u) << text;
  EXPECT_EQ(Count(text, "found "), 0u) << text;
  // Just the event of StopSearch, with no device and no error reported.
  EXPECT_EQ(LinesWith(text, "event "), std::vector<std::string>{"event 0"}) << text;
  EXPECT_EQ(Count(testing::ReadText(log), "search event"), 0u) << testing::ReadText(log);
}

// The moments at which a search can be ended: in the middle of a cycle, idle between cycles, or by
// the destructor alone.
enum class Ending { StopWhileListening, StopWhileWaitingForTrigger, DestroyWithoutStop };

class SearchEndTest : public SearchTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SearchEndTest, NoThreadOutlivesTheSearch) {
  const std::string searcher = Namespace("s");
  const std::string servers = Namespace("r");
  Connect(searcher, "10.81.1.1/24", servers, "10.81.1.2/24");
  StartServers(servers, {"Ombrix VS-2401,0x2401,00:1A:07:00:00:01"});
  const Ending ending = GetParam();
  const std::string text = Inside(searcher, [ending] {
    Recorder recorder;
    // The baseline for the counts that follow: the child must have only the thread running this
    // body.
    std::string result = "before " + std::to_string(ThreadCount()) + "\n";
    // Held by pointer so that one of the endings can destroy it here and count threads afterwards.
    auto search = std::make_unique<VSock>();
    search->SetCallback(&recorder, Recorder::OnEvent);
    search->StartThreads();
    if (!WaitUntil([&] { return search->IsSearching(); })) return std::string("no cycle\n");
    // Three is this thread and the two of the search.
    result += "running " + std::to_string(ThreadCount()) + "\n";
    if (ending == Ending::StopWhileListening) {
      // Well into the cycle's listening time, which only time shows.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!search->IsSearching()) return std::string("not listening\n");
      search->StopSearch();
    } else if (ending == Ending::StopWhileWaitingForTrigger) {
      if (!WaitUntil([&] { return !search->IsSearching(); })) return std::string("no end\n");
      // Spacing only: a stop just before the wait for the trigger must end the search too.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      search->StopSearch();
    } else {
      // With no StopSearch before it, the destructor itself has to end both threads.
      search.reset();
    }
    // Counted at once, with no waiting: the threads must be gone by the time StopSearch or the
    // destructor returns.
    result += "after " + std::to_string(ThreadCount()) + "\n";
    if (search) {
      // Nothing runs any more: a search asked for now neither starts nor starts a thread.
      search->StartSearch(5000);
      // The || binds tighter than the ?:, so either sign, a running cycle or an extra thread, adds
      // the line.
      result += search->IsSearching() || ThreadCount() != 1 ? "searching again\n" : "";
    }
    // Destroying a search that was already stopped must work as well. The recorder is read after
    // it, so that a late event would show.
    search.reset();
    return result + recorder.Text();
  });
  // One match over three lines, so the counts must be 1, 3 and 1 in this order with nothing
  // between them.
  EXPECT_NE(text.find("before 1\nrunning 3\nafter 1\n"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "searching again"), 0u) << text;
  // Only StopSearch reports event 0; the destructor ends the search without telling the callback.
  EXPECT_EQ(Count(text, "event 0"), ending == Ending::DestroyWithoutStop ? 0u : 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(Endings, SearchEndTest,
                         ::testing::Values(Ending::StopWhileListening,
                                           Ending::StopWhileWaitingForTrigger,
                                           Ending::DestroyWithoutStop),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           // The names end up in the test names, so they must be unique and made
                           // of letters, digits or underscores.
                           switch (info.param) {
                             case Ending::StopWhileListening:
                               return "StopWhileListening";
                             case Ending::StopWhileWaitingForTrigger:
                               return "StopWhileWaitingForTrigger";
                             case Ending::DestroyWithoutStop:
                               return "DestroyWithoutStop";
                           }
                           return "";
                         });

TEST_F(SearchTest, AThreadThatCannotStartIsReportedAndLeavesNothingRunning) {
  const std::string searcher = Namespace("s");
  const std::string servers = Namespace("r");
  Connect(searcher, "10.81.1.1/24", servers, "10.81.1.2/24");
  const auto log = StartServers(servers, {"Ombrix VS-2401,0x2401,00:1A:07:00:00:01"});
  // The search starts two threads, so this fails first the one and then the other. Both rounds use
  // the same servers and the same log.
  for (const int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    const std::string text = Inside(searcher, [failing] {
      Recorder recorder;
      int calls = 0;
      // Stands in for the way VSock starts its threads. The counter is captured by reference and
      // so is declared before the search.
      VSock search([&calls, failing](std::function<void()> body) {
        // The same kind of exception that std::thread throws when the system has no thread to
        // give. Only the chosen call fails; later ones would start a real thread.
        if (++calls == failing) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(body));
      });
      search.SetCallback(&recorder, Recorder::OnEvent);
      search.StartThreads();
      // Asking for a search after the failed start must have no effect.
      search.StartSearch(5000);
      // The thread that did start ends with the one that could not (else the count shows it).
      WaitUntil([] { return ThreadCount() == 1; });
      // The result of the wait is not looked at, because a thread left over shows in this number.
      std::string result = "threads " + std::to_string(ThreadCount()) + "\n";
      result += search.IsSearching() ? "searching\n" : "";
      search.StopSearch();
      return result + recorder.Text();
    });
    // The exact text: one event 99 for the failure, event 0 from StopSearch, and no "searching"
    // line between.
    EXPECT_EQ(text, "threads 1\nevent 99\nevent 0\n");
  }
  // Checked once after both rounds: in neither did a request reach the server.
  EXPECT_EQ(Count(testing::ReadText(log), "search event"), 0u);
}

}  // namespace
}  // namespace vsp::manager::discovery
