// Runs vspreg in-process on a fresh root and keeps what it printed.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "platform/registry/Hive.h"
#include "platform/registry/tests/TempRoot.h"
#include "tools/vspreg/Commands.h"

namespace vsp::vspreg::testing {

// The code starts at -1, so a result that was never filled in does not look like success.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

class VspregFixture : public ::testing::Test {
 protected:
  // Runs with --root of this test; `input` is what stdin holds.
  Result Vspreg(std::vector<std::string> args, const std::string& input = "",
                bool interactive = false) {
    // The option goes in front of the command. args is a copy, so the caller's list keeps its
    // contents.
    args.insert(args.begin(), {"--root", root_.path().string()});
    return VspregWithoutRoot(args, nullptr, input, interactive);
  }

  Result VspregWithoutRoot(const std::vector<std::string>& args, const char* environmentRoot,
                           const std::string& input = "", bool interactive = false) {
    // Streams are new for each run, so output never mixes between runs; what carries over from one
    // run to the next is the content of root_.
    std::istringstream in(input);
    std::ostringstream out, err;
    Console console{in, out, err, interactive};
    Result result;
    result.code = vspreg::Run(args, environmentRoot, console);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  // Returns null after recording a failure, because the ASSERT macros cannot be used in a function
  // that returns a value. The test goes on, so callers must check before use.
  std::unique_ptr<registry::Hive> OpenHive() {
    std::string error;
    auto hive = registry::Hive::Open(root_.path(), &error);
    EXPECT_TRUE(hive) << error;
    return hive;
  }

  std::filesystem::path HiveFile() const { return registry::Hive::DatabasePath(root_.path()); }

  // GoogleTest builds a new fixture object per test, so tests do not share this directory.
  registry::testing::TempRoot root_;
};

}  // namespace vsp::vspreg::testing
