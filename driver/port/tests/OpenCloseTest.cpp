// Opening and closing a port against devsim over loopback: what the device is told, in which
// order, and that a failed or finished open leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "driver/port/tests/OpenPortFixture.h"
#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

// The three frames an open with the port's initial settings sends, as devsim logs them.
const std::vector<std::string> kOpenFrames = {
    "2C 0D 02 03 01 01 00 00 00 00 50 43 2D 30 31",  // 44: 1200 baud, 8N1, DTR+RTS, "PC-01"
    "30 01 10",                                      // 48: FIFO off
    "18 02 11 13",                                   // 24: XON 0x11, XOFF 0x13
};

std::vector<int> Tail(const std::vector<int>& all, size_t from) {
  return from >= all.size() ? std::vector<int>{} : std::vector<int>(all.begin() + from, all.end());
}

// A listener whose accept queue is full: connects to it get no answer, as to a device server
// that is switched off.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The first filler's handshake completes: the queue of one is full from then on.
    pollfd first{fillers_[0], POLLOUT, 0};
    ::poll(&first, 1, 10000);
  }
  ~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

using OpenCloseTest = OpenPortTest;

TEST_F(OpenCloseTest, OpenSendsTheSettingsAndIsExclusiveCloseDrainsTheDevice) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(port_->PortOpen, 1);
  EXPECT_TRUE(port_->WmiCommData.IsBusy);
  ASSERT_TRUE(devsim_->WaitForPortState(1, "data-peer=127.0.0.1"));
  const std::vector<std::string> frames = devsim_->LoggedFrames(1);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 3), kOpenFrames);

  PFILE_OBJECT second = nullptr;
  EXPECT_EQ(IoOpenUserFile(kCom5, &second), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ReadAcquire(&port_->OpenCount), 1);

  EXPECT_EQ(Close(), STATUS_SUCCESS);
  // A flush of the device's receive buffer, then drain queries until three zeros.
  EXPECT_EQ(Tail(devsim_->Opcodes(1), 3), (std::vector<int>{20, 47, 47, 47}));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=none"));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=none"));
  ExpectClosed();
  EXPECT_FALSE(port_->WmiCommData.IsBusy);

  // The settings survive the close and go to the device again.
  devsim_->Ok("clear 1");
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(devsim_->LoggedFrames(1).front(), kOpenFrames.front());
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

TEST_F(OpenCloseTest, CloseFlushesADeviceThatNeverDrains) {
  RunDevsim({"--drain", "40"});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  // Six equal answers end the waiting; a flush of both buffers and five short re-queries,
  // each answered 40 and followed by another flush.
  std::vector<int> expected = {20, 47, 47, 47, 47, 47, 47, 20};
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {47, 20});
  EXPECT_EQ(Tail(devsim_->Opcodes(1), 3), expected);
  const std::vector<std::string> frames = devsim_->LoggedFrames(1);
  EXPECT_EQ(frames.at(10), "14 01 02");  // the flush of both buffers
  ExpectClosed();
}

TEST_F(OpenCloseTest, FailedOpensLeaveNothingAndALaterOpenSucceeds) {
  RunDevsim({});
  SilentListener silent;
  SetPortValue("DataPort", silent.port());
  SetPortValue("NetTimeOut", 100);  // a connect may take 500 ms at least
  Boot();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(10));
  ExpectClosed();

  // The device refuses the port's initial settings.
  SetPortValue("DataPort", devsim_->DataPort(1));
  SetPortValue("NetTimeOut", 2000);
  devsim_->Ok("reply 1 44 refuse");
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=none"));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=none"));
  ExpectClosed();

  devsim_->Ok("reply 1 44 normal");
  EXPECT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
}

TEST_F(OpenCloseTest, NameServiceGivesTheDeviceServerAddress) {
  // The device server listens on 127.0.0.5 only; the name service on 127.0.0.1 knows it.
  extra_ = std::make_unique<DevsimPeer>(
      std::vector<std::string>{"--name-port", "0", "--name", "5=127.0.0.5"});
  RunDevsim({"--listen", "127.0.0.5"});
  SetPortValue("IPAddress", 0);
  SetDriverValue("FQDNPort", extra_->NamePort());
  Boot();

  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(port_->IPAddress, 0x7F000005u);
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=127."));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=127."));
  EXPECT_EQ(devsim_->LoggedFrames(1).front(), kOpenFrames.front());
  EXPECT_EQ(Close(), STATUS_SUCCESS);

  // Every open asks again; an answer of address 0 fails it.
  extra_->Ok("name 5 0.0.0.0");
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  ExpectClosed();
}

TEST_F(OpenCloseTest, SecureServiceCarriesTheDataChannel) {
  RunDevsim({"--secure-port", "0", "--secure", "5=1", "--command-follows-data", "50"});
  SetPortValue("EnableSecure", 1);
  SetDriverValue("SecureTCPPort", devsim_->SecurePort());
  Boot();

  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=127.0.0.1"));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=127.0.0.1"));
  EXPECT_EQ(devsim_->LoggedFrames(1).front(), kOpenFrames.front());
  // The device drops the command channel once the data channel is gone.
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();

  devsim_->Ok("secure 5 refuse");
  EXPECT_EQ(Open(), STATUS_INSUFFICIENT_RESOURCES);
  ExpectClosed();
}

