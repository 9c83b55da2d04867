// One started port shown as a tty: a pseudo-terminal whose slave is linked at
// <dev-dir>/COMn. An application's open of the tty opens the port, its termios changes and
// flushes become serial requests, its bytes flow through write and read requests, and its last
// close closes the port. The tty and its link outlive the network: only a failed open or a
// failed read or write (the port refusing I/O while its link is down) hangs the tty up, after
// which a fresh pseudo-terminal takes the same path.
//
// The tty thread (epoll on the master, an event the front end's SlaveWatcher signals when the
// slave node is opened or closed, a stop event, a hang-up event and, while line editing is on, a
// 100 ms settings timer) follows the application: opens and closes the port, turns each data
// packet into one write request (waited for before the next, which keeps order and holds a fast
// writer back) and each termios change or flush into the serial requests. While the port is open
// a PortReader moves the port's bytes to the master.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/tty/PortClient.h"
#include "driver/tty/PortReader.h"
#include "driver/tty/PortsFile.h"
#include "driver/tty/Pty.h"
#include "driver/tty/SlaveWatcher.h"
#include "driver/tty/TtyNode.h"

namespace vsplink::tty {

class TtyPort {
 public:
  struct Config {
    std::filesystem::path link;  // <dev-dir>/COMn
    std::u16string portLink;     // "\DosDevices\COMn"
    std::u16string deviceName;   // "\Device\VSPlinkn"
    std::function<void(const std::string&)> log;
    // Tells the tty thread when the slave is opened or closed; shared by the front end's ttys.
    std::shared_ptr<SlaveWatcher> watcher;
    // Where the ttys are listed for everyone; shared by the front end's ttys.
    std::shared_ptr<PortsFile> ports;
    // The root's profile, which holds the settings the port takes at its first open (its COM
    // entry); empty: 9600,n,8,1.
    std::filesystem::path profile;
  };

  // Makes the tty (showing the port's settings) and its link, and starts the tty thread. Null
  // with the reason when the device is unknown or no tty can be made.
  static std::unique_ptr<TtyPort> Start(Config config, std::string* error);
  // Stop().
  ~TtyPort();
  TtyPort(const TtyPort&) = delete;
  TtyPort& operator=(const TtyPort&) = delete;

  // Asks the tty thread to end without waiting for it. `portRemoved`: the port is being removed
  // and can no longer be closed; a file the tty holds open on it is let go of instead.
  void RequestStop(bool portRemoved = false);
  // Ends the tty: an application holding it sees it hang up, the port it held open is closed
  // (let go of when `portRemoved`), the link is removed. Returns once both threads have ended.
  void Stop(bool portRemoved = false);

  // The slave the link points to now (empty once stopped).
  std::string SlavePath() const;
  // The port's device object and its name.
  PDEVICE_OBJECT device() const { return device_; }
  const std::u16string& deviceName() const { return config_.deviceName; }

  // Requests from outside the tty (the host's control socket) on the port's open file.
  using PortRequest = std::function<NTSTATUS(PortClient& client, CancelToken& token)>;
  // Runs `request` with an open file of the port, one request at a time: the file the tty
  // opened for the program holding it, or, while nobody holds the tty, one opened for the
  // request and closed after it. A program's first requests can come before the tty thread
  // has opened the port for it: they wait up to `openWait`. STATUS_DEVICE_NOT_CONNECTED when
  // the tty is held but the port did not open in that time; STATUS_CANCELLED once stopping.
  NTSTATUS WithOpenPort(std::chrono::milliseconds openWait, const PortRequest& request);
  // Whether a request that runs long should end now: the tty thread waits to open or close the
  // port, or the tty is stopping.
  bool PortWanted() const { return portWanted_ > 0 || stopping_; }
  // The port is open for a program holding the tty.
  bool ProgramHoldsPort() const { return programPort_; }

  // How the open of the port went for a program that opened the tty `slavePath`: success once
  // the port is open for it, the reason (the link's when it could not connect) once the open
  // failed, STATUS_PENDING when neither happened within `wait`, STATUS_CANCELLED once stopping.
  NTSTATUS AwaitOpen(const std::string& slavePath, std::chrono::milliseconds wait);

  // Data bits and parity set from outside: a pty keeps every termios at 8 bits without parity,
  // so a program sets them through the host. The port keeps them through later termios changes
  // and across closes, as a serial port keeps its settings, until they are set again (8 bits
  // without parity included). Call it from inside WithOpenPort's request.
  NTSTATUS SetLineBits(PortClient& client, CancelToken& token, UCHAR wordLength, UCHAR parity);

 private:
  explicit TtyPort(Config config) : config_(std::move(config)) {}

