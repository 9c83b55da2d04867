/*
 * Tests how the port list picks COM numbers, keeps its ports, rows and flags in step, and turns
 * edits into apply steps. The COM table is filled from registry entries written by the fixture or
 * set directly by a test. The apply tests load a list, edit its working ports and let
 * CompareAndApply set them against the loaded ones. A recording applier and progress sink take the
 * place of real devices, so the tests can check which steps ran and in what order.
 */
#include "manager/model/DsList.h"

#include <gtest/gtest.h>

#include <set>

#include "manager/model/ListText.h"
#include "manager/model/tests/ManagerFixture.h"

namespace vsp::manager {
namespace {

using testing::Ip;
using testing::Port;

// Gives a test an NT6 list working on the fixture's temporary hive. The list gets a raw hive
// pointer, so its lifetime has to lie inside that of the hive.
class DsListTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    // The base opens hive_, so it must run before the list is built from hive_.get().
    TempRootTest::SetUp();
    list_ = std::make_unique<TDsList>(WindowsGeneration::NT6, hive_.get());
  }
  void TearDown() override {
    // The list goes first, because the base TearDown destroys the hive it was given.
    list_.reset();
    TempRootTest::TearDown();
  }
  std::unique_ptr<TDsList> list_;
};

TEST_F(DsListTest, NewPortsSkipComNumbersInUseAndAssigned) {
  for (const int com : {1, 2, 3}) SetComInUse(com);
  // The missing arbiter key decides the status, yet the marks from the device map are still taken
  // over: the next port gets COM4, not COM1.
  ASSERT_EQ(list_->RefreshComTable(), registry::Status::NotFound);  // no COM Name Arbiter
  ASSERT_EQ(list_->AddServerPort(Ip("10.0.0.1"), 4001, 4002), 0);
  // comIndex counts from zero, so adding 1 gives the COM number.
  EXPECT_EQ(list_->ports.back().comIndex + 1, 4);
  ASSERT_EQ(list_->AddServerPort(Ip("10.0.0.1"), 4003, 4004), 0);
  // COM4 is not in the registry; it is skipped because the first added port has it assigned.
  EXPECT_EQ(list_->ports.back().comIndex + 1, 5);
  EXPECT_EQ(list_->ports.back().added, 1);
  EXPECT_EQ(list_->ports.back().baudIndex, kBaudIndex9600);
  EXPECT_EQ(list_->rows.size(), 2u);
  EXPECT_EQ(list_->rows[1].row, 1u);
  EXPECT_EQ(list_->rows[1].portIndex, 1u);
  // The same server port again is refused and changes nothing.
  EXPECT_EQ(list_->AddServerPort(Ip("10.0.0.1"), 4003, 4004), 1);
  EXPECT_EQ(list_->ports.size(), 2u);
}

TEST_F(DsListTest, InUseMarksComeFromTheDeviceMapAndTheArbiterDatabase) {
  registry::KeyId map = 0;
  ASSERT_EQ(hive_->CreateKey(registry::kMachineKey, kSerialCommKeyPath, true, &map),
            registry::Status::Ok);
  // Digits after "COM" are read up to the first other character, so "COM12x" counts as COM12.
  // Entries with no number, another prefix, or a number outside 1 to 256 leave no mark, including
  // one too large for an int.
  const std::pair<const char*, const char*> entries[] = {
      {"a", "COM2"}, {"b", "COM12x"}, {"c", "COM0"},   {"d", "COM257"},
      {"e", "COM"},  {"f", "LPT1"},   {"g", "COM256"}, {"h", "COM99999999999"}};
  for (const auto& [name, data] : entries) WriteSz(*hive_, map, name, data);
  const registry::KeyId arbiter = Key(kComNameArbiterKeyPath);
  // Bit 0 of byte 0 stands for COM1. In byte 1 the top bit is index 8 + 7 = 15, which is COM16.
  const std::vector<uint8_t> comDb = {0x01, 0x80};  // COM1 and COM16
  ASSERT_EQ(hive_->SetValue(arbiter, "ComDB", registry::ValueType::Binary, comDb),
            registry::Status::Ok);
  // Set before the refresh to show that rebuilding the table drops assigned marks as well as old
  // in-use ones.
  list_->comTable[40] = ComAssigned;
  ASSERT_EQ(list_->RefreshComTable(), registry::Status::Ok);
  std::set<int> inUse;
  for (int i = 0; i < 256; ++i) {
    if (list_->IsComInUse(i)) inUse.insert(i + 1);
  }
  // COM2, COM12 and COM256 come from the device map, COM1 and COM16 from the database: the two
  // sources are merged.
  EXPECT_EQ(inUse, (std::set<int>{1, 2, 12, 16, 256}));
  EXPECT_FALSE(list_->IsComAssigned(40));  // gone until MarkAssigned
  // Indexes just outside the table, -1 and 256, answer false instead of reading past its ends.
  EXPECT_FALSE(list_->IsComInUse(-1));
  EXPECT_FALSE(list_->IsComInUse(256));
}

