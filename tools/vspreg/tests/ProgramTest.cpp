// The vspreg program itself: exit codes, the two output streams, VSPLINK_ROOT, and stdin that
// is not a terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/registry/tests/TempRoot.h"

namespace vsp::vspreg {
namespace {

using registry::testing::ReadBytes;
using registry::testing::TempRoot;

TEST(ProgramTest, ExitCodesStreamsAndEnvironment) {
  TempRoot dir;
  const std::string root = (dir.path() / "root").string();
  const std::string out = (dir.path() / "out").string();
  const std::string err = (dir.path() / "err").string();
  const struct {
    const char* args;
    int code;
    const char* out;  // part of stdout ("" when stdout must be empty)
    const char* err;  // part of stderr ("" when stderr must be empty)
  } steps[] = {
      {"--help", 0, "Usage: vspreg", ""},
      {"", 1, "", "ERROR: Invalid syntax. No command given."},
      {"add 'HKLM\\Software\\T' /v n /t REG_DWORD /d 0x2A", 0,
       "The operation completed successfully.", ""},
      {"query 'HKLM\\Software\\T' /v n", 0, "    n    REG_DWORD    0x2a", ""},
      {"add 'HKLM\\Software\\T' /v n /d x", 1, "overwrite (Yes/No)? ", ""},
      {"query 'HKLM\\Software\\T' /v n", 0, "0x2a", ""},
      {"delete 'HKLM\\Software\\T' /f", 0, "The operation completed successfully.", ""},
      {"query 'HKLM\\Software\\T'", 1, "",
       "ERROR: The system was unable to find the specified registry key or value."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args);
    // stdin is /dev/null: no terminal and no answer.
    const std::string command = "VSPLINK_ROOT='" + root + "' '" VSPREG_PATH "' " + step.args +
                                " </dev/null >'" + out + "' 2>'" + err + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), step.code);
    const auto stdoutBytes = ReadBytes(out);
    const auto stderrBytes = ReadBytes(err);
    const std::string stdoutText(stdoutBytes.begin(), stdoutBytes.end());
    const std::string stderrText(stderrBytes.begin(), stderrBytes.end());
    if (*step.out) {
      EXPECT_NE(stdoutText.find(step.out), std::string::npos) << stdoutText;
    } else {
      EXPECT_EQ(stdoutText, "");
    }
    if (*step.err) {
      EXPECT_NE(stderrText.find(step.err), std::string::npos) << stderrText;
    } else {
      EXPECT_EQ(stderrText, "");
    }
  }
}

}  // namespace
}  // namespace vsp::vspreg
