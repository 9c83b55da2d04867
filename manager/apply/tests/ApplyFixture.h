// A temporary root plus an installation folder holding the stand-in setup program and the
// INF, with recording stand-ins for the service manager and the admin device, and a progress
// window that records what it is shown.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "manager/apply/QueuedProgressWindow.h"
#include "manager/apply/Session.h"
#include "manager/model/tests/ManagerFixture.h"
#include "platform/setupapi/SetupApi.h"

namespace vsp::manager::testing {

// Handles write into the controls of the manager that made them, as the name, a blank and the code
// in decimal, such as "lksecsvc 129". They hold a reference to it, so the manager must outlive
// them. With present false, opening a service yields null and nothing is recorded.
class RecordingServices : public service::ServiceManager {
 public:
  class Handle : public service::ServiceHandle {
   public:
    Handle(RecordingServices& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    bool Control(uint32_t code) override {
      owner_.controls.push_back(name_ + " " + std::to_string(code));
      return true;
    }

   private:
    RecordingServices& owner_;
    std::string name_;
  };
  std::unique_ptr<service::ServiceHandle> OpenService(std::string_view name) override {
    if (!present) return nullptr;
    return std::make_unique<Handle>(*this, std::string(name));
  }
  bool StartService(std::string_view) override { return true; }
  bool StopService(std::string_view) override { return true; }

  bool present = true;
  std::vector<std::string> controls;
};

// Has two separate ways to fail: present false makes Open return null, while accept false lets the
// device open and refuses its requests. The name and the request are recorded before the failure,
// so a test can still check what was tried.
class RecordingAdminDevices : public AdminDevices {
 public:
  class Device : public AdminDevice {
   public:
    explicit Device(RecordingAdminDevices& owner) : owner_(owner) {}
    bool IoControl(uint32_t code, std::span<const uint8_t> input) override {
      // The span is just a view of the caller's buffer, so the bytes are copied to be compared
      // after the call.
      owner_.requests.push_back({code, std::vector<uint8_t>(input.begin(), input.end())});
      return owner_.accept;
    }

   private:
    RecordingAdminDevices& owner_;
  };
  std::unique_ptr<AdminDevice> Open(std::string_view name) override {
    opened.emplace_back(name);
    if (!present) return nullptr;
    return std::make_unique<Device>(*this);
  }

  bool present = true;
  bool accept = true;
  std::vector<std::string> opened;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> requests;
};

class RecordingMessages : public MessageSink {
 public:
  void Show(MessageKind kind, const std::string& text) override { shown.push_back({kind, text}); }
  std::vector<std::pair<MessageKind, std::string>> shown;
};

// Records every progress value; can press Cancel once a file appears.
class RecordingWindow : public QueuedProgressWindow {
 public:
  std::vector<int> values;
  std::filesystem::path cancelWhenExists;
  bool cancelled = false;

 protected:
  void OnProgress(int percent) override { values.push_back(percent); }
  // An empty path means that Cancel is not pressed. The flag keeps later ticks from setting the
  // event again while the file still exists, and lets a test check that the press took place.
  void OnTick(process::Event& cancel) override {
    if (!cancelled && !cancelWhenExists.empty() && std::filesystem::exists(cancelWhenExists)) {
      cancel.Set();
      cancelled = true;
    }
  }
};

// Installs read the class from this text. DeviceOpsTest expects an install to fail when the file
// is empty, has no ClassGuid or has a malformed one, so keep that entry well formed.
inline constexpr char kInfText[] =
    "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=Ports\n"
    "ClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\n";

class ApplyTestBase : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    programDir_ = root_ / "bin";
    std::filesystem::create_directory(programDir_);
    std::filesystem::create_symlink(FAKE_TRPNPUPG_PATH, programDir_ / "trpnpupg");
    std::ofstream(programDir_ / "vsplink.inf") << kInfText;
    setupApi_ = std::make_unique<setupapi::HiveSetupApi>(*hive_);
    libraries_ = std::make_unique<FolderLibraryLoader>(programDir_);
  }
  void TearDown() override {
    // A stand-in left waiting by a failed test must not outlive it.
    if (std::filesystem::exists(root_ / "fake-setup.pid")) {
      ::kill(std::stoi(ReadText(root_ / "fake-setup.pid")), SIGKILL);
    }
    // The session goes before the set-up interface because its context holds a raw pointer to it.
    session_.reset();
    setupApi_.reset();
    TempRootTest::TearDown();
  }

