/*
 * Checks the parsing of command lines and of key names with tables of inputs and expected results.
 * Accepted command lines are flattened by Describe into one string, so a single comparison covers
 * the command, key, selector and options together. Refused ones are compared by their exact
 * message. No hive is opened here; only the parsers run.
 */
#include <gtest/gtest.h>

#include "tools/vspreg/Arguments.h"
#include "tools/vspreg/KeyName.h"

namespace vsp::vspreg {
namespace {

using Args = std::vector<std::string>;

// A one-line summary of what was understood, for comparing against the table.
std::string Describe(const Invocation& in) {
  // Indexed by the value of Command, so the order must follow that enum; a command added there
  // needs a name here.
  static const char* const kCommands[] = {"help", "query", "add", "delete", "export"};
  // Likewise bound to the order of ValueSelector.
  static const char* const kSelectors[] = {"key", "named", "default", "all"};
  std::string text = kCommands[static_cast<int>(in.command)];
  // Optional parts appear only if they were given, so an option that is set by mistake shows up as
  // extra text.
  if (in.root) text += " root=" + *in.root;
  // For help, just the root is compared; the remaining fields are left out.
  if (in.command == Command::Help) return text;
  text += " key=" + in.key + " " + kSelectors[static_cast<int>(in.selector)];
  if (in.selector == ValueSelector::Named) text += ":" + in.valueName;
  if (in.recursive) text += " recursive";
  if (in.type) text += " type=" + *in.type;
  if (in.separator) text += " sep=" + *in.separator;
  if (in.data) text += " data=" + *in.data;
  if (in.force) text += " force";
  if (!in.file.empty()) text += " file=" + in.file;
  return text;
}

// The rows cover options in either case, with "/" or "-", and before or after the key. A word that
// follows an option with a value is taken as it is, so "/d" "/v" stores the text "/v" and "-5" is
// data. For add, /d or /t without a name selects the default value, while a bare key selects the
// key itself.
TEST(ArgumentsTest, UnderstandsCommandLines) {
  const struct {
    Args args;
    const char* expected;
  } cases[] = {
      {{"QUERY", "HKLM\\X", "/VE", "/S"}, "query key=HKLM\\X default recursive"},
      {{"query", "HKLM\\X", "/v", "Port Name"}, "query key=HKLM\\X named:Port Name"},
      {{"--root", "/r", "add", "HKLM\\X", "/v", "n", "/t", "REG_DWORD", "/d", "-5", "/f"},
       "add root=/r key=HKLM\\X named:n type=REG_DWORD data=-5 force"},
      {{"add", "HKLM\\X", "/d", "/v"}, "add key=HKLM\\X default data=/v"},
      {{"add", "HKLM\\X", "/t", "REG_BINARY"}, "add key=HKLM\\X default type=REG_BINARY"},
      {{"add", "HKLM\\X", "--root=/r"}, "add root=/r key=HKLM\\X key"},
      {{"add", "HKLM\\X", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b", "/v", "m"},
       "add key=HKLM\\X named:m type=REG_MULTI_SZ sep=# data=a#b"},
      {{"delete", "-v", "x", "HKLM\\X"}, "delete key=HKLM\\X named:x"},
      {{"delete", "HKLM\\X", "/va", "/F"}, "delete key=HKLM\\X all force"},
      {{"export", "HKLM\\X", "/tmp/out.reg", "/Y"},
       "export key=HKLM\\X key force file=/tmp/out.reg"},
      {{"--help"}, "help"},
      {{"--root", "d", "-h"}, "help root=d"},
      {{"query", "HKLM", "/?"}, "help"},
  };
  for (const auto& c : cases) {
    const ParsedArguments parsed = ParseArguments(c.args);
    // Must be an ASSERT, because the next line dereferences the invocation.
    ASSERT_TRUE(parsed.invocation) << c.expected << ": " << parsed.error;
    EXPECT_EQ(Describe(*parsed.invocation), c.expected);
  }
}

// What is allowed depends on the command: /s is a plain switch for query but needs a value for
// add, and /va is known to delete but not to query. Options that differ only in case count as the
// same one, so "/s" "/S" is a repetition.
TEST(ArgumentsTest, RefusesMalformedCommandLines) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{}, "No command given."},
      {{"--root"}, "Option --root needs a directory."},
      {{"--root="}, "Option --root needs a directory."},
      {{"--root", "a", "query", "HKLM", "--root", "b"}, "Option --root is given more than once."},
      {{"frobnicate", "HKLM"}, "Unknown command \"frobnicate\"."},
      {{"query"}, "KEY is missing."},
      {{"add", "/f"}, "KEY is missing."},
      {{"export", "HKLM\\X"}, "FILE is missing."},
      {{"query", "HKLM", "extra"}, "Unexpected argument \"extra\"."},
      {{"export", "HKLM\\X", "a.reg", "b.reg"}, "Unexpected argument \"b.reg\"."},
      {{"query", "HKLM", "/t", "REG_SZ"}, "Unknown option \"/t\" for query."},
      {{"query", "HKLM", "/va"}, "Unknown option \"/va\" for query."},
      {{"query", "HKLM", "-x"}, "Unknown option \"-x\" for query."},
      {{"add", "HKLM", "/y"}, "Unknown option \"/y\" for add."},
      {{"export", "HKLM\\X", "f.reg", "-f"}, "Unknown option \"-f\" for export."},
      {{"query", "HKLM", "/v"}, "Option /v needs a value."},
      {{"add", "HKLM\\X", "/d"}, "Option /d needs a value."},
      {{"add", "HKLM\\X", "/s"}, "Option /s needs a value."},
      {{"add", "HKLM\\X", "/v", "a", "/v", "b"}, "Option /v is given more than once."},
      {{"query", "HKLM", "/s", "/S"}, "Option /s is given more than once."},
      {{"add", "HKLM\\X", "/V", "a", "/ve"}, "Options /v, /ve and /va exclude each other."},
      {{"delete", "HKLM\\X", "/ve", "/va"}, "Options /v, /ve and /va exclude each other."},
  };
  for (const auto& c : cases) {
    const ParsedArguments parsed = ParseArguments(c.args);
    // A refused command line must give no invocation at all, not a partly filled one.
    EXPECT_FALSE(parsed.invocation) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The rows cover both spellings of the machine key, the single trailing backslash that is dropped,
// and the three kinds of refusal: another root, a remote name and an unknown start.
TEST(KeyNameTest, OnlyTheMachineKeyIsKept) {
  const struct {
    const char* text;
    bool ok;
    const char* result;  // the path, or a part of the error
  } cases[] = {
      {"HKLM", true, ""},
      {"HKLM\\", true, ""},
      {"hklm\\Software\\X", true, "Software\\X"},
      {"HKEY_LOCAL_MACHINE\\A\\", true, "A"},
      {"Hkey_Local_Machine\\System", true, "System"},
      {"HKLM\\\\", true, "\\"},  // refused later by the hive as an empty name
      {"HKCU\\Software", false,
       "Only HKEY_LOCAL_MACHINE (HKLM) is kept in this registry, not HKCU."},
      {"HKEY_USERS", false, "not HKEY_USERS"},
      {"hkcr\\.txt", false, "not hkcr"},
      {"\\\\server\\HKLM\\X", false, "Remote registries are not supported."},
      {"Software\\X", false, "must start with HKLM\\ or HKEY_LOCAL_MACHINE\\"},
      {"HKLMX\\A", false, "Invalid key name \"HKLMX\\A\""},
      {"", false, "Invalid key name"},
  };
  for (const auto& c : cases) {
    // Fresh strings for each row, so that no result of an earlier row can satisfy a check.
    std::string path, error;
    EXPECT_EQ(ParseKeyName(c.text, &path, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(path, c.result) << c.text;
    } else {
      // A part of the message is enough here, which lets rows such as "not hkcr" name only the
      // piece that matters, the root as typed.
      EXPECT_NE(error.find(c.result), std::string::npos) << c.text << ": " << error;
    }
  }
}

}  // namespace
}  // namespace vsp::vspreg
