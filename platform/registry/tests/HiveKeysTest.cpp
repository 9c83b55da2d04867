/*
 * Tests the key operations of a hive through its public calls, each test on the fresh hive that
 * HiveFixture opens. They cover names and paths, the order of enumeration, deletion, dead key ids
 * and volatile keys. A test builds its keys with Create, acts on them by id or by path, and then
 * lists the subkeys or asks for old ids again to see what else changed. Ids are kept across
 * deletions and a reopening on purpose, since several checks depend on what an old id still finds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/registry/tests/HiveFixture.h"

namespace vsp::registry {
namespace {

using testing::HiveFixture;
using KeysTest = HiveFixture;

TEST_F(KeysTest, PathsAndNamesAreCheckedBeforeAnythingIsCreated) {
  const std::string e_acute = "\xC3\xA9";           // 1 UTF-16 unit
  const std::string grinning = "\xF0\x9F\x98\x80";  // 2 UTF-16 units
  std::string e255, e256, g127, g128;
  // 255 characters in 510 bytes are still 255 UTF-16 units, so a limit counted in bytes would
  // wrongly refuse this name.
  for (int i = 0; i < 255; ++i) e255 += e_acute;
  e256 = e255 + e_acute;
  // 127 characters make 254 units, and one more makes 256. The second name must fail although it
  // has only 128 characters.
  for (int i = 0; i < 127; ++i) g127 += grinning;
  g128 = g127 + grinning;
  // The case with a NUL passes its length, 8, because a plain literal would end at the NUL and
  // leave the valid name "Nul".
  const struct {
    const char* what;
    std::string path;
    Status expected;
  } cases[] = {
      {"one level", "Software", Status::Ok},
      {"three levels", "System\\CurrentControlSet\\Services", Status::Ok},
      {"255 characters", std::string(255, 'k'), Status::Ok},
      {"256 characters", std::string(256, 'k'), Status::InvalidName},
      {"255 two-byte characters", e255, Status::Ok},
      {"256 two-byte characters", e256, Status::InvalidName},
      {"127 surrogate pairs (254 units)", g127, Status::Ok},
      {"128 surrogate pairs (256 units)", g128, Status::InvalidName},
      {"leading backslash", "\\Software", Status::InvalidName},
      {"trailing backslash", "Software\\", Status::InvalidName},
      {"empty middle component", "A\\\\B", Status::InvalidName},
      {"invalid UTF-8", "Bad\xFFName", Status::InvalidName},
      {"embedded NUL", std::string("Nul\0Name", 8), Status::InvalidName},
      {"long component deep down", "Good\\" + std::string(256, 'x'), Status::InvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyId key = 0;
    EXPECT_EQ(hive_->CreateKey(kMachineKey, c.path, false, &key), c.expected);
    // OpenKey checks names itself: a bad path gives InvalidName and not NotFound, even though no
    // such key exists.
    EXPECT_EQ(hive_->OpenKey(kMachineKey, c.path, &key),
              c.expected == Status::Ok ? Status::Ok : Status::InvalidName);
  }
  // The refused deep path created none of its valid leading levels.
  KeyId good = 0;
  // This holds only if the whole path is checked before the first level is made.
  EXPECT_EQ(hive_->OpenKey(kMachineKey, "Good", &good), Status::NotFound);
}

TEST_F(KeysTest, EmptyPathNamesTheParentItself) {
  const KeyId parent = Create("Parent");
  KeyId key = 0;
  // Starts as true, so the check below proves that CreateKey wrote false to it.
  bool created = true;
  EXPECT_EQ(hive_->OpenKey(parent, "", &key), Status::Ok);
  EXPECT_EQ(key, parent);
  EXPECT_EQ(hive_->CreateKey(parent, "", false, &key, &created), Status::Ok);
  EXPECT_EQ(key, parent);
  EXPECT_FALSE(created);
  // The empty path makes DeleteKey remove the very key it is given.
  EXPECT_EQ(hive_->DeleteKey(parent, ""), Status::Ok);
  EXPECT_EQ(hive_->OpenKey(kMachineKey, "Parent", &key), Status::NotFound);
}

TEST_F(KeysTest, NamesCompareCaseInsensitivelyAndKeepTheirSpelling) {
  KeyId vendor = 0;
  bool created = false;
  ASSERT_EQ(hive_->CreateKey(kMachineKey, "Software\\Vendor", false, &vendor, &created),
            Status::Ok);
  EXPECT_TRUE(created);

  KeyId same = 0;
  EXPECT_EQ(hive_->OpenKey(kMachineKey, "SOFTWARE\\vendor", &same), Status::Ok);
  EXPECT_EQ(same, vendor);
  // CreateKey on an existing key opens it, whatever the case of the path.
  EXPECT_EQ(hive_->CreateKey(kMachineKey, "software\\VENDOR", false, &same, &created), Status::Ok);
  EXPECT_EQ(same, vendor);
  EXPECT_FALSE(created);

  std::string path;
  ASSERT_EQ(hive_->KeyPath(vendor, &path), Status::Ok);
  // The spelling from the first creation stays; the later calls in other cases did not change it.
  EXPECT_EQ(path, "Software\\Vendor");
  EXPECT_EQ(SubKeys(kMachineKey), std::vector<std::string>{"Software"});

  // Only ASCII letters fold: "É" and "é" are two keys.
  Create("Software\\\xC3\x89");
  Create("Software\\\xC3\xA9");
  KeyId software = 0;
  ASSERT_EQ(hive_->OpenKey(kMachineKey, "software", &software), Status::Ok);
  // Vendor and the two accented names. FoldName leaves bytes outside a to z alone, so C3 89 and C3
  // A9 stay different.
  EXPECT_EQ(SubKeys(software).size(), 3u);
}

TEST_F(KeysTest, SubKeysEnumerateInFoldedNameOrder) {
  const KeyId parent = Create("Order");
  // Seven names but six keys: "ALPHA" folds to the same form as "Alpha" and only opens it.
  for (const char* name : {"beta", "_under", "Zed", "Alpha", "z_", "alpha2", "ALPHA"}) {
    KeyId key = 0;
    ASSERT_EQ(hive_->CreateKey(parent, name, false, &key), Status::Ok);
  }
  // Upper-case folding puts "_" after the letters, as Windows sorts.
  const std::vector<std::string> expected = {"Alpha", "alpha2", "beta", "Zed", "z_", "_under"};
  // "_" is 0x5F, above "Z" at 0x5A but below "a" at 0x61. Folding to lower case would put "_under"
  // first.
  EXPECT_EQ(SubKeys(parent), expected);

  std::string name;
  // The six keys have indexes 0 to 5, so 6 is the first one past the end.
  EXPECT_EQ(hive_->EnumKey(parent, 6, &name), Status::NoMoreItems);
  EXPECT_EQ(hive_->EnumKey(Create("Order\\Alpha"), 0, &name), Status::NoMoreItems);
}

TEST_F(KeysTest, DeletingAKeyTakesItsWholeSubtree) {
  const KeyId a = Create("A");
  // Makes the level B on the way, which has to go with A as well.
  const KeyId c = Create("A\\B\\C");
  const KeyId d = Create("A\\D");
  const KeyId keep = Create("Keep");
  const auto data = DwordData(7);
  ASSERT_EQ(hive_->SetValue(c, "v", ValueType::Dword, data), Status::Ok);
  ASSERT_EQ(hive_->SetValue(keep, "v", ValueType::Dword, data), Status::Ok);

  // Deletes "A" by its lower-case name, so folding applies here too.
  EXPECT_EQ(hive_->DeleteKey(kMachineKey, "a"), Status::Ok);
  for (KeyId gone : {a, c, d}) {
    std::string path;
    // The ids themselves must be dead, not just the paths: a caller may still hold one from
    // before.
    EXPECT_EQ(hive_->KeyPath(gone, &path), Status::NotFound);
  }
  Value value;
  EXPECT_EQ(hive_->QueryValue(keep, "v", &value), Status::Ok);
  // The neighbour outside the subtree keeps both its place and its value.
  EXPECT_EQ(SubKeys(kMachineKey), std::vector<std::string>{"Keep"});

  // A key made again under the same name is a new key: old identities stay dead.
  const KeyId again = Create("A\\B\\C");
  // SQLite may give a deleted row's id to a new row unless told not to. An old id would then
  // silently reach the new key.
  EXPECT_NE(again, c);
  EXPECT_EQ(hive_->QueryValue(c, "v", &value), Status::NotFound);
  // The value of the old C must not come back with the new one.
  EXPECT_EQ(hive_->QueryValue(again, "v", &value), Status::NotFound);

  EXPECT_EQ(hive_->DeleteKey(kMachineKey, "Missing"), Status::NotFound);
  // The machine key itself cannot be deleted, and the refusal leaves everything below it in place.
  EXPECT_EQ(hive_->DeleteKey(kMachineKey, ""), Status::InvalidName);
  EXPECT_EQ(SubKeys(kMachineKey), (std::vector<std::string>{"A", "Keep"}));
}

TEST_F(KeysTest, DeletedOrUnknownKeysAreNotFoundEverywhere) {
  const KeyId deleted = Create("Deleted");
  ASSERT_EQ(hive_->DeleteKey(kMachineKey, "Deleted"), Status::Ok);
  const auto data = DwordData(1);
  // One entry for each call that takes a key id, all of which must treat a dead id alike. A new
  // call of that kind belongs here.
  const struct {
    const char* what;
    std::function<Status(KeyId)> call;
  } calls[] = {
      {"OpenKey",
       [&](KeyId k) {
         KeyId o;
         return hive_->OpenKey(k, "", &o);
       }},
      {"OpenKey below",
       [&](KeyId k) {
         KeyId o;
         return hive_->OpenKey(k, "X", &o);
       }},
      {"CreateKey below",
       [&](KeyId k) {
         KeyId o;
         return hive_->CreateKey(k, "X", false, &o);
       }},
      {"DeleteKey", [&](KeyId k) { return hive_->DeleteKey(k, ""); }},
      {"QueryValue",
       [&](KeyId k) {
         Value v;
         return hive_->QueryValue(k, "v", &v);
       }},
      {"SetValue", [&](KeyId k) { return hive_->SetValue(k, "v", ValueType::Dword, data); }},
      {"DeleteValue", [&](KeyId k) { return hive_->DeleteValue(k, "v"); }},
      {"EnumKey",
       [&](KeyId k) {
         std::string n;
         return hive_->EnumKey(k, 0, &n);
       }},
      {"EnumValue",
       [&](KeyId k) {
         Value v;
         return hive_->EnumValue(k, 0, &v);
       }},
      {"KeyPath",
       [&](KeyId k) {
         std::string p;
         return hive_->KeyPath(k, &p);
       }},
  };
  // An id that did exist, zero, a negative one, and one past 32 bits that would become 0 if cut to
  // 32.
  for (KeyId key : {deleted, KeyId{0}, KeyId{-3}, KeyId{1} << 40}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.what) + " on key " + std::to_string(key));
      // The enumerations must say NotFound and not NoMoreItems, which would make a dead key look
      // like an empty one.
      EXPECT_EQ(c.call(key), Status::NotFound);
    }
  }
  // Nothing was written for the dead keys (no orphaned rows show up anywhere).
  EXPECT_TRUE(SubKeys(kMachineKey).empty());
}

TEST_F(KeysTest, MachineKeyHasAnEmptyPath) {
  // Not empty at the start, so the check below proves that KeyPath overwrites it.
  std::string path = "x";
  EXPECT_EQ(hive_->KeyPath(kMachineKey, &path), Status::Ok);
  EXPECT_EQ(path, "");
  ASSERT_EQ(hive_->KeyPath(Create("One\\Two"), &path), Status::Ok);
  // The path starts with the first key below the machine key, with no backslash in front.
  EXPECT_EQ(path, "One\\Two");
}

TEST_F(KeysTest, VolatileKeysAreClearedAndNeverHoldStableOnes) {
  const KeyId stable = Create("System\\Stable");
  // Made stable first. Otherwise the next line would create this level too, as a volatile key, and
  // clearing would remove it.
  Create("Hardware");
  const KeyId map = Create("Hardware\\DeviceMap", true);
  const auto data = SzData("COM5");
  ASSERT_EQ(hive_->SetValue(stable, "v", ValueType::Sz, data), Status::Ok);

  KeyId key = 0;
  EXPECT_EQ(hive_->CreateKey(map, "Serial", false, &key), Status::ChildMustBeVolatile);
  // A would be the first stable key below the volatile one, so the call fails there and must not
  // leave A behind.
  EXPECT_EQ(hive_->CreateKey(kMachineKey, "Hardware\\DeviceMap\\A\\B", false, &key),
            Status::ChildMustBeVolatile);
  EXPECT_TRUE(SubKeys(map).empty());
  // Opening an existing volatile key through CreateKey is not creating a stable one.
  EXPECT_EQ(hive_->CreateKey(kMachineKey, "Hardware\\DeviceMap", false, &key), Status::Ok);
  EXPECT_EQ(key, map);

  const KeyId serial = Create("Hardware\\DeviceMap\\SerialComm", true);
  // A value name may contain backslashes; only key names may not.
  ASSERT_EQ(hive_->SetValue(serial, "\\Device\\VSPlink5", ValueType::Sz, data), Status::Ok);
  // A volatile key below a stable one is fine, and survives reopening until cleared.
  const KeyId underStable = Create("System\\Stable\\Run", true);
  // Every level a volatile CreateKey makes is volatile.
  Create("Temp\\Deep", true);
  // The ids taken before this stay usable, because they are stored in the file.
  hive_ = Reopen();
  ASSERT_TRUE(hive_);
  EXPECT_EQ(hive_->OpenKey(kMachineKey, "Hardware\\DeviceMap\\SerialComm", &key), Status::Ok);

  ASSERT_EQ(hive_->ClearVolatileKeys(), Status::Ok);
  // `underStable` goes although its parent stays: each key is cleared by its own mark.
  for (KeyId gone : {map, serial, underStable}) {
    std::string path;
    EXPECT_EQ(hive_->KeyPath(gone, &path), Status::NotFound);
  }
  Value value;
  EXPECT_EQ(hive_->QueryValue(stable, "v", &value), Status::Ok);
  // "Temp" is gone because it was created along with the volatile "Deep", while "Hardware" was
  // stable and stays.
  EXPECT_EQ(SubKeys(kMachineKey), (std::vector<std::string>{"Hardware", "System"}));
}

}  // namespace
}  // namespace vsp::registry
