// vsplinkd as a process: boot on a root, serve the installed ports, take requests on the
// control socket, stop on a signal.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "driver/host/tests/HostProcess.h"

namespace vsplink::host {
namespace {

using vsp::registry::Hive;
using vsp::registry::KeyId;
using vsp::registry::Status;
using namespace testing;

class VsplinkdTest : public HostProcessTest {};

TEST_F(VsplinkdTest, ServesInstalledPortsUntilTerminated) {
  InstallPort(0, 5);
  InstallPort(1, 7);
  InstallPort(2, 9, nullptr);  // registered, driver not installed
  InstallPort(3, 300);         // installed, but its COM number is out of range
  host_ = SpawnHost({"--root", root().string(), "--dev-dir", root().string()});
  const std::vector<std::string> expected = {"\\Device\\VSPlink5=COM5", "\\Device\\VSPlink7=COM7"};
  ASSERT_TRUE(WaitFor([&] { return SerialCommNames() == expected; })) << ReadFile(HostOutput());

  // The active computer name is the host's.
  KeyId key = 0;
  vsp::registry::Value name;
  ASSERT_EQ(
      hive_->OpenKey(vsp::registry::kMachineKey,
                     "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", &key),
      Status::Ok);
  ASSERT_EQ(hive_->QueryValue(key, "ComputerName", &name), Status::Ok);
  EXPECT_FALSE(vsp::registry::SzText(name.data).empty());

  kill(host_, SIGTERM);
  EXPECT_EQ(WaitExit(host_), 0) << ReadFile(HostOutput());
  host_ = -1;
  EXPECT_TRUE(SerialCommNames().empty());

  const std::string events = ReadFile(root() / "log" / "events.log");
  EXPECT_NE(events.find("0xC0070007 error Serivo Family registry error."), std::string::npos)
      << events;
}

TEST_F(VsplinkdTest, SecondHostOnTheSameRootIsRefused) {
  host_ = SpawnHost(HostArgs());
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(HostOutput()).find("serving 0 port(s)") != std::string::npos; }));
  EXPECT_EQ(RunHostToEnd(HostArgs()), 1);
  const pid_t first = host_;
  kill(host_, SIGINT);
  EXPECT_EQ(WaitExit(host_), 0);
  host_ = -1;
  EXPECT_NE(ReadFile(HostOutput())
                .find("another vsplinkd serves " + root().string() + " (process " +
                      std::to_string(first) + ", root " + root().string() + ")"),
            std::string::npos)
      << ReadFile(HostOutput());
}

TEST_F(VsplinkdTest, BadArgumentsAreRefused) {
  EXPECT_EQ(RunHostToEnd({"--frobnicate"}), 2);
  EXPECT_EQ(RunHostToEnd({"--root"}), 2);
  EXPECT_EQ(RunHostToEnd({"--help"}), 0);
}

TEST_F(VsplinkdTest, DamagedHiveIsReportedAndLeftAlone) {
  hive_.reset();
  const std::filesystem::path database = Hive::DatabasePath(root());
  std::filesystem::remove(database.string() + "-wal");
  std::filesystem::remove(database.string() + "-shm");
  {
    std::ofstream out(database, std::ios::binary | std::ios::trunc);
    out << "this is not a registry hive, just some text that fills a file";
  }
  const std::string before = ReadFile(database);
  EXPECT_EQ(RunHostToEnd(HostArgs()), 1);
  EXPECT_EQ(ReadFile(database), before);
  EXPECT_NE(ReadFile(HostOutput()).find("vsplinkd: "), std::string::npos);
}

