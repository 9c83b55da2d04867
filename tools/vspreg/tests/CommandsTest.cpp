/*
 * Runs whole vspreg commands against a hive in a temporary root and checks exit code, both output
 * streams and what is stored afterwards. The tests prepare data through the add command itself,
 * then read it back with query or export or by opening the hive directly. Tables of cases carry
 * most of the checks. Besides the normal results they pin down the questions before destructive
 * steps, the error messages, and that a refused command leaves the hive as it was.
 */
#include <gtest/gtest.h>

#include <random>

#include "tools/vspreg/tests/VspregFixture.h"

namespace vsp::vspreg {
namespace {

using registry::KeyId;
using registry::kMachineKey;
using registry::Status;
using registry::Value;
using registry::ValueType;
using testing::Result;
using testing::VspregFixture;

// Compared as the complete output in several tests, so any additional line, such as a question,
// makes them fail.
constexpr char kOk[] = "The operation completed successfully.\n";
// Expected for a missing key, a missing value and a missing hive alike.
constexpr char kNotFound[] =
    "ERROR: The system was unable to find the specified registry key or value.\n";

// Adds two shortcuts to the fixture: Add goes through the command line, Stored goes round it and
// looks into the hive.
class CommandsTest : public VspregFixture {
 protected:
  // Returns void because ASSERT_ macros need that. A failed ASSERT leaves only this helper; the
  // calling test carries on.
  void Add(std::vector<std::string> args) {
    args.insert(args.begin(), "add");
    const Result r = Vspreg(args);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out, kOk);
  }

  // A small tree: two values in creation order, sub-keys that sort by folded name.
  void AddSample() {
    Add({"HKLM\\Software\\Vendor", "/v", "PortName", "/d", "COM5"});
    // Typed in decimal here and as 0x2 for beta below; query shows both in hex, 16 as 0x10.
    Add({"HKLM\\Software\\Vendor", "/v", "Count", "/t", "REG_DWORD", "/d", "16"});
    // beta is created before Alpha, so the order in the listings must come from the sorting of
    // names and not from creation.
    Add({"HKLM\\Software\\Vendor\\beta", "/v", "Count", "/t", "REG_DWORD", "/d", "0x2"});
    Add({"HKLM\\Software\\Vendor\\Alpha", "/ve", "/d", "first"});
    // A key without values, and with the long root name, which must lead to the same tree as HKLM.
    Add({"HKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\\Deep"});
  }

  // Reads the raw bytes from the hive, so a mistake that add and query share cannot cancel itself
  // out.
  std::vector<uint8_t> Stored(const std::string& path, const std::string& name,
                              ValueType* type = nullptr) {
    auto hive = OpenHive();
    KeyId key = 0;
    Value value;
    EXPECT_EQ(hive->OpenKey(kMachineKey, path, &key), Status::Ok) << path;
    EXPECT_EQ(hive->QueryValue(key, name, &value), Status::Ok) << name;
    if (type) *type = value.type;
    return value.data;
  }
};

// Without /s, the sub-keys are listed by name only; with /s, each key gets its own block with its
// values. With /v and /s together, only keys that hold the value are shown, followed by the number
// of matches: Vendor and beta have Count, so 2. Names come out as they were stored, although the
// first query types them in lower case.
TEST_F(CommandsTest, QueryShowsWhatAddWroteLikeRegExe) {
  AddSample();
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"query", "HKLM\\software\\vendor"},
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\n"
       "    PortName    REG_SZ    COM5\n"
       "    Count    REG_DWORD    0x10\n"
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\n"
       "HKEY_LOCAL_MACHINE\\Software\\Vendor\\beta\n"},
      {{"query", "HKLM\\Software\\Vendor\\Alpha\\Deep"},
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\\Deep\n"},
      {{"query", "HKLM\\Software\\Vendor", "/v", "count"},
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\n"
       "    Count    REG_DWORD    0x10\n\n"},
      {{"query", "HKLM\\Software\\Vendor\\Alpha", "/ve"},
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\n"
       "    (Default)    REG_SZ    first\n\n"},
      {{"query", "HKLM\\Software\\Vendor", "/s"},
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\n"
       "    PortName    REG_SZ    COM5\n"
       "    Count    REG_DWORD    0x10\n"
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\n"
       "    (Default)    REG_SZ    first\n"
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\\Deep\n"
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\beta\n"
       "    Count    REG_DWORD    0x2\n"},
      {{"query", "HKLM\\Software", "/v", "Count", "/s"},
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\n"
       "    Count    REG_DWORD    0x10\n"
       "\nHKEY_LOCAL_MACHINE\\Software\\Vendor\\beta\n"
       "    Count    REG_DWORD    0x2\n"
       "\nEnd of search: 2 match(es) found.\n"},
      {{"query", "HKLM"}, "\nHKEY_LOCAL_MACHINE\n\nHKEY_LOCAL_MACHINE\\Software\n"},
  };
  // All three results are compared in full, so blank lines and column gaps are part of the
  // expectation.
  for (const auto& c : cases) {
    const Result r = Vspreg(c.args);
    EXPECT_EQ(r.code, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "");
  }
}