  bool Prepare(std::string* error);
  // The current pseudo-terminal (null once removed); the tty thread's.
  Pty* pty() const { return node_ ? node_->pty() : nullptr; }

  void Run();
  void CheckHolder();
  // A program's last close of the tty came since the port was opened for it (also when a
  // program holds the tty again by now).
  bool LetGoSinceOpen();
  // The same, without taking note: for the reader, before it writes to the master.
  bool SessionOver() const;
  // The settings recorded for the port, at its first open; call it with requestMutex_ held.
  void ApplyRecordedSettings(PortClient& client, CancelToken& token);
  // Why the open failed: the link's connect failure when there was one, else `status`.
  NTSTATUS OpenFailure(NTSTATUS status) const;
  // Marks the open of the current tty as failed and hangs it up.
  void FailOpen(NTSTATUS status);
  void OpenPort();
  void ClosePort();
  void HangUp();
  void EndSession();
  // Closes the open port, or lets go of it when the port is being removed.
  void ReleasePort();

  // How a packet from the master is taken: as it comes (a settings report leads to a check),
  // drained behind a settings change or a close (the caller looks at the settings itself), or
  // left from before the port was open (only its data counts).
  enum class Packets { Live, Drained, BeforeOpen };
  void ReadMaster();
  void DrainMaster(Packets kind);
  void HandlePacket(const UCHAR* packet, size_t length, Packets kind);
  void HandleData(const UCHAR* data, size_t length);
  void Purge(ULONG flags);
  void CheckSettings(bool drainFirst);
  void ApplyChanges(const PortChanges& changes);
  // DTR, and RTS unless the handshake `flowReplace` drives it, up or down.
  NTSTATUS SetModemLines(bool up, ULONG flowReplace);
  void RefreshPortSettings();
  void ShowPortSettings(const TtySettings& current);
  void WatchMaster(bool on);
  void UpdateTimer();

  void NoteRemoval(NTSTATUS status);
  // Sets the port's line control, with the data bits and parity set from outside when there
  // are any.
  NTSTATUS ApplyLineControl(SERIAL_LINE_CONTROL line, CancelToken& token);

  void Log(const std::string& text) const;

  Config config_;
  PDEVICE_OBJECT device_ = nullptr;  // referenced for the life of this object
  std::unique_ptr<PortClient> client_;

  std::unique_ptr<TtyNode> node_;  // the pty, its link and watch; replaced by the tty thread

  int epoll_ = -1;
  int slaveEvent_ = -1;  // the watcher signals an open or close of the slave
  int stopEvent_ = -1;
  int hangUpEvent_ = -1;  // the reader asks the tty thread to hang up
  int timer_ = -1;        // settings checks while line editing is on
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // The port refused a request as being removed (or the front end said so): its close could
  // no longer run.
  std::atomic<bool> removed_{false};
  CancelToken token_;  // requests of the tty thread

  // Requests from outside: one at a time under requestMutex_, which the tty thread also takes
  // to open and close the port (so a file opened for a request never meets the program's).
  std::mutex requestMutex_;
  std::condition_variable programPortChanged_;
  std::atomic<bool> programPort_{false};  // written under requestMutex_
  std::atomic<int> portWanted_{0};        // the tty thread waits for requestMutex_
  CancelToken requestToken_;
  // The tty whose program's open of the port failed last, and why (under requestMutex_).
  std::string failedTty_;
  NTSTATUS openFailure_ = STATUS_SUCCESS;
  // The settings recorded for the port, until its first open takes them (under requestMutex_).
  std::optional<PortSettings> recorded_;
  // Data bits and parity set from outside; lineMutex_ also keeps the line-control requests of
  // the tty thread and of outside requests in order.
  std::mutex lineMutex_;
  std::optional<SERIAL_LINE_CONTROL> lineBits_;

  std::unique_ptr<PortReader> reader_;  // port to master, while the port is open

  // State of the tty thread.
  bool open_ = false;
  // The watcher's count of last closes when the port opened; the reader reads it too.
  std::atomic<uint64_t> releasesAtOpen_{0};
  bool watchingMaster_ = false;
  bool hangUpPending_ = false;
  bool wroteSinceChange_ = false;  // data went out since the last settings change
  // The application set the hang-up rate: DTR and RTS are down, and stay down across a close
  // (the port keeps its lines for the next open) until a rate is set.
  bool hungUp_ = false;
  PortSettings port_;
  // The termios the tty was last given, as read back; between two rounds of one check, the
  // port's view of the termios the first round applied.
  TtySettings shown_;
  std::vector<UCHAR> packet_;
};

}  // namespace vsplink::tty
