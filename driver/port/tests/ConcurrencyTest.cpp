// Everything at once: the link storing and sending, an application reading, writing, cancelling
// and waiting on the mask from several threads. Received bytes arrive complete and in order,
// every request ends, and the port's counters return to idle. (Run under ThreadSanitizer too.)
#include <atomic>
#include <random>
#include <thread>

#include "driver/port/tests/SerialFixture.h"

namespace vsplink::testing {
namespace {

using ConcurrencyTest = SerialTest;

TEST_F(ConcurrencyTest, ReadsWritesCancelsAndWaitsTogether) {
  constexpr ULONG kReceived = 200'000;
  constexpr int kWrites = 400;
  std::atomic<bool> stop{false};

  // The link: the receive side stores numbered bytes whenever RxRing has room; the transmit side
  // sends TxRing and finishes writes.
  std::thread receiver([&] {
    ULONG next = 0;
    while (next < kReceived) {
      const ULONG chunk = std::min<ULONG>(kReceived - next, 1 + next % 700);
      if (RxFree() < chunk) {
        std::this_thread::yield();
        continue;
      }
      Bytes bytes(chunk);
      for (ULONG i = 0; i < chunk; ++i) bytes[i] = static_cast<UCHAR>((next + i) % 251);
      Receive(bytes);
      next += chunk;
    }
  });
  std::thread transmitter([&] {
    while (!stop) {
      LinkTransmits();
      std::this_thread::yield();
    }
  });

  // The application's reader: sizes that make the fast path, the 80-byte rule and the worker all
  // take turns.
  Bytes got;
  std::thread reader([&] {
    std::mt19937 random(7);
    while (got.size() < kReceived) {
      const ULONG want = std::min<ULONG>(kReceived - static_cast<ULONG>(got.size()),
                                         random() % 3 == 0 ? 80 : 1 + random() % 900);
      Request read = Read(want);
      if (!read.Wait(60000)) break;
      const Bytes out = read.Output();
      got.insert(got.end(), out.begin(), out.end());
    }
  });

  // Writers that cancel some of their writes at once, and a flush now and then.
  std::atomic<int> badStatus{0};
  std::thread writer([&] {
    std::mt19937 random(11);
    for (int i = 0; i < kWrites; ++i) {
      Request write = Write(Pattern(1 + random() % 5000, static_cast<UCHAR>(i)));
      if (random() % 4 == 0) write.Cancel();
      if (!write.Wait(60000)) {
        ++badStatus;
        break;
      }
      const NTSTATUS status = write.Status();
      if (status != STATUS_SUCCESS && status != STATUS_CANCELLED) ++badStatus;
      if (random() % 10 == 0) {
        Request flush = Flush();
        if (!flush.Wait(60000) || flush.Status() != STATUS_SUCCESS) ++badStatus;
      }
    }
  });

  // A waiter on the mask, while another thread keeps changing it.
  std::atomic<int> waitsEnded{0};
  std::thread waiter([&] {
    while (!stop) {
      Request wait = WaitOnMask();
      if (wait.Wait(20) || (wait.Cancel(), wait.Wait(60000))) ++waitsEnded;
    }
  });
  std::thread masker([&] {
    const ULONG masks[] = {SERIAL_EV_RXCHAR, SERIAL_EV_TXEMPTY | SERIAL_EV_RX80FULL, 0,
                           SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY};
    for (int i = 0; !stop; ++i) {
      Request set = SetWaitMask(masks[i % 4]);
      set.Wait(60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  receiver.join();
  reader.join();
  writer.join();
  stop = true;
  transmitter.join();
  waiter.join();
  masker.join();

  ASSERT_EQ(got.size(), kReceived);
  for (ULONG i = 0; i < kReceived; ++i) {
    if (got[i] != static_cast<UCHAR>(i % 251)) {
      FAIL() << "byte " << i << " is " << int(got[i]);
    }
  }
  EXPECT_EQ(badStatus, 0);
  EXPECT_GT(waitsEnded, 0);
  EXPECT_EQ(TotalCharsQueued(), 0u);
  Locked([&] {
    EXPECT_EQ(port_->PerfStats.ReceivedCount, kReceived);
    return 0;
  });
}

}  // namespace
}  // namespace vsplink::testing