// Each row gives the options for add, the bytes that must be stored and the text query must show.
// Left-out data means an empty string for REG_SZ (two zero bytes), 0 for REG_DWORD and no bytes
// for REG_NONE. Both separators of REG_MULTI_SZ are covered, and the result is shown with \0
// whichever one was typed.
TEST_F(CommandsTest, AddStoresDataOfEachTypeAsWindowsDoes) {
  const struct {
    std::vector<std::string> options;
    const char* name;
    ValueType type;
    std::vector<uint8_t> data;
    const char* shown;
  } cases[] = {
      {{"/v", "s"}, "s", ValueType::Sz, {0, 0}, ""},
      {{"/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%Root%"},
       "e",
       ValueType::ExpandSz,
       registry::SzData("%Root%"),
       "%Root%"},
      {{"/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0b"},
       "m",
       ValueType::MultiSz,
       registry::MultiSzData({"a", "b"}),
       "a\\0b"},
      {{"/v", "m2", "/t", "reg_multi_sz", "/s", ",", "/d", "x,y"},
       "m2",
       ValueType::MultiSz,
       registry::MultiSzData({"x", "y"}),
       "x\\0y"},
      {{"/v", "d", "/t", "REG_DWORD"}, "d", ValueType::Dword, registry::DwordData(0), "0x0"},
      {{"/v", "q", "/t", "REG_QWORD", "/d", "0x123456789"},
       "q",
       ValueType::Qword,
       registry::QwordData(0x123456789ull),
       "0x123456789"},
      {{"/v", "b", "/t", "REG_BINARY", "/d", "00ff"}, "b", ValueType::Binary, {0x00, 0xFF}, "00FF"},
      {{"/v", "n", "/t", "REG_NONE"}, "n", ValueType::None, {}, ""},
      {{"/t", "REG_DWORD", "/d", "7"}, "", ValueType::Dword, registry::DwordData(7), "0x7"},
  };
  for (const auto& c : cases) {
    // Names the row by its value name in failure messages.
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"HKLM\\Types"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Add(args);
    ValueType type = ValueType::None;
    EXPECT_EQ(Stored("Types", c.name, &type), c.data);
    EXPECT_EQ(type, c.type);
    // For the last row the name is empty, and /v with an empty name must find the default value.
    const Result r = Vspreg({"query", "HKLM\\Types", "/v", c.name});
    // The gap before and the line end after the text make sure that the whole data column matches,
    // not just a part of it.
    EXPECT_NE(r.out.find(std::string("    ") + c.shown + "\n"), std::string::npos) << r.out;
  }
}