TEST_F(DsListTest, WithoutADeviceMapTheTableIsKept) {
  list_->comTable[3] = ComInUse;
  // The fixture's fresh hive has no device map key. The refresh then reports failure and leaves
  // the table as it was, so the mark at index 3 survives.
  EXPECT_NE(list_->RefreshComTable(), registry::Status::Ok);
  EXPECT_TRUE(list_->IsComInUse(3));
}

TEST_F(DsListTest, AFullTableGivesTheLastComNumberOfTheFamily) {
  for (const WindowsGeneration g : {WindowsGeneration::Win9x, WindowsGeneration::NT6}) {
    // No hive is needed here, since the searches work on comTable alone.
    TDsList list(g, nullptr);
    list.comTable.fill(ComInUse);
    // With nothing free the search falls back to the last index of the family, 127 or 255,
    // although that number is itself in use. A caller can't tell this result from a free one
    // without checking the table.
    EXPECT_EQ(list.FirstFreeCom(), MaxComCount(g) - 1);
    EXPECT_EQ(list.NextFreeCom(10), MaxComCount(g) - 1);
    list.comTable[20] = 0;
    EXPECT_EQ(list.FirstFreeCom(), 20);
    // Index 20 is free, but NextFreeCom starts after its argument, finds nothing further on and
    // falls back to the last index.
    EXPECT_EQ(list.NextFreeCom(20), MaxComCount(g) - 1);
    list.comTable[20] = ComInUse;
    list.comTable[200] = 0;  // free, but beyond COM128 on Win9x
    EXPECT_EQ(list.FirstFreeCom(), g == WindowsGeneration::Win9x ? 127 : 200);
  }
}

TEST_F(DsListTest, ImportedPortsAreAlwaysAppendedAndConflictsReported) {
  SetComInUse(9);
  // One existing port, COM5, is there for the imported records to collide with.
  list_->LoadFromStore(std::vector<_COMINFO>{Port("10.0.0.1", 4001, 4002, 5)});
  const struct {
    _COMINFO record;
    // 0 means no conflict, 1 the address and ports are taken, 3 the COM number is taken.
    int result;
  } cases[] = {
      {Port("10.0.0.2", 4001, 4002, 6), 0},
      {Port("10.0.0.1", 4001, 4002, 7), 1},  // same address and ports
      {Port("10.0.0.3", 4001, 4002, 5), 3},  // same COM number as a port
      {Port("10.0.0.1", 4001, 4002, 6), 3},  // both: 3 wins
      {Port("10.0.0.4", 4001, 4002, 9), 3},  // COM number used by the system
  };
  size_t expected = 1;
  for (const auto& c : cases) {
    // The record is appended whatever the result, so ports and rows grow from 1 to 6 over the five
    // cases. Later cases therefore also collide with earlier ones: the fourth finds COM6 taken by
    // the first.
    EXPECT_EQ(list_->AddImportedPort(c.record), c.result) << c.record.comIndex + 1;
    EXPECT_EQ(list_->ports.size(), ++expected);
    EXPECT_EQ(list_->rows.size(), expected);
  }
  // The imported numbers stay assigned: a port added next does not take one of them.
  ASSERT_EQ(list_->AddServerPort(Ip("10.0.0.9"), 1, 2), 0);
  EXPECT_EQ(list_->ports.back().comIndex + 1, 1);
  ASSERT_EQ(list_->AddServerPort(Ip("10.0.0.9"), 3, 4), 0);
  EXPECT_EQ(list_->ports.back().comIndex + 1, 2);
  for (const int taken : {5, 6, 7, 9})
    EXPECT_TRUE(list_->IsComAssigned(taken - 1) || list_->IsComInUse(taken - 1));
}

