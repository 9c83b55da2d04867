#include "driver/host/Host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "driver/host/ControlSocket.h"
#include "driver/host/EventLogFile.h"
#include "driver/host/HostLock.h"
#include "driver/host/PnpManager.h"
#include "driver/host/SerialRequests.h"
#include "driver/host/ServiceNotify.h"
#include "driver/host/SystemKeys.h"
#include "driver/platform/kernel.h"
#include "driver/port/Driver.h"
#include "driver/tty/TtyFrontEnd.h"
#include "platform/files/Directory.h"

namespace vsplink::host {
namespace {

constexpr char16_t kDriverName[] = u"\\Driver\\vsplink";
constexpr char16_t kServiceName[] = u"vsplink";
constexpr char16_t kServiceKeyPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vsplink";

// The lock file of the host in its dev-dir, hidden among the ttys.
constexpr char kDevDirLockName[] = ".vsplinkd.lock";

int Fail(const std::string& message) {
  std::fprintf(stderr, "vsplinkd: %s\n", message.c_str());
  return 1;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

// The driver loaded into its driver object, unloaded when it goes.
class LoadedDriver {
 public:
  bool Load(std::string* error) {
    object_ = IoCreateDriverObject(kDriverName, kServiceName);
    if (object_ == nullptr) {
      *error = "cannot create the driver object";
      return false;
    }
    std::u16string path(kServiceKeyPath);
    UNICODE_STRING servicePath{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                               static_cast<USHORT>((path.size() + 1) * sizeof(WCHAR)), path.data()};
    const NTSTATUS status = DriverEntry(object_, &servicePath);
    if (!NT_SUCCESS(status)) {
      char text[80];
      std::snprintf(text, sizeof(text), "the driver failed to load (status 0x%08X)",
                    static_cast<unsigned>(status));
      *error = text;
      return false;
    }
    loaded_ = true;
    return true;
  }
  void Unload() {
    if (loaded_) object_->DriverUnload(object_);
    loaded_ = false;
  }
  ~LoadedDriver() {
    Unload();
    if (object_ != nullptr) IoDeleteDriverObject(object_);
  }
  PDRIVER_OBJECT object() const { return object_; }

 private:
  PDRIVER_OBJECT object_ = nullptr;
  bool loaded_ = false;
};

// The running kernel; stopped when it goes, reporting threads that would not end.
class RunningKernel {
 public:
  explicit RunningKernel(vsp::registry::Hive& hive) : status_(KernelStart(&hive)) {}
  ~RunningKernel() {
    if (!NT_SUCCESS(status_)) return;
    if (const ULONG left = KernelStop(); left != 0) {
      std::fprintf(stderr, "vsplinkd: %u system thread(s) did not end\n", left);
    }
  }
  NTSTATUS status() const { return status_; }

 private:
  NTSTATUS status_;
};

// A file descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Utf8(const std::u16string& text) {
  return vsp::registry::Utf16ToUtf8(text);
}

// A port needs about a dozen descriptors (its tty, its two channels, its workers' events):
// hundreds of ports need more than the usual soft limit of 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "vsplinkd: cannot raise the open-file limit: %s\n", std::strerror(errno));
  }
}

// Answers one control request: devices with the Plug and Play manager (administrators only),
// ports and serial requests with the ttys.
ControlReply Answer(PnpManager& pnp, const tty::TtyFrontEnd& ttys, gid_t adminGroup,
                    ClientEventLog& events, const control::Request& request,
                    const RequestContext& context) {
  const bool deviceRequest = request.verb == control::Verb::Install ||
                             request.verb == control::Verb::Remove ||
                             request.verb == control::Verb::List;
  if (deviceRequest && !IsAdministrator(context.peer(), adminGroup)) {
    events.Note(context.peer().uid, ClientEvent::Denied);
    return {false,
            "permission denied: only root and the group of the root directory manage devices",
            {}};
  }
  ControlReply reply;
  switch (request.verb) {
    case control::Verb::Install:
    case control::Verb::Remove: {
      const bool install = request.verb == control::Verb::Install;
      reply.ok = install ? pnp.StartDevice(request.instanceKey, &reply.reason)
                         : pnp.RemoveDevice(request.instanceKey, &reply.reason);
      std::printf("vsplinkd: %s %s: %s\n", install ? "install" : "remove",
                  control::LineField(request.instanceKey).c_str(),
                  reply.ok ? "done" : control::LineField(reply.reason).c_str());
      std::fflush(stdout);
      break;
    }
    case control::Verb::List:
      for (const PnpManager::RunningDevice& device : pnp.RunningDevices()) {
        std::string line = std::string(control::kDeviceLinePrefix) +
                           control::LineField(device.instanceKey) + "\t" +
                           control::LineField(Utf8(device.deviceName));
        for (const std::u16string& link : device.links) {
          line += "\t" + control::LineField(Utf8(link));
        }
        reply.lines.push_back(std::move(line));
      }
      break;
    case control::Verb::Ports:
      return AnswerPorts(ttys, adminGroup, context);
    case control::Verb::Serial:
      return AnswerSerial(ttys, request, context);
  }
  return reply;
}

}  // namespace

