// Pool accounting per tag, injected failures and misuse.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using PoolTest = KernelTest;

constexpr ULONG kDdk = POOL_TAG("Ddk ");
constexpr ULONG kOther = POOL_TAG("Othr");

TEST_F(PoolTest, TagsAreBuiltLikeWindowsTags) {
  // The first character ends up in the lowest byte: 'D' 44, 'd' 64, 'k' 6B, space 20 give
  // 0x206B6444, which lies in memory as readable text on a little-endian machine.
  EXPECT_EQ(kDdk, 0x206B6444u);
  char bytes[4];
  std::memcpy(bytes, &kDdk, 4);
  EXPECT_EQ(std::string(bytes, 4), "Ddk ");
}

TEST_F(PoolTest, CountsOutstandingBlocksAndBytesPerTag) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 4096, kDdk);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 258, kDdk);
  PVOID c = ExAllocatePoolWithTag(NonPagedPool, 10, kOther);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(PoolOutstanding(kDdk), 2u);
  // Bytes are counted as requested, without rounding: 258 stays 258.
  EXPECT_EQ(PoolOutstandingBytes(kDdk), 4096u + 258u);
  EXPECT_EQ(PoolOutstanding(kOther), 1u);
  // Without a tag the functions sum over all tags, here two blocks of one and one of the other.
  EXPECT_EQ(PoolOutstanding(), 3u);
  EXPECT_EQ(PoolAllocationsMade(kDdk), 2u);
  ExFreePoolWithTag(a, kDdk);
  ExFreePool(c);  // any tag
  EXPECT_EQ(PoolOutstanding(kDdk), 1u);
  EXPECT_EQ(PoolOutstandingBytes(kDdk), 258u);
  EXPECT_EQ(PoolOutstanding(kOther), 0u);
  ExFreePoolWithTag(b, kDdk);
  EXPECT_EQ(PoolOutstanding(), 0u);
  EXPECT_EQ(PoolOutstandingBytes(), 0u);
  // Counts allocations, not live blocks, so the frees above do not lower it.
  EXPECT_EQ(PoolAllocationsMade(), 3u);
}

TEST_F(PoolTest, NewBlocksAreNotZeroedAndAreAligned) {
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, kDdk));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  // New blocks are filled with 0xA5, so code that relies on zeroed memory reads a conspicuous
  // value instead of working by luck.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0xA5);
  ExFreePoolWithTag(block, kDdk);
  // A size of zero still gives a real block, which has to be freed like any other.
  PVOID empty = ExAllocatePoolWithTag(NonPagedPool, 0, kDdk);
  EXPECT_NE(empty, nullptr);
  ExFreePoolWithTag(empty, kDdk);
}

// The Nth attempt from now fails once; with a tag, only that tag's attempts count.
TEST_F(PoolTest, FailsTheNthAllocationOnce) {
  struct Case {
    // Counted from 1 at the moment of arming; 0 arms nothing.
    ULONG n;
    // 0 counts the attempts of every tag. With n = 2 and kDdk, the attempts Ddk, Othr, Ddk fail at
    // the third, because the one in between is not counted.
    ULONG tag;
    std::vector<ULONG> tags;       // tags of the attempts made
    std::vector<bool> expectNull;  // which attempts fail
  };
  const Case cases[] = {
      {1, 0, {kDdk, kDdk}, {true, false}},
      {3, 0, {kDdk, kOther, kDdk, kDdk}, {false, false, true, false}},
      {2, kDdk, {kDdk, kOther, kDdk, kDdk}, {false, false, true, false}},
      {1, kOther, {kDdk, kDdk, kOther}, {false, false, true}},
      {0, 0, {kDdk, kDdk}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " tag=" << c.tag);
    // The counter runs on from case to case, so only its growth within a case is compared.
    ULONG injectedBefore = PoolInjectedFailures();
    PoolFailNthAllocation(c.n, c.tag);
    std::vector<std::pair<PVOID, ULONG>> blocks;
    ULONG expectedFailures = 0;
    for (size_t i = 0; i < c.tags.size(); ++i) {
      PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, c.tags[i]);
      EXPECT_EQ(block == nullptr, c.expectNull[i]) << "attempt " << i + 1;
      if (c.expectNull[i]) ++expectedFailures;
      // Only blocks that were really handed out are kept, each with its tag, because freeing under
      // another tag aborts.
      if (block != nullptr) blocks.emplace_back(block, c.tags[i]);
    }
    EXPECT_EQ(PoolInjectedFailures() - injectedBefore, expectedFailures);
    for (auto [block, tag] : blocks) ExFreePoolWithTag(block, tag);
  }
  EXPECT_EQ(PoolOutstanding(), 0u);
}

