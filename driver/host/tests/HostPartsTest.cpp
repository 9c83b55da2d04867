/*
 * Runs the host's helper code inside the test process: option parsing, tty access, computer name,
 * event text and the per-user event log. No daemon is started, and inputs such as file modes and
 * points in time are made up by each test, so no result hangs on a real device, account or clock.
 * The option cases are the exception: they work through environment variables, which the test sets
 * and clears around the call.
 */
#include <gtest/gtest.h>

#include "driver/host/Access.h"
#include "driver/host/ClientEventLog.h"
#include "driver/host/EventLogFile.h"
#include "driver/host/Options.h"
#include "driver/host/SystemKeys.h"

namespace vsplink::host {
namespace {

// The arguments come without a program name. A refused row leaves root and devDir empty, as they
// are compared only when parsing succeeds; a row that names no socket expects the default path.
struct OptionsCase {
  std::vector<std::string> args;
  bool valid;
  std::string root;
  std::string devDir;
  std::string socket = "/run/vsplink/vsplinkd.sock";
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, Parse) {
  const OptionsCase& c = GetParam();
  // A known root shows both sources: without --root the row gets /env/root, with --root /r the
  // argument wins. An inherited VSPLINK_SOCKET must not replace the expected default.
  setenv("VSPLINK_ROOT", "/env/root", 1);
  unsetenv("VSPLINK_SOCKET");
  std::string error;
  const auto options = ParseOptions(c.args, &error);
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variable set for later ones.
  unsetenv("VSPLINK_ROOT");
  ASSERT_EQ(options.has_value(), c.valid) << error;
  if (!c.valid) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(options->root, c.root);
  EXPECT_EQ(options->devDir, c.devDir);
  EXPECT_EQ(options->socket, c.socket);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionsCase{{}, true, "/env/root", "/dev"},
        OptionsCase{{"--root", "/r", "--dev-dir", "/d"}, true, "/r", "/d"},
        OptionsCase{{"--socket", "/s/x.sock"}, true, "/env/root", "/dev", "/s/x.sock"},
        OptionsCase{{"--socket"}, false, "", ""}, OptionsCase{{"--root"}, false, "", ""},
        OptionsCase{{"--root", ""}, false, "", ""}, OptionsCase{{"--dev-dir"}, false, "", ""},
        OptionsCase{{"--verbose"}, false, "", ""}, OptionsCase{{"/r"}, false, "", ""}));

// Who may open a tty node, by its owner, group and mode.
TEST(AccessTest, TtyRightsFollowTheFirstMatchingClassOfTheMode) {
  // Only one class counts, even if a later one grants more. With mode 0606 a member of group 20 is
  // judged by the middle 0 and refused, though others have 6.
  struct Case {
    const char* name;
    PeerCredentials peer;
    mode_t mode;
    bool allowed;
  };
  constexpr uid_t kOwner = 1000;
  constexpr gid_t kDialout = 20;
  const Case cases[] = {
      {"owner rw", {0, kOwner, 100, {}}, 0620, true},
      {"owner w only", {0, kOwner, kDialout, {}}, 0260, false},  // the group's bits do not help
      {"primary group rw", {0, 1001, kDialout, {}}, 0660, true},
      {"supplementary group rw", {0, 1001, 100, {5, kDialout}}, 0660, true},
      {"group r only", {0, 1001, kDialout, {}}, 0640, false},
      {"other without rights", {0, 1001, 100, {}}, 0660, false},
      {"other rw", {0, 1001, 100, {}}, 0666, true},
      {"group member, others rw, group none", {0, 1001, kDialout, {}}, 0606, false},
      {"root", {0, 0, 0, {}}, 0000, true},
  };
  for (const Case& c : cases) {
    struct stat node {};
    node.st_uid = kOwner;
    node.st_gid = kDialout;
    node.st_mode = S_IFCHR | c.mode;
    EXPECT_EQ(MayOpenTty(c.peer, node), c.allowed) << c.name;
  }
  // User 0 passes without being in group 42; user 7 passes only through a supplementary group that
  // matches exactly.
  EXPECT_TRUE(IsAdministrator({0, 0, 5, {}}, 42));
  EXPECT_TRUE(IsAdministrator({0, 7, 5, {42}}, 42));
  EXPECT_FALSE(IsAdministrator({0, 7, 5, {41}}, 42));
}

TEST(ComputerNameTest, FirstLabelAtMostFifteenCharacters) {
  EXPECT_EQ(ComputerNameFromHostName("PC-01"), "PC-01");
  EXPECT_EQ(ComputerNameFromHostName("build7.example.org"), "build7");
  EXPECT_EQ(ComputerNameFromHostName("a-very-long-host-name-indeed"), "a-very-long-hos");
  EXPECT_EQ(ComputerNameFromHostName(""), "");
}

TEST(EventTextTest, InsertionStringsAreFilledIn) {
  ErrorLogRecord record;
  record.objectName = u"\\Device\\VSPlink12";
  // The top two bits of the code give the severity: 0x8 is a warning, 0x4 information.
  record.errorCode = static_cast<NTSTATUS>(0x80070019);
  record.strings = {u"\\Device\\VSPlink12"};
  EXPECT_EQ(RenderEventText(record), "Unable to create the symbolic link for \\Device\\VSPlink12.");
  EXPECT_STREQ(SeverityName(record.errorCode), "warning");

  // The object name stays set from above but is absent from the expected text, so the insertions
  // come from strings alone, in order.
  record.errorCode = static_cast<NTSTATUS>(0x40070011);
  record.strings = {u"A", u"B"};
  EXPECT_EQ(RenderEventText(record), "Tarv Serivo Family (A) (B) ???.");
  record.strings.clear();  // missing strings stay empty
  EXPECT_EQ(RenderEventText(record), "Tarv Serivo Family () () ???.");
  EXPECT_STREQ(SeverityName(record.errorCode), "information");

  record.errorCode = static_cast<NTSTATUS>(0xC0070099);
  EXPECT_EQ(RenderEventText(record), "(no message for this code)");
}

// A flood of one user's events costs two lines per interval and kind; other users and kinds
// are counted apart, and a user quiet for an interval is written at once again.
TEST(ClientEventLogTest, OneLinePerUserAndKindPerInterval) {
  using namespace std::chrono_literals;
  std::vector<std::string> lines;
  // Lines are collected instead of written, and each call is given its time, so the 10 s interval
  // passes without sleeping.
  ClientEventLog log([&](const std::string& line) { lines.push_back(line); }, 10s);
  const ClientEventLog::Clock::time_point t0{};
  // These fall between 1 s and 2.233 s: the first is written at once, the other 1233 are only
  // counted and appear in the later summary.
  for (int i = 0; i < 1234; ++i) log.Note(65534, ClientEvent::Refused, t0 + 1s + i * 1ms);
  log.Note(65534, ClientEvent::Dropped, t0 + 2s);
  log.Note(1000, ClientEvent::Refused, t0 + 2s);
  log.Flush(t0 + 5s);  // no interval has ended
  log.Note(1000, ClientEvent::Denied, t0 + 6s);
  log.Note(1000, ClientEvent::Denied, t0 + 7s);
  log.Flush(t0 + 12s);
  log.Flush(t0 + 13s);  // counted already
  log.Flush(t0 + 30s);  // quiet: forgotten
  log.Note(65534, ClientEvent::Refused, t0 + 31s);
  log.Note(65534, ClientEvent::LeftEarly, t0 + 31s);
  // The order is checked too. A kind seen once, like Dropped at 2 s, gets no summary, since
  // nothing was counted after its first line.
  const std::vector<std::string> expected = {
      "refused 1 connection of user 65534 (too many at once)",
      "dropped 1 connection of user 65534 (no request line in time)",
      "refused 1 connection of user 1000 (too many at once)",
      "refused 1 device request of user 1000 (not an administrator)",
      "refused 1233 connections of user 65534 (too many at once) in the last 10 s",
      "refused 1 device request of user 1000 (not an administrator) in the last 10 s",
      "refused 1 connection of user 65534 (too many at once)",
      "1 connection of user 65534 left before taking the answer",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vsplink::host