TEST_F(DsListTest, RemovingAndModifyingKeepRowsAndFlagsInStep) {
  list_->LoadFromStore(std::vector<_COMINFO>{Port("10.0.0.1", 1, 2, 3), Port("10.0.0.2", 1, 2, 4),
                                             Port("10.0.0.3", 1, 2, 5)});
  list_->MarkAssigned();
  EXPECT_EQ(list_->loadedPorts.size(), 3u);
  // current is 1 while a port still matches what was loaded; marking it modified or removed clears
  // the flag.
  EXPECT_EQ(list_->ports[0].current, 1);
  EXPECT_EQ(RowText(list_->ports[0]), "COM3");

  list_->MarkModified(2, 2);
  EXPECT_EQ(list_->ports[2].current, 0);
  EXPECT_EQ(list_->rows[2].modified, 1);
  EXPECT_EQ(RowText(list_->ports[2]), "COM5 *");

  list_->MarkRemoved(1);
  list_->MarkRemoved(99);  // no such row: nothing
  EXPECT_EQ(list_->rows[1].removed, 1);
  EXPECT_EQ(list_->ports[1].current, 0);
  // Removal takes two stages: MarkRemoved sets flags, PurgeRemoved erases. Erasing the middle port
  // moves COM5 from position 2 to 1, so its row needs a new portIndex while keeping its modified
  // flag.
  list_->PurgeRemoved();
  ASSERT_EQ(list_->ports.size(), 2u);
  ASSERT_EQ(list_->rows.size(), 2u);
  EXPECT_EQ(list_->rows[1].portIndex, 1u);
  EXPECT_EQ(list_->rows[1].modified, 1);
  EXPECT_EQ(list_->ports[1].comIndex + 1, 5);
  // Index 3 is COM4, index 4 is COM5.
  EXPECT_FALSE(list_->IsComAssigned(3));  // COM4 is free again
  EXPECT_TRUE(list_->IsComAssigned(4));
  EXPECT_EQ(list_->loadedPorts.size(), 3u);  // what Apply compares against

  // In the row text "+" marks an added port and "*" a modified one; a port that is both shows them
  // in that order.
  _COMINFO added = Port("10.0.0.7", 1, 2, 8);
  added.added = 1;
  EXPECT_EQ(RowText(added), "COM8 +");
  added.modified = 1;
  EXPECT_EQ(RowText(added), "COM8 + *");
}

// Records the per-port steps; fails those asked to.
class RecordingApplier : public PortApplier {
 public:
  bool RemovePort(const _COMINFO& loaded) override {
    // The call is recorded before the outcome is decided, so failed steps appear in calls too.
    calls.push_back("remove COM" + std::to_string(loaded.comIndex + 1));
    return !failRemove.count(loaded.comIndex + 1);
  }
  // reuse is the device number freed by the removal of the same port, or -1 when there is none to
  // take over.
  bool AddPort(const _COMINFO& working, int reuse) override {
    calls.push_back("add COM" + std::to_string(working.comIndex + 1) + " reuse " +
                    std::to_string(reuse));
    return !failAdd.count(working.comIndex + 1);
  }
  void UpdatePort(const _COMINFO& loaded, const _COMINFO& working) override {
    calls.push_back("update COM" + std::to_string(loaded.comIndex + 1) + " to COM" +
                    std::to_string(working.comIndex + 1));
  }
  std::vector<std::string> calls;
  std::set<int> failRemove;
  std::set<int> failAdd;
};

class RecordingProgress : public ProgressSink {
 public:
  void SetProgress(int percent) override { values.push_back(percent); }
  std::vector<int> values;
};