// Threads allocating and freeing at once while another reads the sums and a failure is armed:
// the counts come out exact, and exactly one allocation of them all fails.
TEST_F(PoolTest, ThreadsAtOnceLeaveExactCountsAndFailOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  struct Kept {
    std::vector<std::pair<PVOID, ULONG>> blocks;  // block, tag
    SIZE_T ddkBytes = 0;
  };
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed.
  std::vector<Kept> kept(kThreads);
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  const ULONG injectedBefore = PoolInjectedFailures();
  // Arms the 4000th of 8000 attempts, whichever thread makes it.
  PoolFailNthAllocation(kThreads * kRounds / 2, 0);
  // Reads the sums while blocks come and go. It can check only an upper limit, since the exact
  // value changes under it.
  std::thread reader([&] {
    while (!done) {
      EXPECT_LE(PoolOutstanding(), ULONG{kThreads * kRounds});
      PoolOutstandingBytes(kDdk);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      const ULONG tag = t % 2 == 0 ? kDdk : kOther;
      for (int i = 0; i < kRounds; ++i) {
        // Cycles through 16, 32, 48 and 64 bytes, so a byte count that is off does not match by
        // accident.
        const SIZE_T size = 16 * (1 + i % 4);
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, size, tag);
        if (block == nullptr) {
          ++failed;
        } else if (i % 2 == 1) {
          // Odd rounds give the block back at once and even rounds keep it, so both counting up
          // and counting down happen under contention.
          ExFreePoolWithTag(block, tag);
        } else {
          kept[t].blocks.emplace_back(block, tag);
          if (tag == kDdk) kept[t].ddkBytes += size;
        }
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // Set only after the workers are joined, so the reader keeps overlapping with them until they
  // have finished.
  done = true;
  reader.join();

  EXPECT_EQ(failed, 1);
  EXPECT_EQ(PoolInjectedFailures() - injectedBefore, 1u);
  ULONG blocks = 0;
  SIZE_T ddkBytes = 0;
  for (const Kept& k : kept) {
    blocks += static_cast<ULONG>(k.blocks.size());
    ddkBytes += k.ddkBytes;
  }
  // The failed attempt left no block, so the expected sum comes from the blocks really kept and
  // not from a fixed half of the rounds.
  EXPECT_EQ(PoolOutstanding(), blocks);
  EXPECT_EQ(PoolOutstandingBytes(kDdk), ddkBytes);
  // The attempt that failed is counted too, which makes this the full 8000.
  EXPECT_EQ(PoolAllocationsMade(), ULONG{kThreads * kRounds});
  for (const Kept& k : kept) {
    for (auto [block, tag] : k.blocks) ExFreePoolWithTag(block, tag);
  }
  EXPECT_EQ(PoolOutstanding(), 0u);
}

TEST_F(PoolTest, ResetStartsANewPeriodWithoutForgettingOldBlocks) {
  PVOID old = ExAllocatePoolWithTag(NonPagedPool, 32, kDdk);
  PoolResetAccounting();
  EXPECT_EQ(PoolOutstanding(kDdk), 0u);
  EXPECT_EQ(PoolAllocationsMade(), 0u);
  ExFreePoolWithTag(old, kDdk);  // still known: no abort
  // The late free must not be taken off the new period's count, which would drop below zero and
  // wrap around in an unsigned number.
  EXPECT_EQ(PoolOutstanding(kDdk), 0u);
}

TEST_F(PoolTest, MisuseAborts) {
  // Each misuse runs in a child process of its own, so the blocks allocated there do not show in
  // this process's accounts.
  EXPECT_DEATH(
      {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kDdk);
        ExFreePoolWithTag(block, kOther);
      },
      "allocated with tag 'Ddk ' and freed with tag 'Othr'");
  EXPECT_DEATH(
      {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kDdk);
        ExFreePoolWithTag(block, kDdk);
        ExFreePoolWithTag(block, kDdk);
      },
      "freed already");
  EXPECT_DEATH(
      {
        static int notPool;
        ExFreePool(&notPool);
      },
      "not allocated from the pool");
}

TEST_F(PoolTest, AbsurdSizesFailInsteadOfCrashing) {
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, kDdk), nullptr);
  // Just below the limit, adding room for anything else overflows: SIZE_MAX - 8 plus 16 wraps to
  // 7, and a small block would be returned for a huge request.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX - 8, kDdk), nullptr);
}

}  // namespace
}  // namespace vsp::kernel::testing
