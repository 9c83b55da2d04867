// Helpers for tests that run code on the kernel substitute (header only; link vsp_kernel,
// vsp_registry, vsp_test_support and GoogleTest).
//
//   class MyTest : public vsp::kernel::testing::KernelTest {};
//   TEST_F(MyTest, Something) { hive().SetValue(...); ... }
//
// The fixture gives every test a fresh temporary root with its own hive and a started kernel,
// and stops the kernel afterwards (failing the test when system threads were left running).
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "driver/platform/kernel.h"
#include "platform/registry/Hive.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadWaits.h"

namespace vsp::kernel::testing {

// A counted string that owns its text: Ustr s(u"\\Device\\VSPlink1"); Call(s.get()).
class Ustr {
 public:
  Ustr(std::u16string_view text = {}) : text_(text) { Refresh(); }
  Ustr(const Ustr& other) : text_(other.text_) { Refresh(); }
  Ustr& operator=(const Ustr& other) {
    text_ = other.text_;
    Refresh();
    return *this;
  }
  PUNICODE_STRING get() { return &string_; }
  PCWSTR c_str() const { return text_.c_str(); }
  const std::u16string& text() const { return text_; }

 private:
  void Refresh() {
    string_.Buffer = text_.data();
    string_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    string_.MaximumLength = static_cast<USHORT>(string_.Length + sizeof(WCHAR));
  }
  std::u16string text_;
  UNICODE_STRING string_{};
};

// The text of a counted string (null buffer: empty).
inline std::u16string Text(const UNICODE_STRING& string) {
  if (string.Buffer == nullptr) return {};
  return std::u16string(string.Buffer, string.Length / sizeof(WCHAR));
}

// A temporary directory removed with everything in it.
using TempDir = vsp::testing::TempFolder;

// Fixture: a fresh hive and a started kernel per test.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel runs threads of its own (DPC, timers): a forked death-test child would lack
    // them, so death tests re-run the test binary instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string error;
    hive_ = vsp::registry::Hive::Open(root_.path(), &error);
    ASSERT_NE(hive_, nullptr) << error;
    ASSERT_EQ(KernelStart(hive_.get()), STATUS_SUCCESS);
  }
  void TearDown() override {
    ULONG leftOver = KernelStop();
    EXPECT_EQ(leftOver, 0u) << "system threads still running at the end of the test";
    hive_.reset();
  }

  vsp::registry::Hive& hive() { return *hive_; }
  const std::filesystem::path& root() const { return root_.path(); }

  // Creates the key (all levels) and sets a value in it.
  void SetHiveValue(std::string_view keyPath, std::string_view name, vsp::registry::ValueType type,
                    const std::vector<uint8_t>& data) {
    vsp::registry::KeyId key = 0;
    ASSERT_EQ(hive_->CreateKey(vsp::registry::kMachineKey, keyPath, false, &key),
              vsp::registry::Status::Ok);
    ASSERT_EQ(hive_->SetValue(key, name, type, data), vsp::registry::Status::Ok);
  }
  void SetHiveDword(std::string_view keyPath, std::string_view name, uint32_t value) {
    SetHiveValue(keyPath, name, vsp::registry::ValueType::Dword, vsp::registry::DwordData(value));
  }
  // True and the value when it exists.
  bool GetHiveValue(std::string_view keyPath, std::string_view name, vsp::registry::Value* value) {
    vsp::registry::KeyId key = 0;
    if (hive_->OpenKey(vsp::registry::kMachineKey, keyPath, &key) != vsp::registry::Status::Ok) {
      return false;
    }
    return hive_->QueryValue(key, name, value) == vsp::registry::Status::Ok;
  }

 private:
  TempDir root_;
  std::unique_ptr<vsp::registry::Hive> hive_;
};

// Waits for another thread to sit in poll or in a futex wait.
using vsp::testing::ThisThread;
using vsp::testing::WaitUntilBlocked;
using vsp::testing::WaitUntilPolling;

}  // namespace vsp::kernel::testing
