// Pool allocations with per-tag accounting and injectable failures.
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

struct Pool {
  std::mutex mutex;
  std::unordered_map<PVOID, Block> blocks;
  std::unordered_map<ULONG, TagStats> stats;  // this period, by tag
  TagStats total;
  ULONG period = 1;
  ULONG failCountdown = 0;
  ULONG failTag = 0;
  ULONG injectedFailures = 0;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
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
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    auto it = pool.blocks.find(block);
    if (it == pool.blocks.end()) {
      BugCheck("%s: %p was not allocated from the pool or was freed already", caller, block);
    }
    if (checkTag && it->second.tag != tag) {
      BugCheck("%s: %p was allocated with tag '%s' and freed with tag '%s'", caller, block,
               TagText(it->second.tag).text, TagText(tag).text);
    }
    if (it->second.period == pool.period) {
      TagStats& stats = pool.stats[it->second.tag];
      --stats.outstanding;
      stats.bytes -= it->second.size;
      --pool.total.outstanding;
      pool.total.bytes -= it->second.size;
    }
    pool.blocks.erase(it);
  }
  std::free(block);
}

}  // namespace
}  // namespace vsp::kernel

using vsp::kernel::ThePool;

PVOID ExAllocatePoolWithTag(POOL_TYPE /*poolType*/, SIZE_T numberOfBytes, ULONG tag) {
  auto& pool = ThePool();
  {
    std::lock_guard lock(pool.mutex);
    ++pool.stats[tag].attempts;
    ++pool.total.attempts;
    if (pool.failCountdown != 0 && (pool.failTag == 0 || pool.failTag == tag) &&
        --pool.failCountdown == 0) {
      ++pool.injectedFailures;
      return nullptr;
    }
  }
  // Absurd sizes fail like an exhausted pool would.
  if (numberOfBytes > (SIZE_T{1} << 40)) return nullptr;
  // Blocks are 16-byte aligned, as the pool gives them out on 64-bit systems.
  SIZE_T rounded = numberOfBytes == 0 ? 16 : (numberOfBytes + 15) & ~SIZE_T{15};
  PVOID block = std::aligned_alloc(16, rounded);
  if (block == nullptr) return nullptr;
  std::memset(block, 0xA5, numberOfBytes);
  std::lock_guard lock(pool.mutex);
  pool.blocks.emplace(block, vsp::kernel::Block{tag, numberOfBytes, pool.period});
  auto& stats = pool.stats[tag];
  ++stats.outstanding;
  stats.bytes += numberOfBytes;
  ++pool.total.outstanding;
  pool.total.bytes += numberOfBytes;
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

// One counter of a tag's statistics (tag 0: all tags), read under the pool's lock.
template <typename Counter>
Counter ReadCounter(ULONG tag, Counter vsp::kernel::TagStats::*counter) {
  auto& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  if (tag == 0) return pool.total.*counter;
  auto it = pool.stats.find(tag);
  return it == pool.stats.end() ? 0 : it->second.*counter;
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
  std::lock_guard lock(pool.mutex);
  pool.failCountdown = n;
  pool.failTag = tag;
}

ULONG PoolInjectedFailures() {
  auto& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  return pool.injectedFailures;
}

void PoolResetAccounting() {
  auto& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  ++pool.period;
  pool.stats.clear();
  pool.total = {};
  pool.failCountdown = 0;
  pool.failTag = 0;
  pool.injectedFailures = 0;
}