// The file is checked down to its bytes: first the mark, then the UTF-16 text turned back to
// UTF-8.
TEST_F(CommandsTest, ExportWritesTheWholeSubtree) {
  AddSample();
  // A sibling of the exported key; the comparison with the full text below fails if it leaks into
  // the file.
  Add({"HKLM\\Software\\Other", "/v", "x", "/d", "not exported"});
  const auto file = root_.path() / "vendor.reg";
  const Result r = Vspreg({"export", "HKLM\\Software\\Vendor", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kOk);

  const auto bytes = registry::testing::ReadBytes(file);
  // An ASSERT, since the next lines read the first two bytes.
  ASSERT_GE(bytes.size(), 2u);
  // The cast is needed where char is signed: there the byte 0xFF would compare as -1.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xFE);
  std::u16string units;
  // Starts behind the mark and takes two bytes per unit; the test on i + 1 keeps an odd last byte
  // from reading past the end.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    // Low byte first, so 57 00 becomes 0x0057, a 'W'.
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                          (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  // Values keep their creation order and keys come sorted, parents first. Deep has no values and
  // still gets its section, and 16 is written as eight hex digits, 00000010.
  EXPECT_EQ(registry::Utf16ToUtf8(units),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendor]\r\n"
            "\"PortName\"=\"COM5\"\r\n"
            "\"Count\"=dword:00000010\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha]\r\n"
            "@=\"first\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendor\\Alpha\\Deep]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendor\\beta]\r\n"
            "\"Count\"=dword:00000002\r\n\r\n");
}

// Each row runs one command that has to ask first, with a given input, and tells whether it must
// go through. From a pipe, "maybe" already counts as No, and the "yes" after it changes nothing.
// On a terminal the same word leads to a second question, and " Yes " with spaces around it is
// then accepted. The end of the input counts as No.
TEST_F(CommandsTest, QuestionsAreAnsweredFromInput) {
  // Defined before the table because two rows put its path into their arguments.
  const auto file = root_.path() / "out.reg";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* input;
    // Passed on as the state of the console, so the terminal rules can be tested without a
    // terminal.
    bool interactive;
    // Searched for within the output. For the terminal row it is the question twice in a row,
    // which proves that it was asked again.
    const char* question;
    // True if the command was confirmed; it decides the exit code, the final message and the
    // expected state of the hive.
    bool done;
  } cases[] = {
      {"overwrite, no input",
       {"add", "HKLM\\Q", "/v", "v", "/d", "new"},
       "",
       false,
       "Value v exists, overwrite (Yes/No)? ",
       false},
      {"overwrite, no",
       {"add", "HKLM\\Q", "/v", "v", "/d", "new"},
       "n\n",
       false,
       "Value v exists, overwrite (Yes/No)? ",
       false},
      {"overwrite, unclear answer from a pipe",
       {"add", "HKLM\\Q", "/v", "v", "/d", "new"},
       "maybe\nyes\n",
       false,
       "Value v exists, overwrite (Yes/No)? ",
       false},
      {"overwrite, asked again on a terminal",
       {"add", "HKLM\\Q", "/v", "v", "/d", "new"},
       "maybe\r\n Yes \n",
       true,
       "Value v exists, overwrite (Yes/No)? Value v exists, overwrite (Yes/No)? ",
       true},
      {"overwrite, yes",
       {"add", "HKLM\\Q", "/v", "v", "/d", "new"},
       "y\n",
       false,
       "Value v exists, overwrite (Yes/No)? ",
       true},
      {"overwrite default value",
       {"add", "HKLM\\Q", "/ve", "/d", "new"},
       "YES\n",
       false,
       "Value (Default) exists, overwrite (Yes/No)? ",
       true},
      {"delete key, no",
       {"delete", "HKLM\\Q"},
       "no\n",
       false,
       "Permanently delete the registry key HKEY_LOCAL_MACHINE\\Q (Yes/No)? ",
       false},
      {"delete key, yes",
       {"delete", "HKLM\\Q"},
       "y\n",
       false,
       "Permanently delete the registry key HKEY_LOCAL_MACHINE\\Q (Yes/No)? ",
       true},
      {"delete value, no input",
       {"delete", "HKLM\\Q", "/v", "V"},
       "",
       false,
       "Delete the registry value V (Yes/No)? ",
       false},
      {"delete value, yes",
       {"delete", "HKLM\\Q", "/v", "V"},
       "y\n",
       false,
       "Delete the registry value V (Yes/No)? ",
       true},
      {"delete all values, yes",
       {"delete", "HKLM\\Q", "/va"},
       "y\n",
       false,
       "Delete all values under the registry key HKEY_LOCAL_MACHINE\\Q (Yes/No)? ",
       true},
      {"export over a file, no input",
       {"export", "HKLM\\Q", file.string()},
       "",
       false,
       "already exists. Overwrite (Yes/No)? ",
       false},
      {"export over a file, yes",
       {"export", "HKLM\\Q", file.string()},
       "y\n",
       false,
       "already exists. Overwrite (Yes/No)? ",
       true},
  };
  // A confirmed row may have deleted the key or changed a value, so the state is rebuilt for every
  // row. The result of that first delete is ignored, because there is no key Q in the first round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh state: key Q with values v (old), other, default; sub-key Sub; an old export file.
    Vspreg({"delete", "HKLM\\Q", "/f"});
    Add({"HKLM\\Q", "/v", "v", "/d", "old"});
    Add({"HKLM\\Q", "/v", "other", "/d", "x"});
    Add({"HKLM\\Q", "/ve", "/d", "old"});
    // Makes it visible if deleting all values takes sub-keys along as well.
    Add({"HKLM\\Q\\Sub"});
    // Three bytes, so that the size alone tells later whether the file was replaced; an export is
    // longer through its header line.
    registry::testing::WriteBytes(file, {'o', 'l', 'd'});

    const Result r = Vspreg(c.args, c.input, c.interactive);
    // A cancelled command exits with 1 like an error, yet writes nothing to the error stream, as
    // checked below.
    EXPECT_EQ(r.code, c.done ? 0 : 1) << r.err;
    EXPECT_NE(r.out.find(c.question), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.done ? kOk : "The operation was cancelled.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");

    // What the command was to change is changed exactly when it was confirmed.
    auto hive = OpenHive();
    KeyId key = 0;
    Value value;
    // Looked up without an assertion, because for a confirmed key deletion the key has to be gone.
    const bool keyThere = hive->OpenKey(kMachineKey, "Q", &key) == Status::Ok;
    const std::string command = c.args[0];
    const bool exporting = command == "export";
    if (command == "add") {
      // Must be an ASSERT, as the data of `value` is read next. The /ve row looks at the default
      // value, whose name is empty.
      ASSERT_EQ(hive->QueryValue(key, c.args[2] == "/ve" ? "" : "v", &value), Status::Ok);
      EXPECT_EQ(registry::SzText(value.data), c.done ? "new" : "old");
    } else if (!exporting && c.args.size() == 2) {
      // Among the delete rows, only those for a whole key have just two arguments.
      EXPECT_EQ(keyThere, !c.done);
    } else if (!exporting && c.args[2] == "/va") {
      // Asking for the first value is enough: NoMoreItems at index 0 means that none is left.
      EXPECT_EQ(hive->EnumValue(key, 0, &value), c.done ? Status::NoMoreItems : Status::Ok);
      KeyId sub = 0;
      EXPECT_EQ(hive->OpenKey(key, "Sub", &sub), Status::Ok);  // sub-keys stay
    } else if (!exporting) {
      // The command names it "V" while "v" is stored, so this also shows that value names are
      // matched without regard to case.
      EXPECT_EQ(hive->QueryValue(key, "v", &value), c.done ? Status::NotFound : Status::Ok);
      // Its neighbour must stay in both cases, confirmed or not.
      EXPECT_EQ(hive->QueryValue(key, "other", &value), Status::Ok);
    } else {
      // Both sides are booleans: still three bytes long exactly when the export was refused.
      EXPECT_EQ(registry::testing::ReadBytes(file).size() == 3, !c.done);
    }
  }
}