  SystemContext Context() {
    return SystemContext{programDir_, root_,   setupApi_.get(),
                         &services_,  &admin_, libraries_.get()};
  }
  // Replaces the former session, so references from an earlier call are dead afterwards. The new
  // one knows just what the earlier one left in the hive and the profile, much like a restarted
  // program.
  MappingSession& Session(WindowsGeneration generation = WindowsGeneration::NT6) {
    session_ = std::make_unique<MappingSession>(generation, *hive_, *profile_, Context());
    session_->LoadAndShow();
    return *session_;
  }
  // Opening the file truncates it: each call replaces the former settings, and an empty text
  // clears them.
  void Configure(const std::string& lines) { std::ofstream(root_ / "fake-setup.conf") << lines; }
  // One line per run of the setup program: "1|id|inf" for an install, "2|id|" for a removal.
  // Without a log file the result is empty, which tests use to show that no run took place.
  std::vector<std::string> SetupLog() {
    std::vector<std::string> lines;
    std::ifstream in(root_ / "setup.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Inf() const { return (programDir_ / "vsplink.inf").string(); }
  std::string Instance(const std::string& name) const {
    return "SYSTEM\\CurrentControlSet\\Enum\\Root\\PORTS\\" + name;
  }
  // Hardware IDs of the devices under Enum\Root\PORTS, by instance key name.
  std::map<std::string, std::string> Devices() {
    std::map<std::string, std::string> devices;
    registry::KeyId ports = 0;
    if (hive_->OpenKey(registry::kMachineKey, kPortsEnumKeyPath, &ports) != registry::Status::Ok) {
      return devices;
    }
    std::string name;
    for (uint32_t i = 0; hive_->EnumKey(ports, i, &name) == registry::Status::Ok; ++i) {
      registry::KeyId key = 0;
      // A new value in each round: a device without hardware IDs then gives an empty text instead
      // of the previous device's ID.
      registry::Value value;
      hive_->OpenKey(ports, name, &key);
      hive_->QueryValue(key, "HardwareID", &value);
      const auto ids = registry::MultiSzItems(value.data);
      devices[name] = ids.empty() ? "" : ids.front();
    }
    return devices;
  }
  // A port device as an earlier apply left it.
  // An installed port device; `withDriver` false leaves it as an install cut short before the
  // setup program ran.
  void SeedDevice(const std::string& instance, int number, const _COMINFO& record,
                  bool withDriver = true) {
    // Writes in the NT6 layout whatever generation the test's session uses. The instance name and
    // the device number are independent, so a test may put number 7 under "0003".
    MappingStore store(WindowsGeneration::NT6, *hive_, *profile_);
    const registry::KeyId key = Key(Instance(instance));
    hive_->SetValue(key, "HardwareID", registry::ValueType::MultiSz,
                    registry::MultiSzData({HardwareIdForNumber(number)}));
    if (withDriver) {
      hive_->SetValue(key, "Service", registry::ValueType::Sz, registry::SzData("vsplink"));
    }
    store.WritePortValues(Key(Instance(instance) + "\\Device Parameters"), record);
    // The record holds a zero-based index and this call takes the COM number: index 4 marks COM5.
    SetComInUse(record.comIndex + 1);
  }

  std::filesystem::path programDir_;
  std::unique_ptr<setupapi::HiveSetupApi> setupApi_;
  std::unique_ptr<FolderLibraryLoader> libraries_;
  RecordingServices services_;
  RecordingAdminDevices admin_;
  std::unique_ptr<MappingSession> session_;
};

}  // namespace vsp::manager::testing