int RunHost(const Options& options) {
  // The root and the dev-dir are opened once; what vsplinkd makes or opens in them is reached
  // through these descriptors and never through a symbolic link (members of the root's group
  // may write in the root and could plant links there).
  std::string error;
  const std::unique_ptr<vsp::files::Directory> root =
      vsp::files::Directory::Open(options.root, /*create=*/true, 0755, &error);
  if (!root) return Fail("cannot use the root: " + error);
  const std::unique_ptr<vsp::files::Directory> devDir =
      vsp::files::Directory::Open(options.devDir, /*create=*/true, 0755, &error);
  if (!devDir) return Fail("cannot use the dev-dir: " + error);

  // One host per root and one per dev-dir: a second one would take over the first one's hive
  // or tty links.
  const std::string holder = HolderText(getpid(), options.root.string());
  HostLock rootLock;
  switch (rootLock.Acquire(*root, "vsplinkd.lock", 0600, holder, &error)) {
    case HostLock::Result::Acquired:
      break;
    case HostLock::Result::Held:
      return Fail("another vsplinkd serves " + options.root.string() + " (" + error + ")");
    case HostLock::Result::Failed:
      return Fail(error);
  }
  HostLock devDirLock;
  switch (devDirLock.Acquire(*devDir, kDevDirLockName, 0644, holder, &error)) {
    case HostLock::Result::Acquired:
      break;
    case HostLock::Result::Held:
      return Fail("another vsplinkd (" + error + ") serves the dev-dir " + options.devDir.string());
    case HostLock::Result::Failed:
      return Fail(error);
  }

  std::unique_ptr<vsp::registry::Hive> hive = vsp::registry::Hive::Open(options.root, &error);
  if (hive == nullptr) return Fail(error);
  if (!PrepareSystemKeys(*hive, ComputerNameFromHostName(HostName()), &error)) return Fail(error);

  // The root directory's group may manage devices, as root may.
  struct stat rootInfo {};
  if (fstat(root->fd(), &rootInfo) != 0) {
    return Fail("cannot examine the root " + options.root.string() + ": " + std::strerror(errno));
  }

  // A log folder that is not one (a symbolic link, say) is left alone: events go to stderr.
  std::shared_ptr<const vsp::files::Directory> logDir = root->Folder("log", 0750, &error);
  if (!logDir) std::fprintf(stderr, "vsplinkd: no event log file: %s\n", error.c_str());

  // Every thread the kernel starts inherits this mask; the signals are read from the signal
  // descriptor by the request loop below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const Descriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (signals.get() < 0)
    return Fail(std::string("cannot wait for signals: ") + std::strerror(errno));

  RaiseDescriptorLimit();
  EventLogFile eventLog(logDir, "events.log");
  IoSetErrorLogSink([&eventLog](const ErrorLogRecord& record) { eventLog.Append(record); });

  int exitStatus = 0;
  {
    // Every started port is a tty in the dev folder; the front end outlives the kernel.
    tty::TtyFrontEnd ttys(options.devDir);
    ttys.Attach();
    RunningKernel kernel(*hive);
    if (!NT_SUCCESS(kernel.status())) return Fail("the kernel did not start");
    LoadedDriver driver;
    if (!driver.Load(&error)) return Fail(error);

    // The socket listens before the installed devices are looked up: a device whose
    // installation is recorded meanwhile is either found here or asked for on the socket.
    std::unique_ptr<ControlSocket> controlSocket = ControlSocket::Create(options.socket, &error);
    if (controlSocket == nullptr) return Fail(error);
    if (!RecordControlSocket(*hive, options.socket.string(), &error)) return Fail(error);
    const gid_t adminGroup = rootInfo.st_gid;
    const auto toLog = [](const std::string& text) {
      std::fprintf(stderr, "vsplinkd: %s\n", control::LineField(text).c_str());
    };
    ClientEventLog clientEvents(toLog);
    controlSocket->SetReporter(toLog);
    controlSocket->SetLimits(ControlLimits{}, adminGroup);
    controlSocket->SetEventLog(&clientEvents);

    PnpManager pnp(*hive, driver.object());
    // A port leaves its tty (and an application's hold on it) before its remove request.
    pnp.SetBeforeRemove([&ttys](PDEVICE_OBJECT pdo) { ttys.Release(pdo); });
    // A port without its tty is of no use: its start fails, with the reason.
    pnp.SetCheckStarted(
        [&ttys](PDEVICE_OBJECT pdo, std::string* reason) { return ttys.HasTty(pdo, reason); });
    const size_t started = pnp.StartInstalledDevices();
    std::printf("vsplinkd: serving %zu port(s) from %s\n", started, options.root.c_str());
    std::fflush(stdout);
    // The installed ports are up and the socket takes requests: a service is ready.
    if (!NotifyServiceManager("READY=1\nSTATUS=serving " + std::to_string(started) + " port(s)",
                              &error)) {
      std::fprintf(stderr, "vsplinkd: %s\n", error.c_str());
    }

    controlSocket->Serve(signals.get(),
                         [&](const control::Request& request, const RequestContext& context) {
                           return Answer(pnp, ttys, adminGroup, clientEvents, request, context);
                         });
    clientEvents.Flush(std::chrono::steady_clock::time_point::max());
    signalfd_siginfo signal{};
    if (read(signals.get(), &signal, sizeof(signal)) != sizeof(signal)) signal.ssi_signo = 0;
    std::printf("vsplinkd: stopping (%s)\n", strsignal(static_cast<int>(signal.ssi_signo)));
    NotifyServiceManager("STOPPING=1", &error);
    // New requests find no host from here on; the devices go after.
    controlSocket.reset();
    if (!RecordControlSocket(*hive, {}, &error))
      std::fprintf(stderr, "vsplinkd: %s\n", error.c_str());
    ttys.Stop();
    pnp.RemoveAll();
    driver.Unload();
    if (const ULONG left = PoolOutstanding(kPoolTag); left != 0) {
      std::fprintf(stderr, "vsplinkd: %u driver pool block(s) left after unload\n", left);
      exitStatus = 1;
    }
  }
  IoSetErrorLogSink({});
  return exitStatus;
}

}  // namespace vsplink::host