// A stored port with a hardware ID built from deviceNumber, from which the comparison can find the
// number to reuse.
_COMINFO Loaded(const char* ip, int com, int deviceNumber) {
  _COMINFO r = Port(ip, 4001, 4002, com);
  SetHardwareId(&r, HardwareIdForNumber(deviceNumber));
  return r;
}

// Runs each edit on a list loaded with COM5 (device 7) and COM8 (device 2), first as a dry run,
// then with the recording applier. Expected results are 0 for no difference, 1 for applied changes
// and -1 for a failed step.
TEST_F(DsListTest, CompareAndApplyTurnsDifferencesIntoSteps) {
  struct Case {
    const char* name;
    std::function<void(TDsList&)> edit;
    std::set<int> failRemove;
    std::set<int> failAdd;
    int result;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](TDsList&) {}, {}, {}, 0, {}},
      {"COM number only: one removal and one addition reusing the device number",
       [](TDsList& l) { l.ports[0].comIndex = 5; },
       {},
       {},
       1,
       {"remove COM5", "add COM6 reuse 7"}},
      {"an option",
       [](TDsList& l) { l.ports[1].netTimeout = 9000; },
       {},
       {},
       1,
       {"update COM8 to COM8"}},
      {"a serial parameter",
       [](TDsList& l) { l.ports[1].baudIndex = 13; },
       {},
       {},
       1,
       {"update COM8 to COM8"}},
      {"removed and added",
       [](TDsList& l) {
         // The new port has another address, so it isn't matched with the removed one and gets -1
         // instead of device number 7.
         l.ports.erase(l.ports.begin());
         l.ports.push_back(Port("10.0.0.9", 1, 2, 9));
       },
       {},
       {},
       1,
       {"remove COM5", "add COM9 reuse -1"}},
      {"a failed removal lets the additions run, then fails",
       [](TDsList& l) {
         l.ports.erase(l.ports.begin());
         l.ports.push_back(Port("10.0.0.9", 1, 2, 9));
       },
       {5},
       {},
       -1,
       {"remove COM5", "add COM9 reuse -1"}},
      {"a failed addition stops at once",
       [](TDsList& l) {
         l.ports.push_back(Port("10.0.0.9", 1, 2, 9));
         // COM10 is missing from the expected calls, because the failure of COM9 ends the pass.
         l.ports.push_back(Port("10.0.0.9", 3, 4, 10));
       },
       {},
       {9},
       -1,
       {"add COM9 reuse -1"}},
  };
  for (const Case& c : cases) {
    TDsList list(WindowsGeneration::NT6, nullptr);
    list.LoadFromStore(std::vector<_COMINFO>{Loaded("10.0.0.1", 5, 7), Loaded("10.0.0.2", 8, 2)});
    c.edit(list);
    // The dry run needs no applier and returns 1 for a pending difference, even in cases where
    // applying fails later. It must leave the list alone, or the second call would find nothing to
    // do.
    EXPECT_EQ(list.CompareAndApply(false, nullptr, nullptr), c.result == 0 ? 0 : 1) << c.name;
    RecordingApplier applier;
    applier.failRemove = c.failRemove;
    applier.failAdd = c.failAdd;
    EXPECT_EQ(list.CompareAndApply(true, &applier, nullptr), c.result) << c.name;
    EXPECT_EQ(applier.calls, c.calls) << c.name;
  }
}

TEST_F(DsListTest, ProgressStepsThroughBothPasses) {
  TDsList list(WindowsGeneration::NT6, nullptr);
  list.LoadFromStore(std::vector<_COMINFO>{Loaded("10.0.0.1", 1, 1), Loaded("10.0.0.2", 2, 2)});
  list.ports.push_back(Port("10.0.0.3", 1, 2, 3));
  RecordingApplier applier;
  RecordingProgress progress;
  EXPECT_EQ(list.CompareAndApply(true, &applier, &progress), 1);
  // Two loaded and three working ports give five values, the whole parts of multiples of 12.5:
  // 12.5 becomes 12, 37.5 becomes 37, 62.5 becomes 62.
  EXPECT_EQ(progress.values, (std::vector<int>{12, 25, 37, 50, 62}));
}

}  // namespace
}  // namespace vsp::manager
