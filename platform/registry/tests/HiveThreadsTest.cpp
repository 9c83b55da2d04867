/*
 * Shares one Hive object between threads and checks that calls neither mix nor get lost. The first
 * test holds a transaction open while a second thread reads, and expects that read to block until
 * the rollback. The second lets four threads create, set, query and enumerate at once, mixed with
 * short transactions. Both rest on a Hive::Transaction keeping other threads' calls out until it
 * is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/registry/tests/HiveFixture.h"
#include "tests/support/ThreadWaits.h"

namespace vsp::registry {
namespace {

using testing::HiveFixture;
using ThreadsTest = HiveFixture;

// Calls from other threads must not slip into (and see) an open transaction: they wait.
TEST_F(ThreadsTest, OtherThreadsWaitForAnOpenTransaction) {
  std::atomic<bool> done{false};
  // Starts as Ok so that the NotFound expected at the end can only come from the reader's own
  // call.
  Status seen = Status::Ok;
  std::thread reader;
  {
    Hive::Transaction transaction(*hive_);
    Create("Uncommitted");
    // The lambda refers to this local, so the block must not end before the reader has stored its
    // id; the spin loop below makes sure of that.
    std::atomic<pid_t> readerId{0};
    reader = std::thread([&] {
      readerId = vsp::testing::ThisThread();
      KeyId key = 0;
      seen = hive_->OpenKey(kMachineKey, "Uncommitted", &key);
      done = true;
    });
    while (readerId == 0) std::this_thread::yield();
    EXPECT_TRUE(vsp::testing::WaitUntilBlocked(readerId)) << "the reader waits";
    EXPECT_FALSE(done);
  }  // rolled back
  // Joining inside the block would hang: the reader waits for the transaction this thread would
  // still hold.
  reader.join();
  EXPECT_EQ(seen, Status::NotFound);
}

TEST_F(ThreadsTest, ManyThreadsShareOneHive) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string path = "Threads\\T" + std::to_string(t) + "\\K" + std::to_string(i);
        KeyId key = 0;
        Value value;
        std::string name;
        // The value is set as "i" and queried as "I", so the lookup must ignore case.
        if (hive_->CreateKey(kMachineKey, path, false, &key) != Status::Ok ||
            hive_->SetValue(key, "i", ValueType::Dword, DwordData(i)) != Status::Ok ||
            hive_->QueryValue(key, "I", &value) != Status::Ok || value.data != DwordData(i) ||
            hive_->EnumKey(kMachineKey, 0, &name) != Status::Ok) {
          ++failures;
        }
        if (i % 10 == 0) {
          // A pair made in one transaction is seen whole or not at all by the others.
          Hive::Transaction transaction(*hive_);
          KeyId pair = 0;
          const std::string base = "Pairs\\T" + std::to_string(t) + "-" + std::to_string(i);
          if (hive_->CreateKey(kMachineKey, base + "a", false, &pair) != Status::Ok ||
              hive_->CreateKey(kMachineKey, base + "b", false, &pair) != Status::Ok ||
              transaction.Commit() != Status::Ok) {
            ++failures;
          }
        } else {
          // Keeps the other threads out between opening Pairs and counting its keys. Each commit
          // adds two keys, so an odd count means half a pair was seen.
          Hive::Transaction transaction(*hive_);
          KeyId pairs = 0;
          if (hive_->OpenKey(kMachineKey, "Pairs", &pairs) == Status::Ok &&
              SubKeys(pairs).size() % 2 != 0) {
            ++failures;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  KeyId all = 0;
  ASSERT_EQ(hive_->OpenKey(kMachineKey, "Threads", &all), Status::Ok);
  for (int t = 0; t < kThreads; ++t) {
    KeyId key = 0;
    ASSERT_EQ(hive_->OpenKey(all, "T" + std::to_string(t), &key), Status::Ok);
    EXPECT_EQ(SubKeys(key).size(), static_cast<size_t>(kKeys));
  }
}

}  // namespace
}  // namespace vsp::registry