// The order of the commands matters, as they work on the same key. The value is overwritten, then
// deleted, so /va runs on a key without values and must succeed all the same. The first export
// creates the file and the second replaces it; the key itself goes last.
TEST_F(CommandsTest, ForceAsksNothing) {
  Add({"HKLM\\F", "/v", "v", "/d", "old"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "HKLM\\F", "/v", "v", "/d", "new", "/f"},
        {"delete", "HKLM\\F", "/v", "v", "/f"},
        {"delete", "HKLM\\F", "/va", "/f"},
        {"export", "HKLM\\F", (root_.path() / "f.reg").string(), "/y"},
        {"export", "HKLM\\F", (root_.path() / "f.reg").string(), "/y"},
        {"delete", "HKLM\\F", "/f"}}) {
    const Result r = Vspreg(args);
    EXPECT_EQ(r.code, 0) << args[0] << r.err;
    // The output has to be the success line alone, which leaves no room for a question before it.
    EXPECT_EQ(r.out, kOk) << args[0];
  }
}

// Each row is refused for another reason or at another stage: syntax, key name, type, data,
// option, hive or output file. The messages are compared in full, because they are what the user
// has to go by.
TEST_F(CommandsTest, ErrorsAreReportedAndChangeNothing) {
  Add({"HKLM\\E", "/v", "v", "/d", "kept"});
  // Taken after the setup, so the comparison at the end covers just the refused commands.
  const auto hiveBefore = registry::testing::ReadBytes(HiveFile());
  const auto exportFile = root_.path() / "never.reg";
  // One character longer than the 255 that Windows allows for a key name; the rows below expect it
  // to be refused as a value name as well.
  const std::string longName(256, 'n');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"query"}, "ERROR: Invalid syntax. KEY is missing.\nType \"vspreg --help\" for usage.\n"},
      {{"query", "HKLM\\Missing"}, kNotFound},
      {{"query", "HKLM\\E", "/v", "missing"}, kNotFound},
      {{"query", "HKLM\\E", "/ve"}, kNotFound},
      {{"query", "HKLM\\E", "/v", "missing", "/s"}, kNotFound},
      {{"query", "HKCU\\Software"},
       "ERROR: Only HKEY_LOCAL_MACHINE (HKLM) is kept in this registry, not HKCU.\n"},
      {{"add", "HKLM\\E", "/v", "x", "/t", "REG_FOO"},
       "ERROR: Unknown value type \"REG_FOO\"; use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, "
       "REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE.\n"},
      {{"add", "HKLM\\E", "/v", "x", "/t", "REG_DWORD", "/d", "ten"},
       "ERROR: Invalid data \"ten\" for REG_DWORD: give a number from 0 to 4294967295, "
       "decimal or 0x hex.\n"},
      {{"add", "HKLM\\E", "/v", "x", "/s", "#", "/d", "a#b"},
       "ERROR: Option /s is for REG_MULTI_SZ data only.\n"},
      {{"add", "HKLM\\E\\\\Bad"}, "ERROR: Invalid key or value name.\n"},
      {{"add", "HKLM\\E\\Deep\\", "/v", longName}, "ERROR: Invalid key or value name.\n"},
      {{"add", "HKLM\\E", "/v", longName, "/f"}, "ERROR: Invalid key or value name.\n"},
      {{"delete", "HKLM", "/f"}, "ERROR: The machine key itself cannot be deleted.\n"},
      {{"delete", "HKLM\\Missing", "/f"}, kNotFound},
      {{"delete", "HKLM\\E", "/v", "missing", "/f"}, kNotFound},
      {{"export", "HKLM\\Missing", exportFile.string()}, kNotFound},
      {{"export", "HKLM\\E", root_.path().string(), "/y"},
       "ERROR: Cannot write " + root_.path().string() + ": it is a directory.\n"},
  };
  for (const auto& c : cases) {
    const Result r = Vspreg(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    // Errors belong on the error stream only, so that redirected output stays empty.
    EXPECT_EQ(r.out, "");
  }
  // Exporting a missing key must fail before any file is created.
  EXPECT_FALSE(std::filesystem::exists(exportFile));
  // Byte for byte the same after all rows. This covers the row that names a new key Deep together
  // with a value name that is too long: the key must not be left behind.
  EXPECT_EQ(registry::testing::ReadBytes(HiveFile()), hiveBefore);
}

