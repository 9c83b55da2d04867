// The object and handle tables under many threads at once: references and handles taken and
// given back concurrently leave the counts exact, and an object's delete procedure runs once, in
// whichever thread lets go of it last.
#include <atomic>
#include <thread>
#include <vector>

#include "driver/platform/ob.h"
#include "driver/platform/testing.h"

namespace vsp::kernel::testing {
namespace {

using ObjectTableTest = KernelTest;

constexpr int kThreads = 8;
constexpr int kObjects = 16;
constexpr int kRounds = 2000;

std::atomic<int> deletes{0};
void CountDelete(PVOID) {
  ++deletes;
}

// Runs body(thread) on kThreads threads released together, and joins them.
template <typename Body>
void AllAtOnce(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      body(t);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
}

TEST_F(ObjectTableTest, ManyThreadsAtOnceLeaveExactCountsAndOneDeleteEach) {
  alignas(16) static char objects[kObjects][16];
  deletes = 0;
  for (auto& object : objects) {
    ASSERT_EQ(ObRegisterObject(object, *IoFileObjectType, CountDelete), STATUS_SUCCESS);
  }
  const ULONG handlesBefore = ObOpenHandleCount();

  enum Way { kOneObject, kObjectPerThread, kThroughHandles };
  for (Way way : {kOneObject, kObjectPerThread, kThroughHandles}) {
    SCOPED_TRACE(way);
    AllAtOnce([&](int t) {
      PVOID object = way == kOneObject ? objects[0] : objects[t % kObjects];
      for (int i = 0; i < kRounds; ++i) {
        if (way != kThroughHandles) {
          ObReferenceObject(object);
          ObDereferenceObject(object);
          continue;
        }
        HANDLE handle = nullptr;
        ASSERT_EQ(ObOpenObjectHandle(object, 0, &handle), STATUS_SUCCESS);
        PVOID found = nullptr;
        ASSERT_EQ(
            ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &found, nullptr),
            STATUS_SUCCESS);
        ASSERT_EQ(found, object);
        ObDereferenceObject(found);
        ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
      }
    });
    for (auto& object : objects) EXPECT_EQ(ObReferenceCount(object), 1);
    EXPECT_EQ(ObOpenHandleCount(), handlesBefore);
    EXPECT_EQ(deletes, 0);
  }

  // Each object held by every thread, the registration's reference given up meanwhile: the
  // thread that lets go last, whichever it is, deletes it.
  for (auto& object : objects) {
    for (int t = 0; t < kThreads; ++t) ObReferenceObject(object);
    ObDereferenceObject(object);
  }
  AllAtOnce([&](int) {
    for (auto& object : objects) ObDereferenceObject(object);
  });
  EXPECT_EQ(deletes, kObjects);
  for (auto& object : objects) EXPECT_EQ(ObReferenceCount(object), -1);
}

}  // namespace
}  // namespace vsp::kernel::testing
