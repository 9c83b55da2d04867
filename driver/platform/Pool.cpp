// Pool allocations with per-tag accounting and injectable failures.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "driver/platform/Internal.h"
#include "driver/platform/pool.h"

namespace vsp::kernel {
namespace {

struct Block {
  ULONG tag;
  SIZE_T size;
  ULONG period;
};

struct TagStats {
  ULONG outstanding = 0;
  SIZE_T bytes = 0;
  ULONG attempts = 0;
};

// Blocks are spread over shards by address, each with its own lock and its own share of the
// statistics (read as sums): every request allocates and frees a few blocks, and hundreds of
// ports' threads doing so at once would otherwise queue on one lock.
constexpr size_t kShards = 64;

struct Shard {
  std::mutex mutex;
  std::unordered_map<PVOID, Block> blocks;
  // Blocks of an earlier period (before the accounting was last reset) count no more.
  ULONG period = 1;
  std::unordered_map<ULONG, TagStats> stats;  // this period, by tag
  TagStats total;
};

struct Pool {
  Shard shards[kShards];
  // Failure injection: looked at under its lock only while armed.
  std::atomic<bool> failArmed{false};
  std::mutex failMutex;
  ULONG failCountdown = 0;
  ULONG failTag = 0;
  ULONG injectedFailures = 0;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

size_t Spread(uint64_t value) {
  return static_cast<size_t>((value * 0x9E3779B97F4A7C15ULL) >> 58);
}

// Blocks are 16-byte aligned, so the low bits of an address say nothing.
Shard& ShardOf(PVOID block) {
  return ThePool().shards[Spread(reinterpret_cast<uintptr_t>(block) >> 4)];
}

// Where an allocation that gave no block counts its attempt.
Shard& ShardOfTag(ULONG tag) {
  return ThePool().shards[Spread(tag)];
}

// Whether this allocation is the one told to fail.
bool InjectFailure(ULONG tag) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.failMutex);
  if (pool.failCountdown == 0 || (pool.failTag != 0 && pool.failTag != tag)) return false;
  if (--pool.failCountdown != 0) return false;
  ++pool.injectedFailures;
  pool.failArmed = false;
  return true;
}

void CountFailedAttempt(ULONG tag) {
  Shard& shard = ShardOfTag(tag);
  std::lock_guard lock(shard.mutex);
  ++shard.stats[tag].attempts;
  ++shard.total.attempts;
}

// The tag as text for messages ("Ddk ").
struct TagText {
  char text[5];
  explicit TagText(ULONG tag) {
    for (int i = 0; i < 4; ++i) {
      char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
      text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    text[4] = 0;
  }
};

void FreeBlock(PVOID block, ULONG tag, bool checkTag, const char* caller) {
  if (block == nullptr) BugCheck("%s: null block", caller);
  {
    Shard& shard = ShardOf(block);
    std::lock_guard lock(shard.mutex);
    auto it = shard.blocks.find(block);
    if (it == shard.blocks.end()) {
      BugCheck("%s: %p was not allocated from the pool or was freed already", caller, block);
    }
    if (checkTag && it->second.tag != tag) {
      BugCheck("%s: %p was allocated with tag '%s' and freed with tag '%s'", caller, block,
               TagText(it->second.tag).text, TagText(tag).text);
    }
    if (it->second.period == shard.period) {
      TagStats& stats = shard.stats[it->second.tag];
      --stats.outstanding;
      stats.bytes -= it->second.size;
      --shard.total.outstanding;
      shard.total.bytes -= it->second.size;
    }
    shard.blocks.erase(it);
  }
  std::free(block);
}

}  // namespace
}  // namespace vsp::kernel

using vsp::kernel::ThePool;

PVOID ExAllocatePoolWithTag(POOL_TYPE /*poolType*/, SIZE_T numberOfBytes, ULONG tag) {
  auto& pool = ThePool();
  // Absurd sizes fail like an exhausted pool would.
  if ((pool.failArmed && vsp::kernel::InjectFailure(tag)) || numberOfBytes > (SIZE_T{1} << 40)) {
    vsp::kernel::CountFailedAttempt(tag);
    return nullptr;
  }
  // Blocks are 16-byte aligned, as the pool gives them out on 64-bit systems.
  SIZE_T rounded = numberOfBytes == 0 ? 16 : (numberOfBytes + 15) & ~SIZE_T{15};
  PVOID block = std::aligned_alloc(16, rounded);
  if (block == nullptr) {
    vsp::kernel::CountFailedAttempt(tag);
    return nullptr;
  }
  std::memset(block, 0xA5, numberOfBytes);
  auto& shard = vsp::kernel::ShardOf(block);
  std::lock_guard lock(shard.mutex);
  shard.blocks.emplace(block, vsp::kernel::Block{tag, numberOfBytes, shard.period});
  auto& stats = shard.stats[tag];
  ++stats.attempts;
  ++stats.outstanding;
  stats.bytes += numberOfBytes;
  ++shard.total.attempts;
  ++shard.total.outstanding;
  shard.total.bytes += numberOfBytes;
  return block;
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes) {
  return ExAllocatePoolWithTag(poolType, numberOfBytes, POOL_TAG_DEFAULT);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  vsp::kernel::FreeBlock(block, tag, true, "ExFreePoolWithTag");
}

void ExFreePool(PVOID block) {
  vsp::kernel::FreeBlock(block, 0, false, "ExFreePool");
}

namespace {

// One counter of a tag's statistics (tag 0: all tags), summed over the shards.
template <typename Counter>
Counter ReadCounter(ULONG tag, Counter vsp::kernel::TagStats::*counter) {
  Counter sum = 0;
  for (auto& shard : ThePool().shards) {
    std::lock_guard lock(shard.mutex);
    if (tag == 0) {
      sum += shard.total.*counter;
      continue;
    }
    auto it = shard.stats.find(tag);
    if (it != shard.stats.end()) sum += it->second.*counter;
  }
  return sum;
}

}  // namespace

ULONG PoolOutstanding(ULONG tag) {
  return ReadCounter(tag, &vsp::kernel::TagStats::outstanding);
}

SIZE_T PoolOutstandingBytes(ULONG tag) {
  return ReadCounter(tag, &vsp::kernel::TagStats::bytes);
}

ULONG PoolAllocationsMade(ULONG tag) {
  return ReadCounter(tag, &vsp::kernel::TagStats::attempts);
}

void PoolFailNthAllocation(ULONG n, ULONG tag) {
  auto& pool = ThePool();
  std::lock_guard lock(pool.failMutex);
  pool.failCountdown = n;
  pool.failTag = tag;
  pool.failArmed = n != 0;
}

ULONG PoolInjectedFailures() {
  auto& pool = ThePool();
  std::lock_guard lock(pool.failMutex);
  return pool.injectedFailures;
}

void PoolResetAccounting() {
  auto& pool = ThePool();
  for (auto& shard : pool.shards) {
    std::lock_guard lock(shard.mutex);
    ++shard.period;
    shard.stats.clear();
    shard.total = {};
  }
  std::lock_guard lock(pool.failMutex);
  pool.failCountdown = 0;
  pool.failTag = 0;
  pool.injectedFailures = 0;
  pool.failArmed = false;
}
