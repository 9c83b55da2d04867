// A temporary root directory with its hive and profile, and helpers to build port records and
// registry contents, shared by the manager's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "manager/model/ComInfo.h"
#include "manager/model/DsList.h"
#include "manager/model/RegistryValues.h"
#include "platform/profile/Profile.h"
#include "platform/registry/Hive.h"
#include "tests/support/TempFolder.h"

namespace vsp::manager::testing {

// Address "a.b.c.d" in network order.
inline uint32_t Ip(const char* dotted) {
  in_addr address{};
  ::inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

// A port record with plain port numbers and a one-based COM number.
inline _COMINFO Port(const char* ip, uint16_t dataPort, uint16_t commandPort, int comNumber) {
  _COMINFO record = NewPortDefaults();
  record.ip = Ip(ip);
  record.dataPort = PortToField(dataPort);
  record.commandPort = PortToField(commandPort);
  record.comIndex = static_cast<uint16_t>(comNumber - 1);
  return record;
}

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempRootTest : public ::testing::Test {
 protected:
  // A test may call TearDown() and SetUp() again for a fresh root.
  void SetUp() override {
    folder_.emplace("vsp-mgr");
    root_ = folder_->path();
    std::string error;
    hive_ = registry::Hive::Open(root_, &error);
    ASSERT_NE(hive_, nullptr) << error;
    profile_ = std::make_unique<profile::Profile>(profile::Profile::PathInRoot(root_));
  }
  void TearDown() override {
    profile_.reset();
    hive_.reset();
    folder_.reset();
  }

  registry::KeyId Key(std::string_view path) {
    registry::KeyId key = 0;
    EXPECT_EQ(hive_->CreateKey(registry::kMachineKey, path, false, &key), registry::Status::Ok)
        << path;
    return key;
  }
  bool HasKey(std::string_view path) {
    registry::KeyId key = 0;
    return hive_->OpenKey(registry::kMachineKey, path, &key) == registry::Status::Ok;
  }
  std::optional<uint32_t> Dword(std::string_view path, std::string_view name) {
    registry::KeyId key = 0;
    if (hive_->OpenKey(registry::kMachineKey, path, &key) != registry::Status::Ok) return {};
    return ReadDword(*hive_, key, name);
  }
  std::optional<std::string> Sz(std::string_view path, std::string_view name) {
    registry::KeyId key = 0;
    if (hive_->OpenKey(registry::kMachineKey, path, &key) != registry::Status::Ok) return {};
    return ReadSz(*hive_, key, name, 1 << 16);
  }
  void SetDword(std::string_view path, std::string_view name, uint32_t value) {
    EXPECT_TRUE(WriteDword(*hive_, Key(path), name, value));
  }
  void SetSz(std::string_view path, std::string_view name, std::string_view text) {
    EXPECT_TRUE(WriteSz(*hive_, Key(path), name, text));
  }
  // Device map entries as the driver host makes them for started ports.
  void SetComInUse(int comNumber) {
    registry::KeyId key = 0;
    ASSERT_EQ(hive_->CreateKey(registry::kMachineKey, kSerialCommKeyPath, true, &key),
              registry::Status::Ok);
    WriteSz(*hive_, key, "\\Device\\VSPlink" + std::to_string(comNumber),
            "COM" + std::to_string(comNumber));
  }
  std::string ProfileText() { return ReadText(profile::Profile::PathInRoot(root_)); }

  std::optional<vsp::testing::TempFolder> folder_;
  std::filesystem::path root_;
  std::unique_ptr<registry::Hive> hive_;
  std::unique_ptr<profile::Profile> profile_;
};

}  // namespace vsp::manager::testing
