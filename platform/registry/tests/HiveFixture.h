// A hive in a fresh root directory.
#pragma once

#include <gtest/gtest.h>

#include "platform/registry/Hive.h"
#include "platform/registry/tests/TempRoot.h"

namespace vsp::registry::testing {

// Gives each test its own open hive in `hive_`. The ASSERTs in SetUp keep the test body from
// running when that fails.
class HiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    hive_ = Reopen();
    ASSERT_TRUE(hive_);
  }

  // In `hive_ = Reopen()` the new hive opens before the old one is destroyed, so both briefly
  // share the file.
  std::unique_ptr<Hive> Reopen() {
    std::string error;
    auto hive = Hive::Open(root_.path(), &error);
    EXPECT_TRUE(hive) << error;
    return hive;
  }

  KeyId Create(std::string_view path, bool isVolatile = false) {
    KeyId key = 0;
    EXPECT_EQ(hive_->CreateKey(kMachineKey, path, isVolatile, &key), Status::Ok) << path;
    return key;
  }

  std::vector<std::string> SubKeys(KeyId key) {
    std::vector<std::string> names;
    std::string name;
    // Stops at any status but Ok: a deleted key gives an empty list, just like one without
    // subkeys.
    for (uint32_t i = 0; hive_->EnumKey(key, i, &name) == Status::Ok; ++i) names.push_back(name);
    return names;
  }

  std::vector<std::string> ValueNames(KeyId key) {
    std::vector<std::string> names;
    Value value;
    for (uint32_t i = 0; hive_->EnumValue(key, i, &value) == Status::Ok; ++i) {
      names.push_back(value.name);
    }
    return names;
  }

  TempRoot root_;
  // Declared after `root_`, so it is destroyed before it.
  std::unique_ptr<Hive> hive_;
};

}  // namespace vsp::registry::testing
