// A started port whose link the test plays: the rings are allocated and both channels marked
// connected, as the open sequence leaves them; the test stores received bytes, takes what the
// port put into TxRing and reports on writes the way the transmit worker does. Requests go to the
// port through the in-process I/O manager.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "driver/link/LinkWorker.h"
#include "driver/platform/userio.h"
#include "driver/port/CancelLock.h"
#include "driver/port/Receive.h"
#include "driver/port/Ring.h"
#include "driver/port/Write.h"
#include "driver/port/tests/PortFixture.h"

namespace vsplink::testing {

using Bytes = std::vector<UCHAR>;
using Clock = std::chrono::steady_clock;

inline Bytes BytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes Pattern(size_t length, UCHAR seed = 0) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UCHAR>(seed + i * 7 + i / 251);
  return bytes;
}

// One request issued to the port; cancelled (if still pending) and freed when it goes.
class Request {
 public:
  explicit Request(PUSER_REQUEST request) : request_(request) {}
  Request(Request&& other) noexcept : request_(other.request_) { other.request_ = nullptr; }
  Request& operator=(Request&&) = delete;
  ~Request() {
    if (request_ == nullptr) return;
    if (!IoUserRequestCompleted(request_)) IoCancelUserRequest(request_);
    IoFreeUserRequest(request_);
  }

  bool valid() const { return request_ != nullptr; }
  // Waits for the completion; the bound is generous, a request that should complete does.
  bool Wait(int milliseconds = 10000) {
    return IoWaitUserRequest(request_, static_cast<ULONG>(milliseconds)) != FALSE;
  }
  bool Completed() const { return IoUserRequestCompleted(request_) != FALSE; }
  // Still pending after `milliseconds`: for requests a thread of the port serves on its own time.
  // For a behaviour that is a time (a timeout that must not fire before then).
  bool StaysPending(int milliseconds) { return !Wait(milliseconds); }
  // Still pending once every DPC queued so far has run: for requests that only a DPC or the
  // test's own steps can complete, this says it without waiting for time to pass.
  bool Pending() {
    KeFlushQueuedDpcs();
    return !Completed();
  }
  NTSTATUS Dispatched() const { return IoUserRequestDispatchStatus(request_); }
  NTSTATUS Status() const { return IoUserRequestStatus(request_).Status; }
  ULONG_PTR Information() const { return IoUserRequestStatus(request_).Information; }
  CCHAR Boost() const { return IoUserRequestBoost(request_); }
  Bytes Output() const {
    ULONG length = 0;
    const UCHAR* data = IoUserRequestOutput(request_, &length);
    return data == nullptr ? Bytes{} : Bytes(data, data + length);
  }
  ULONG OutputDword() const {
    Bytes out = Output();
    ULONG value = 0;
    memcpy(&value, out.data(), std::min<size_t>(out.size(), sizeof(value)));
    return value;
  }
  bool Cancel() { return IoCancelUserRequest(request_) != FALSE; }

 private:
  PUSER_REQUEST request_;
};

class SerialTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    WriteRequiredValues(0, 5);
    pdo_ = CreatePdo(0);
    ASSERT_EQ(AddDevice(driver_, pdo_), STATUS_SUCCESS);
    ASSERT_EQ(Start(pdo_), STATUS_SUCCESS);
    port_ = PortOn(pdo_);
    ASSERT_NE(port_, nullptr);
    device_ = port_->DeviceObject;
    OpenLink();
  }

  void TearDown() override {
    if (port_ != nullptr) {
      ExpectIdle();
      CloseLink();
    }
    PortTest::TearDown();
  }

  // What the open sequence leaves: both rings, both channels connected. The test plays the
  // transmit worker, so the port's own is stopped.
  void OpenLink() {
    StopWorker(&port_->TransmitWorker);
    for (ByteRing* ring : {&port_->RxRing, &port_->TxRing}) {
      ring->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kRingSize, kPoolTag));
      ring->Head = ring->Tail = 0;
    }
    port_->DataChannel.Flags = CHANNEL_CONNECTED;
    port_->CommandChannel.Flags = CHANNEL_CONNECTED;
  }

  void CloseLink() {
    port_->DataChannel.Flags = 0;
    port_->CommandChannel.Flags = 0;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PUCHAR rx = port_->RxRing.Buffer;
    PUCHAR tx = port_->TxRing.Buffer;
    port_->RxRing = ByteRing{};
    port_->TxRing = ByteRing{};
    IoReleaseCancelSpinLock(irql);
    if (rx != nullptr) ExFreePoolWithTag(rx, kPoolTag);
    if (tx != nullptr) ExFreePoolWithTag(tx, kPoolTag);
  }

  // Every request released and no timer or DPC of the port left once things settle.
  void ExpectIdle() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      KeFlushQueuedDpcs();
      if ((IrpCount() == 1 && DpcCount() == 1) || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(IrpCount(), 1) << "requests still admitted";
    EXPECT_EQ(DpcCount(), 1) << "timers or DPCs still counted";
  }
  LONG IrpCount() const { return ReadAcquire(&port_->PendingIrpCount); }
  LONG DpcCount() const { return ReadAcquire(&port_->PendingDpcCount); }

  // --- Requests ---
  Request Read(ULONG length) { return Request(IoIssueRead(device_, nullptr, length)); }
  Request Write(const Bytes& data) {
    return Request(IoIssueWrite(device_, nullptr, data.data(), static_cast<ULONG>(data.size())));
  }
  Request Flush() { return Request(IoIssueFlush(device_, nullptr)); }
  Request Control(ULONG code, const Bytes& input = {}, ULONG outputLength = 0) {
    return Request(IoIssueDeviceControl(device_, nullptr, code,
                                        input.empty() ? nullptr : input.data(),
                                        static_cast<ULONG>(input.size()), outputLength, FALSE));
  }
  Request ControlDword(ULONG code, ULONG value, ULONG outputLength = 0) {
    Bytes input(sizeof(value));
    memcpy(input.data(), &value, sizeof(value));
    return Control(code, input, outputLength);
  }
  Request SetWaitMask(ULONG mask) { return ControlDword(IOCTL_SERIAL_SET_WAIT_MASK, mask); }
  Request WaitOnMask() { return Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)); }
  Request Purge(ULONG flags) { return ControlDword(IOCTL_SERIAL_PURGE, flags); }
  Request ImmediateChar(UCHAR c) { return Control(IOCTL_SERIAL_IMMEDIATE_CHAR, Bytes{c}); }

  void SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant, ULONG writeMultiplier = 0,
                   ULONG writeConstant = 0) {
    KIRQL irql;
    KeAcquireSpinLock(&port_->ControlLock, &irql);
    port_->Timeouts =
        SERIAL_TIMEOUTS{interval, multiplier, constant, writeMultiplier, writeConstant};
    KeReleaseSpinLock(&port_->ControlLock, irql);
  }

  // --- State read under the cancel spin lock ---
  template <typename F>
  auto Locked(F f) {
    return UnderCancelLock(f);
  }
  ULONG RxHeld() {
    return Locked([&] { return RingCount(&port_->RxRing); });
  }
  ULONG RxFree() {
    return Locked([&] { return RingFree(&port_->RxRing); });
  }
  ULONG TxHeld() {
    return Locked([&] { return RingCount(&port_->TxRing); });
  }
  ULONG TotalCharsQueued() {
    return Locked([&] { return port_->TotalCharsQueued; });
  }
  ULONG ImmediateChars() {
    return Locked([&] { return port_->ImmediateCharCount; });
  }
  ULONG HistoryMask() {
    return Locked([&] { return port_->HistoryMask; });
  }
  PIRP CurrentRead() {
    return Locked([&] { return port_->CurrentReadIrp; });
  }
  // Waits until the read worker has taken every byte the ring holds; true when `read` is still
  // current and pending after that: the pass that took them decided, under the same lock,
  // whether it ends.
  bool ReadGoesOnOnceTaken(Request& read) {
    return Eventually([&] { return RxHeld() == 0; }) && CurrentRead() != nullptr && read.Pending();
  }
  bool WritePending() {
    return Locked([&] { return port_->WritePending != 0; });
  }

  // --- The link's part ---
  void Receive(const Bytes& bytes) {
    StoreReceivedBytes(port_, bytes.data(), static_cast<ULONG>(bytes.size()));
  }
  // Takes whatever the port has put into TxRing.
  Bytes TakeTx() {
    return Locked([&] {
      Bytes bytes(RingCount(&port_->TxRing));
      RingTake(&port_->TxRing, bytes.data(), static_cast<ULONG>(bytes.size()));
      return bytes;
    });
  }
  // The transmit worker's round: sends TxRing, tops it up from the current write until nothing
  // of it is left, then reports the write done. Returns the bytes sent.
  Bytes LinkTransmits() {
    Bytes sent;
    for (;;) {
      Bytes chunk = TakeTx();
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      const bool more = Locked([&] {
        if (port_->CurrentWriteIrp == nullptr || !port_->WritePending) return false;
        if (port_->WriteLength > 0) return MoveWriteBytesToRing(port_) > 0;
        if (!RingEmpty(&port_->TxRing)) return true;
        QueueWriteCompletion(port_);
        return false;
      });
      if (!more) break;
    }
    return sent;
  }
  // The data channel drops while a write is in flight: the ring's bytes are lost and the
  // pending write is reported.
  void LinkDrops() {
    port_->DataChannel.Flags = 0;
    Locked([&] {
      RingClear(&port_->TxRing);
      QueueWriteCompletion(port_);
      return 0;
    });
  }

  static int ElapsedMs(Clock::time_point since) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
  }

  PDEVICE_OBJECT pdo_ = nullptr;
  PortExtension* port_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace vsplink::testing