TEST_F(VsplinkdTest, ControlRequestsAddListAndRemovePorts) {
  InstallPort("0000", 5, nullptr);  // registered; the driver is installed below
  InstallPort("0001", 300);         // installed, but its COM number is out of range
  StartHost();

  // Anybody may connect (each request is checked); the hive tells where the socket is.
  struct stat socketInfo {};
  ASSERT_EQ(stat(SocketPath().c_str(), &socketInfo), 0);
  EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
  EXPECT_EQ(socketInfo.st_mode & 07777, 0666u);
  const auto recordedSocket = [&] {
    KeyId record = 0;
    vsp::registry::Value value;
    if (hive_->OpenKey(vsp::registry::kMachineKey, "HARDWARE\\DEVICEMAP\\VSPLINKD", &record) !=
            Status::Ok ||
        hive_->QueryValue(record, "ControlSocket", &value) != Status::Ok) {
      return std::string();
    }
    return vsp::registry::SzText(value.data);
  };
  EXPECT_EQ(recordedSocket(), SocketPath().string());

  const std::string key = InstanceKey("0000");
  const std::string notPort = "error not the instance key of a port device: ";
  const std::pair<std::string, std::string> refused[] = {
      {"install " + key, "error the vsplink driver is not installed on " + key},
      {"install " + InstanceKey("0001"), "error adding the driver failed (status 0xC0000001)"},
      {"install " + InstanceKey("0009"), "error no such device: " + InstanceKey("0009")},
      {"remove " + InstanceKey("0009"), "error no such device: " + InstanceKey("0009")},
      {"install " + std::string(kPortsKey), notPort + kPortsKey},
      {"remove SYSTEM\\CurrentControlSet\\Enum\\Root\\OTHER\\0000",
       notPort + "SYSTEM\\CurrentControlSet\\Enum\\Root\\OTHER\\0000"},
      {"install " + key + "\\Device Parameters", notPort + key + "\\Device Parameters"},
      {"install", "error install needs an instance key"},
      {"frobnicate " + key, "error unknown request 'frobnicate'"},
  };
  for (const auto& [request, answer] : refused) {
    EXPECT_EQ(Exchange(SocketPath(), request + "\n"), answer + "\n") << request;
  }
  EXPECT_TRUE(SerialCommNames().empty());

  KeyId instance = 0;
  ASSERT_EQ(hive_->OpenKey(vsp::registry::kMachineKey, key, &instance), Status::Ok);
  ASSERT_EQ(hive_->SetValue(instance, "Service", vsp::registry::ValueType::Sz,
                            vsp::registry::SzData("vsplink")),
            Status::Ok);
  EXPECT_EQ(Exchange(SocketPath(), "install " + key + "\n"), "ok\n");
  EXPECT_EQ(SerialCommNames(), std::vector<std::string>{"\\Device\\VSPlink5=COM5"});
  const std::string listed = "device " + key + "\t\\Device\\VSPlink5\t\\DosDevices\\COM5\nok\n";
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), listed);
  // Installing a running device again, in another letter case, changes nothing.
  EXPECT_EQ(Exchange(SocketPath(), "install system\\currentcontrolset\\enum\\root\\ports\\0000\n"),
            "ok\n");
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), listed);

  EXPECT_EQ(Exchange(SocketPath(), "remove " + key + "\r\n"), "ok\n");
  EXPECT_TRUE(SerialCommNames().empty());
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");
  EXPECT_EQ(Exchange(SocketPath(), "remove " + key + "\n"), "ok\n");  // nothing runs
  EXPECT_TRUE(KeyExists(key));  // the host leaves the hive to the setup program

  StopHost();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(recordedSocket(), "");
}