// The volatile key is made directly through the hive, as the test needs control over that flag
// when it sets up the tree.
TEST_F(CommandsTest, AddBelowAVolatileKeyIsRefused) {
  {
    // The block ends the life of `hive` before vspreg opens the same file.
    auto hive = OpenHive();
    KeyId key = 0;
    ASSERT_EQ(hive->CreateKey(kMachineKey, "Hardware", false, &key), Status::Ok);
    // `key` is the parent here and receives the id of the new key, the volatile one.
    ASSERT_EQ(hive->CreateKey(key, "DeviceMap", true, &key), Status::Ok);
  }
  const Result r = Vspreg({"add", "HKLM\\Hardware\\DeviceMap\\Serial", "/v", "x", "/d", "y"});
  EXPECT_EQ(r.code, 1);
  // Only the one word is checked, so the rest of the message may be reworded.
  EXPECT_NE(r.err.find("volatile"), std::string::npos) << r.err;
}

// A damaged hive: every command says so, exits 1, and leaves the file byte for byte.
TEST_F(CommandsTest, DamagedHiveIsReportedAndLeftUntouched) {
  // A fixed seed gives the same garbage in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<char> garbage(16384);
  for (char& b : garbage) b = static_cast<char>(random());
  registry::testing::WriteBytes(HiveFile(), garbage);
  const auto exportFile = root_.path() / "x.reg";
  // Reading and changing commands are both here. The deletes and the export carry /f or /y, so
  // that no question can come between the command and the error.
  const std::vector<std::string> commands[] = {
      {"query", "HKLM\\Software"},
      {"query", "HKLM", "/s"},
      {"add", "HKLM\\Software\\X"},
      {"add", "HKLM\\Software\\X", "/v", "a", "/d", "b", "/f"},
      {"delete", "HKLM\\Software", "/f"},
      {"delete", "HKLM\\Software", "/va", "/f"},
      {"export", "HKLM\\Software", exportFile.string(), "/y"},
  };
  for (const auto& args : commands) {
    const Result r = Vspreg(args);
    EXPECT_EQ(r.code, 1) << args[0];
    // rfind with position 0 tests for a prefix: the message has to begin with the path of the
    // damaged file.
    EXPECT_EQ(r.err.rfind("ERROR: " + HiveFile().string(), 0), 0u) << r.err;
    EXPECT_NE(r.err.find("not a registry hive"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Compared after each command, so a failure points to the command that wrote to the file.
    EXPECT_EQ(registry::testing::ReadBytes(HiveFile()), garbage);
  }
  EXPECT_FALSE(std::filesystem::exists(exportFile));
}

// Two roots are in play: the environment names the first one throughout, and the option names the
// other. A key that turns up in the wrong root shows which source won.
TEST_F(CommandsTest, RootComesFromOptionThenEnvironment) {
  registry::testing::TempRoot other;
  const std::string dir = root_.path().string();
  const std::string otherDir = other.path().string();
  // `env` is the root from the environment; the one from the command line, if there is one, is
  // part of `args`.
  auto run = [&](const std::vector<std::string>& args, const char* env) {
    const Result r = VspregWithoutRoot(args, env);
    EXPECT_EQ(r.code, 0) << r.err;
  };
  run({"add", "HKLM\\ByEnv"}, dir.c_str());
  // Both sources are given, and the option must win.
  run({"--root", otherDir, "add", "HKLM\\ByOption"}, dir.c_str());
  // The same with the "=" form placed after the command.
  run({"add", "HKLM\\ByOptionLast", "--root=" + otherDir}, dir.c_str());

  auto hive = OpenHive();
  KeyId key = 0;
  EXPECT_EQ(hive->OpenKey(kMachineKey, "ByEnv", &key), Status::Ok);
  // Not merely stored in the other root, but absent from the one the environment names.
  EXPECT_EQ(hive->OpenKey(kMachineKey, "ByOption", &key), Status::NotFound);
  // Read back through the environment alone, which proves that the option wrote to a normal hive
  // in that directory.
  EXPECT_EQ(VspregWithoutRoot({"query", "HKLM\\ByOption"}, otherDir.c_str()).code, 0);
  EXPECT_EQ(VspregWithoutRoot({"query", "HKLM\\ByOptionLast"}, otherDir.c_str()).code, 0);
}

// A root without a hive must look like an empty registry to these commands: they report that
// nothing was found and exit with 1. Delete belongs to them because it has nothing to remove.
TEST_F(CommandsTest, ReadingCommandsDoNotCreateAHive) {
  // Only a path; the directory is never made by the test.
  const auto empty = root_.path() / "empty";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "HKLM"},
        {"delete", "HKLM\\X", "/f"},
        {"export", "HKLM", (root_.path() / "x.reg").string()}}) {
    const Result r = VspregWithoutRoot(args, empty.c_str());
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, kNotFound);
  }
  // Not even the root directory may appear as a side effect.
  EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
}  // namespace vsp::vspreg