TEST_F(OpenCloseTest, OpenWaitsForPowerUpWithinNetTimeOut) {
  RunDevsim({});
  SetPortValue("NetTimeOut", 5);  // one step of 10 ms
  Boot();
  std::atomic_ref<ULONG>(port_->DevicePowerState).store(PowerDeviceD3);
  EXPECT_EQ(Open(), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ReadAcquire(&port_->OpenCount), 0);

  SetPortValue("NetTimeOut", 3000);
  std::thread power([this] {
    // The open counts itself before it waits for the power.
    EXPECT_TRUE(Eventually([&] { return ReadAcquire(&port_->OpenCount) == 1; }));
    std::atomic_ref<ULONG>(port_->DevicePowerState).store(PowerDeviceD0);
  });
  EXPECT_EQ(Open(), STATUS_SUCCESS);
  power.join();
  EXPECT_EQ(Close(), STATUS_SUCCESS);
}

// Sends a query or set information request and returns its status; `buffer` gets the answer.
IO_STATUS_BLOCK FileRequest(PDEVICE_OBJECT device, UCHAR major, FILE_INFORMATION_CLASS kind,
                            std::vector<UCHAR>* buffer) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  if (major == IRP_MJ_QUERY_INFORMATION) {
    stack->Parameters.QueryFile.Length = static_cast<ULONG>(buffer->size());
    stack->Parameters.QueryFile.FileInformationClass = kind;
  } else {
    stack->Parameters.SetFile.Length = static_cast<ULONG>(buffer->size());
    stack->Parameters.SetFile.FileInformationClass = kind;
  }
  irp->AssociatedIrp.SystemBuffer = buffer->data();
  IoCallDriverAndWait(device, irp);
  const IO_STATUS_BLOCK result = irp->IoStatus;
  IoFreeIrp(irp);
  return result;
}

NTSTATUS Shutdown(PDEVICE_OBJECT device) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
  const NTSTATUS status = IoCallDriverAndWait(device, irp);
  IoFreeIrp(irp);
  return status;
}

TEST_F(OpenCloseTest, FileInformationCleanupAndShutdown) {
  RunDevsim({});
  Boot();
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  PDEVICE_OBJECT device = port_->DeviceObject;

  const struct {
    UCHAR major;
    FILE_INFORMATION_CLASS kind;
    size_t length;
    NTSTATUS status;
    ULONG_PTR information;
  } cases[] = {
      {IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 24, STATUS_SUCCESS, 24},
      {IRP_MJ_QUERY_INFORMATION, FilePositionInformation, 8, STATUS_SUCCESS, 8},
      {IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0},
      {IRP_MJ_QUERY_INFORMATION, FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0},
      {IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, 8, STATUS_SUCCESS, 0},
      {IRP_MJ_SET_INFORMATION, FileAllocationInformation, 8, STATUS_SUCCESS, 0},
      {IRP_MJ_SET_INFORMATION, FilePositionInformation, 8, STATUS_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.major) << "/" << int(c.kind) << "/" << c.length);
    std::vector<UCHAR> buffer(c.length, 0xAA);
    const IO_STATUS_BLOCK result = FileRequest(device, c.major, c.kind, &buffer);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Information, c.information);
    if (c.major == IRP_MJ_QUERY_INFORMATION && c.status == STATUS_SUCCESS) {
      EXPECT_EQ(buffer, std::vector<UCHAR>(c.length, 0));
    }
  }

  // Cleanup cancels a waiting read and wait-on-mask.
  Request read(IoIssueRead(device, file_, 10));
  Request mask(IoIssueDeviceControl(device, file_, IOCTL_SERIAL_SET_WAIT_MASK, "\x01\x00\x00\x00",
                                    4, 0, FALSE));
  ASSERT_TRUE(mask.Wait());
  Request wait(
      IoIssueDeviceControl(device, file_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4, FALSE));
  // The read worker has the read; nothing comes from the device to end either.
  EXPECT_TRUE(Eventually([&] { return CurrentRead() != nullptr; }));
  EXPECT_TRUE(read.Pending());
  EXPECT_TRUE(wait.Pending());
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait());
  ASSERT_TRUE(wait.Wait());
  EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
  ExpectClosed();

  // Shutdown drops the link of an open port and only completes on a closed one.
  ASSERT_EQ(Open(), STATUS_SUCCESS);
  EXPECT_EQ(Shutdown(device), STATUS_SUCCESS);
  EXPECT_EQ(port_->PortOpen, 0);
  EXPECT_TRUE(devsim_->WaitForPortState(1, "data-peer=none"));
  EXPECT_TRUE(devsim_->WaitForPortState(1, "command-peer=none"));
  EXPECT_EQ(Close(), STATUS_SUCCESS);
  ExpectClosed();
  EXPECT_EQ(Shutdown(device), STATUS_SUCCESS);
  ExpectClosed();
}

}  // namespace
}  // namespace vsplink::testing