TEST_F(VsplinkdTest, AStaleSocketIsReplacedAndAnotherFileIsLeftAlone) {
  {
    // A socket file whose host died without removing it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  StartHost();
  EXPECT_EQ(Exchange(SocketPath(), "list\n"), "ok\n");
  StopHost();

  std::ofstream(SocketPath()) << "not a socket";
  EXPECT_EQ(RunHostToEnd(HostArgs()), 1);
  EXPECT_NE(ReadFile(HostOutput()).find("exists and is not a socket"), std::string::npos)
      << ReadFile(HostOutput());
  EXPECT_EQ(ReadFile(SocketPath()), "not a socket");
}

// Files planted in the root by a member of its group (who may write there): links to places
// only root may write, and a file at a port's link. Each is refused or left alone with a line
// that names it, and nothing is written through it.
TEST_F(VsplinkdTest, PlantedLinksInTheRootAreRefusedAndNothingIsWrittenThroughThem) {
  vsp::testing::TempFolder secret;  // root's own, out of the group's reach
  const std::filesystem::path kept = secret.path() / "kept";
  std::ofstream(kept) << "root only";
  const auto secretFiles = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(secret.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::filesystem::path database = Hive::DatabasePath(root());
  struct Case {
    const char* name;
    std::string planted;  // in the root
    std::string target;   // in the secret folder
    bool starts;          // the host serves all the same
    std::string line;     // in its output
  };
  const Case cases[] = {
      {"log folder", "log", "", true, root().string() + "/log is a symbolic link: refused"},
      {"event log", "log/events.log", "kept", true,
       root().string() + "/log/events.log is a symbolic link: refused"},
      {"root lock", "vsplinkd.lock", "lock", false,
       root().string() + "/vsplinkd.lock is a symbolic link: refused"},
      {"hive", "registry.db", "kept", false, database.string() + " is a symbolic link: refused"},
      {"hive's log", "registry.db-wal", "wal", false,
       database.string() + "-wal is a symbolic link: refused"},
      {"hive's shared memory", "registry.db-shm", "shm", false,
       database.string() + "-shm is a symbolic link: refused"},
  };
  InstallPort(0, 300);  // its COM number is out of range: an event for the log at every start
  hive_.reset();        // the hive's own -wal and -shm go with it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(HostOutput());
    std::filesystem::remove_all(root() / "log");
    const std::filesystem::path planted = root() / c.planted;
    std::filesystem::path saved;
    if (std::filesystem::exists(planted)) {
      saved = root() / ("saved-" + planted.filename().string());
      std::filesystem::rename(planted, saved);
    }
    std::filesystem::create_directories(planted.parent_path());
    std::filesystem::create_symlink(secret.path() / c.target, planted);

    if (c.starts) {
      StartHost();
      StopHost();
    } else {
      EXPECT_EQ(RunHostToEnd(HostArgs()), 1);
    }
    const std::string output = ReadFile(HostOutput());
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    if (c.starts) {
      // The event went to the host's output instead.
      EXPECT_NE(output.find("Serivo Family registry error."), std::string::npos) << output;
    }
    EXPECT_EQ(secretFiles(), std::vector<std::string>{"kept"});
    EXPECT_EQ(ReadFile(kept), "root only");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));

    std::filesystem::remove(planted);
    if (!saved.empty()) std::filesystem::rename(saved, planted);
  }
  // Without the links the host serves, and what it makes is for its owner and group only.
  std::filesystem::remove_all(root() / "log");
  StartHost();
  StopHost();
  for (const std::filesystem::path& path :
       {root() / "log" / "events.log", database, root() / "vsplinkd.lock"}) {
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 07, 0u) << path;
  }
  struct stat logInfo {};
  ASSERT_EQ(lstat((root() / "log").c_str(), &logInfo), 0);
  EXPECT_EQ(logInfo.st_mode & 022, 0u);
}

// A second host with another root on the same dev-dir would take over the first one's links:
// it refuses to start, naming the first, and leaves its links as they are.
TEST_F(VsplinkdTest, ASecondHostOnTheSameDevDirIsRefusedAndLeavesTheFirstOnesLinks) {
  InstallPort(0, 5);
  StartHost();
  const std::filesystem::path link = root() / "COM5";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(link); })) << ReadFile(HostOutput());
  const std::filesystem::path before = std::filesystem::read_symlink(link);

  vsp::testing::TempFolder otherRoot;
  vsp::testing::TempFolder otherRun;
  {
    std::string error;
    auto other = Hive::Open(otherRoot.path(), &error);
    ASSERT_NE(other, nullptr) << error;
  }
  const std::filesystem::path output = otherRoot.path() / "vsplinkd.out";
  const int status =
      WaitExit(Spawn(VSPLINKD_PATH,
                     {"--root", otherRoot.path().string(), "--dev-dir", root().string(), "--socket",
                      (otherRun.path() / "vsplinkd.sock").string()},
                     output));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadFile(output), "vsplinkd: another vsplinkd (process " + std::to_string(host_) +
                                  ", root " + root().string() + ") serves the dev-dir " +
                                  root().string() + "\n");
  EXPECT_EQ(std::filesystem::read_symlink(link), before);
  EXPECT_NE(Exchange(SocketPath(), "list\n").find("\\DosDevices\\COM5"), std::string::npos);
  StopHost();
}

