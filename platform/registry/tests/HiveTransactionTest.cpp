/*
 * Checks what a Hive::Transaction keeps and drops: commit against abandonment, failed calls inside
 * it, nesting, and a second connection competing for the write lock. A transaction begins in its
 * constructor, Begun() tells whether that worked, and destruction without Commit() rolls back. The
 * tests therefore use block scopes to decide when a transaction ends, and look at the hive after
 * the block.
 */
#include <gtest/gtest.h>

#include "platform/registry/tests/HiveFixture.h"

namespace vsp::registry {
namespace {

using namespace std::chrono_literals;
using testing::HiveFixture;
using TransactionTest = HiveFixture;

TEST_F(TransactionTest, CommitKeepsEverythingAndAbandonKeepsNothing) {
  const KeyId existing = Create("Existing");
  ASSERT_EQ(hive_->SetValue(existing, "v", ValueType::Dword, DwordData(1)), Status::Ok);
  // The abandoned round must come first: the committed one leaves New\Deep and the value 2 behind,
  // which would hide a failed rollback.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    {
      Hive::Transaction transaction(*hive_);
      ASSERT_EQ(transaction.Begun(), Status::Ok);
      KeyId key = 0;
      ASSERT_EQ(hive_->CreateKey(kMachineKey, "New\\Deep", false, &key), Status::Ok);
      ASSERT_EQ(hive_->SetValue(key, "v", ValueType::Sz, SzData("x")), Status::Ok);
      ASSERT_EQ(hive_->SetValue(existing, "v", ValueType::Dword, DwordData(2)), Status::Ok);
      // A call that finds nothing to delete must not spoil the commit that follows.
      ASSERT_EQ(hive_->DeleteKey(kMachineKey, "Existing\\Child"), Status::NotFound);
      if (commit) {
        EXPECT_EQ(transaction.Commit(), Status::Ok);
      }
    }
    KeyId key = 0;
    Value value;
    ASSERT_EQ(hive_->QueryValue(existing, "v", &value), Status::Ok);
    EXPECT_EQ(value.data, DwordData(commit ? 2 : 1));
    EXPECT_EQ(hive_->OpenKey(kMachineKey, "New\\Deep", &key),
              commit ? Status::Ok : Status::NotFound);
  }
}

TEST_F(TransactionTest, FailedCallInsideLeavesTheTransactionUsable) {
  // The map key is volatile, so the stable child requested below is refused with
  // ChildMustBeVolatile.
  const KeyId map = Create("Map", true);
  Hive::Transaction transaction(*hive_);
  KeyId key = 0;
  ASSERT_EQ(hive_->CreateKey(kMachineKey, "Before", false, &key), Status::Ok);
  EXPECT_EQ(hive_->CreateKey(map, "Stable", false, &key), Status::ChildMustBeVolatile);
  // The C++ literal stands for Bad\\Path, whose two adjoining backslashes enclose an empty key
  // name.
  EXPECT_EQ(hive_->CreateKey(kMachineKey, "Bad\\\\Path", false, &key), Status::InvalidName);
  EXPECT_EQ(hive_->DeleteValue(map, "missing"), Status::NotFound);
  ASSERT_EQ(hive_->CreateKey(kMachineKey, "After", false, &key), Status::Ok);
  ASSERT_EQ(transaction.Commit(), Status::Ok);
  // Only the successful creations remain, listed by name and not in the order they were made (Map,
  // Before, After).
  EXPECT_EQ(SubKeys(kMachineKey), (std::vector<std::string>{"After", "Before", "Map"}));
  EXPECT_TRUE(SubKeys(map).empty());
}

TEST_F(TransactionTest, InnerTransactionRollsBackOnlyItsOwnCalls) {
  {
    Hive::Transaction outer(*hive_);
    Create("Outer1");
    {
      Hive::Transaction inner(*hive_);
      ASSERT_EQ(inner.Begun(), Status::Ok);
      Create("Inner1");
    }
    {
      Hive::Transaction inner(*hive_);
      Create("Inner2");
      EXPECT_EQ(inner.Commit(), Status::Ok);
    }
    Create("Outer2");
    EXPECT_EQ(outer.Commit(), Status::Ok);
  }
  // Inner1 went with its own rollback, while Inner2 was committed into the outer transaction and
  // became permanent with it.
  EXPECT_EQ(SubKeys(kMachineKey), (std::vector<std::string>{"Inner2", "Outer1", "Outer2"}));
  {
    // Locals are destroyed in reverse order, so the inner transaction ends first. Its commit only
    // hands the work to the outer one, whose rollback then discards "Lost" as well.
    Hive::Transaction outer(*hive_);
    Hive::Transaction inner(*hive_);
    Create("Lost");
    EXPECT_EQ(inner.Commit(), Status::Ok);
  }
  KeyId key = 0;
  EXPECT_EQ(hive_->OpenKey(kMachineKey, "Lost", &key), Status::NotFound);
}

// Another process (here: another connection) writing meanwhile makes writes wait, then give
// up with Busy; reads go on and see the last committed state.
TEST_F(TransactionTest, WritersGiveUpWithBusyWhileReadersGoOn) {
  auto other = Reopen();
  ASSERT_TRUE(other);
  // Each write refused below waits up to this long, so a short timeout keeps the test quick.
  other->SetBusyTimeout(200ms);
  // The KeyId obtained here through hive_ is also used through the other connection: ids belong to
  // the stored hive, not to one Hive object.
  const KeyId key = Create("Shared");
  ASSERT_EQ(hive_->SetValue(key, "old", ValueType::Dword, DwordData(1)), Status::Ok);

  // Held by pointer so that the test can end the transaction midway with reset() and go on using
  // the variables around it.
  auto transaction = std::make_unique<Hive::Transaction>(*hive_);
  ASSERT_EQ(transaction->Begun(), Status::Ok);
  ASSERT_EQ(hive_->SetValue(key, "new", ValueType::Dword, DwordData(2)), Status::Ok);

  KeyId made = 0;
  Value value;
  EXPECT_EQ(other->SetValue(key, "x", ValueType::Dword, DwordData(3)), Status::Busy);
  EXPECT_EQ(other->CreateKey(kMachineKey, "X", false, &made), Status::Busy);
  EXPECT_EQ(other->ClearVolatileKeys(), Status::Busy);
  {
    // Calls in the scope of a transaction that could not begin fail too, reads included:
    // they must not run unprotected as if they were part of it.
    Hive::Transaction blocked(*other);
    EXPECT_EQ(blocked.Begun(), Status::Busy);
    EXPECT_EQ(other->QueryValue(key, "old", &value), Status::Busy);
    EXPECT_EQ(blocked.Commit(), Status::Busy);
    EXPECT_EQ(blocked.Commit(), Status::Busy);
  }
  EXPECT_EQ(other->QueryValue(key, "old", &value), Status::Ok);
  // The value is set but not yet committed on the first connection, so the second must not see it.
  EXPECT_EQ(other->QueryValue(key, "new", &value), Status::NotFound);

  ASSERT_EQ(transaction->Commit(), Status::Ok);
  transaction.reset();
  // The same write that got Busy above succeeds once the first transaction has ended.
  EXPECT_EQ(other->SetValue(key, "x", ValueType::Dword, DwordData(3)), Status::Ok);
  EXPECT_EQ(other->QueryValue(key, "new", &value), Status::Ok);
  EXPECT_EQ(hive_->QueryValue(key, "x", &value), Status::Ok);
}

}  // namespace
}  // namespace vsp::registry