// Runs in a forked child of this threaded process, so it makes system calls only: as user
// `uid`, keeps kClients connections to the socket, each sending a byte every 3 s and
// connecting again as soon as the host turns it away or drops it, for `milliseconds`. Writes
// how many connections it made to `report`.
constexpr int kClients = 70;
[[noreturn]] void FloodAs(uid_t uid, const sockaddr_un& address, long milliseconds, int report) {
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    _exit(3);
  }
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
  };
  int fds[kClients];
  long sent[kClients];
  for (int& fd : fds) fd = -1;
  unsigned long connections = 0;
  const long end = now() + milliseconds;
  while (now() < end) {
    pollfd polls[kClients];
    int slots[kClients];
    int count = 0;
    for (int i = 0; i < kClients; ++i) {
      if (fds[i] < 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
          close(fd);
          continue;
        }
        ++connections;
        fds[i] = fd;
        sent[i] = 0;
      }
      if (now() - sent[i] >= 3000) {
        (void)!send(fds[i], "l", 1, MSG_NOSIGNAL);
        sent[i] = now();
      }
      polls[count] = {fds[i], POLLIN, 0};
      slots[count++] = i;
    }
    poll(polls, count, 20);
    for (int k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      close(fds[slots[k]]);  // answered (turned away or dropped) or closed: again
      fds[slots[k]] = -1;
    }
  }
  (void)!write(report, &connections, sizeof(connections));
  _exit(0);
}

// A local user floods the control socket with slow clients that reconnect at once; root's
// requests are served all the while, and the log gets a few lines, not one per client.
TEST_F(VsplinkdTest, AFloodOfAnotherUsersClientsLeavesRootServedAndTheLogShort) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  InstallPort(0, 5);
  StartHost();
  ASSERT_EQ(chmod(SocketPath().parent_path().c_str(), 0755), 0);
  const auto lines = [&] {
    const std::string text = ReadFile(HostOutput());
    return std::count(text.begin(), text.end(), '\n');
  };
  const long linesBefore = lines();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  constexpr long kFloodMs = 8000;
  const pid_t flood = fork();
  if (flood == 0) FloodAs(65534, address, kFloodMs, report[1]);
  close(report[1]);

  // Root asks as vspctl ports and trpnpupg do, one request after the other, while it lasts.
  // The flood has filled what it may once the first of its clients is turned away.
  ASSERT_TRUE(testing::WaitFor([&] {
    return ReadFile(HostOutput()).find("refused 1 connection of user 65534") != std::string::npos;
  }));
  std::vector<double> latencies;
  int failed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFloodMs - 2000);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Exchange(SocketPath(), i % 2 == 0 ? "ports\n" : "list\n");
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (answer.size() < 3 || answer.compare(answer.size() - 3, 3, "ok\n") != 0) {
      ++failed;
      ADD_FAILURE() << "root's request " << i << " got: " << answer;
      if (failed > 3) break;
    }
  }
  unsigned long connections = 0;
  EXPECT_EQ(read(report[0], &connections, sizeof(connections)),
            static_cast<ssize_t>(sizeof(connections)));
  close(report[0]);
  EXPECT_EQ(WaitExit(flood), 0);
  const long floodLines = lines() - linesBefore;
  StopHost();

  std::sort(latencies.begin(), latencies.end());
  ASSERT_FALSE(latencies.empty());
  std::printf(
      "flood: %lu connections of user 65534 in %ld ms; root: %zu requests served, "
      "%d failed, latency median %.2f ms, max %.2f ms; log lines during the flood: %ld\n",
      connections, kFloodMs, latencies.size() - failed, failed, latencies[latencies.size() / 2],
      latencies.back(), floodLines);
  const std::string output = ReadFile(HostOutput());
  std::istringstream logged(output);
  for (std::string line; std::getline(logged, line);) {
    if (line.find("of user 65534") != std::string::npos) std::printf("  %s\n", line.c_str());
  }
  EXPECT_EQ(failed, 0);
  EXPECT_GT(connections, static_cast<unsigned long>(kClients));
  // One line per kind (refused, dropped, left early) at once and one per 10 s with the count.
  EXPECT_LE(floodLines, 12);
  EXPECT_NE(output.find("refused 1 connection of user 65534 (too many at once)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("connections of user 65534 (too many at once) in the last 10 s"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace vsplink::host
