/*
 * Tests the settings file in both directions, together with the parsers for its keys and
 * addresses. Import tests write a file under the temporary root, read it into a list and check
 * three things: the outcome, the ports added and the messages shown. Two kinds of trouble are kept
 * apart: a file that can't be read or has a bad record adds nothing, while a port that conflicts
 * with another is added and reported. Message order matters, since several tests compare the
 * recorded list as a whole.
 */
#include "manager/model/ImportExport.h"

#include <gtest/gtest.h>

#include <chrono>

#include "manager/model/CfgFile.h"
#include "manager/model/IpText.h"
#include "manager/model/MappingFile.h"
#include "manager/model/StringTable.h"
#include "manager/model/tests/ManagerFixture.h"

namespace vsp::manager {
namespace {

using testing::Ip;
using testing::Port;

// Keeps messages in the order shown, so a test can check kind, text and sequence. Tests that
// import or export again with the same sink clear it first where earlier messages would count.
class RecordingMessages : public MessageSink {
 public:
  void Show(MessageKind kind, const std::string& text) override { shown.push_back({kind, text}); }
  std::vector<std::pair<MessageKind, std::string>> shown;
};

class ImportExportTest : public testing::TempRootTest {
 protected:
  // Writes the text byte for byte; binary mode keeps line ends and zero bytes unchanged. The
  // temporary stream closes at the end of its statement, so the file is complete when the path is
  // returned.
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    const auto file = root_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // Each call gives a new, empty list over the same hive, so in-use marks written to the registry
  // are shared while ports are not.
  TDsList List() { return TDsList(WindowsGeneration::NT6, hive_.get()); }
};

TEST_F(ImportExportTest, ExportedPortsImportWithTheirValuesAndDefaultSerialParameters) {
  TDsList source = List();
  _COMINFO a = Port("192.168.1.5", 982, 966, 5);
  a.txMode = 1;
  a.fifo = 1;
  a.fastFlush = 0;
  a.netTimeout = 12000;
  a.returnError = 1;
  a.sessionRecovery = 0;
  // Baud rate and the secure option differ from the defaults here, so the checks after the import
  // can tell that the file doesn't carry them.
  a.baudIndex = 16;
  a.enableSecure = 1;
  source.ports = {a, Port("10.0.0.7", 4001, 4002, 6)};
  RecordingMessages messages;
  const auto file = root_ / "map.ini";
  ASSERT_TRUE(ExportPorts(source, file, messages));
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].second, LoadStr(kStrExportOk));
  const std::string text = testing::ReadText(file);
  // rfind with position 0 matches at the start only, so this checks that the text begins with the
  // section. Total_Ports comes from the list size.
  EXPECT_EQ(text.rfind("[Parameters]\r\nTotal_Ports=2\r\nSessionRecovery=1\r\n", 0), 0u) << text;
  // COMNO is one-based: the port with comIndex 4 is written as 5. The per-port Reconnection=0
  // comes from sessionRecovery and stands beside a general SessionRecovery=1.
  EXPECT_NE(text.find("[Port1]\r\nIP=192.168.1.5\r\nDataPort=982\r\nCommandPort=966\r\nCOMNO=5\r\n"
                      "TransmissionMode=1\r\nFIFO=1\r\nFastFlush=0\r\nNetworkTimeout=12000\r\n"
                      "ReturnError=1\r\nReconnection=0\r\n"),
            std::string::npos)
      << text;

  TDsList target = List();
  messages.shown.clear();
  const ImportOutcome outcome = ImportPorts(target, file, messages);
  EXPECT_TRUE(outcome.clean());
  ASSERT_EQ(target.ports.size(), 2u);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0], std::make_pair(MessageKind::Information, LoadStr(kStrImportOk)));
  const _COMINFO& b = target.ports[0];
  EXPECT_TRUE(SameMapping(a, b));
  EXPECT_EQ(b.txMode, 1);
  EXPECT_EQ(b.fifo, 1);
  EXPECT_EQ(b.fastFlush, 0);
  EXPECT_EQ(b.netTimeout, 12000u);
  EXPECT_EQ(b.returnError, 1);
  EXPECT_EQ(b.sessionRecovery, 0);
  // An imported port counts as new, not as loaded from the store, so a later apply has to create
  // it.
  EXPECT_EQ(b.added, 1);
  EXPECT_EQ(b.current, 0);
  // Not part of the file: the defaults of a new port.
  EXPECT_EQ(b.baudIndex, kBaudIndex9600);
  EXPECT_EQ(b.parityIndex, 0u);
  EXPECT_EQ(b.dataBitsIndex, 3u);
  EXPECT_EQ(b.stopBitsIndex, 0u);
  EXPECT_EQ(b.flowIndex, 0u);
  EXPECT_EQ(b.enableSecure, 0);
  EXPECT_EQ(b.keepSecureConn, 0);
  EXPECT_TRUE(SameMapping(target.ports[1], source.ports[1]));
}

TEST_F(ImportExportTest, ImportingTwiceReportsEveryConflictAndAddsAllPorts) {
  const auto file = Write("map.ini",
                          "[Parameters]\nTotal_Ports=2\n"
                          "[Port1]\nIP=10.0.0.1\nDataPort=4001\nCommandPort=4002\nCOMNO=5\n"
                          "[Port2]\nIP=10.0.0.2\nDataPort=4001\nCommandPort=4002\nCOMNO=12\n");
  TDsList list = List();
  RecordingMessages messages;
  ASSERT_TRUE(ImportPorts(list, file, messages).clean());
  // Drops the success message of the first import, so the comparison below sees the second one
  // alone.
  messages.shown.clear();
  const ImportOutcome second = ImportPorts(list, file, messages);
  EXPECT_FALSE(second.clean());
  // Conflicts don't hold a port back: the two duplicates join the first two.
  EXPECT_EQ(list.ports.size(), 4u);
  EXPECT_EQ(second.conflictComNumbers, (std::vector<int>{5, 12}));
  // One error per conflicting COM number comes first, then a single warning for the addresses and
  // one listing the COM numbers. The mask is the bit inside the table byte: index 4 is bit 4 of
  // byte 0, 0x10; index 11 is bit 3 of byte 1, 0x8.
  const std::vector<std::pair<MessageKind, std::string>> expected = {
      {MessageKind::Error, "com = 4, dup_commask=0x10"},
      {MessageKind::Error, "com = 11, dup_commask=0x8"},
      {MessageKind::Warning, LoadStr(kStrAddressTakenAbort)},
      {MessageKind::Warning, LoadStr(kStrComConflicts) + "\nCOM5\nCOM12\n"},
  };
  EXPECT_EQ(messages.shown, expected);
}

TEST_F(ImportExportTest, ConflictMaskCollectsTheNumbersOfOneByte) {
  // COM1 and COM3 share the first byte of the mask, and the file names them in reverse order.
  SetComInUse(1);
  SetComInUse(3);
  const auto file = Write("map.ini",
                          "[Parameters]\nTotal_Ports=2\n"
                          "[Port1]\nIP=10.0.0.1\nDataPort=1\nCommandPort=2\nCOMNO=3\n"
                          "[Port2]\nIP=10.0.0.2\nDataPort=1\nCommandPort=2\nCOMNO=1\n");
  TDsList list = List();
  RecordingMessages messages;
  ImportPorts(list, file, messages);
  ASSERT_GE(messages.shown.size(), 2u);
  EXPECT_EQ(messages.shown[0].second, "com = 2, dup_commask=0x4");
  // The mask builds up within a byte: index 2 gave 0x4, index 0 adds 0x1, which makes 0x5.
  EXPECT_EQ(messages.shown[1].second, "com = 0, dup_commask=0x5");
}

// The window reads a file as the command line does: one bad record and nothing is added; the
// box says "File format error." and names each problem. An address that does not parse is
// never stored as 255.255.255.255.
TEST_F(ImportExportTest, AFileWithABadRecordAddsNothingAndNamesTheProblem) {
  // A valid first record, so an empty list afterwards proves that one bad record also keeps out
  // the good one before it.
  const std::string good = "[Port1]\nIP=10.0.0.1\nDataPort=1\nCommandPort=2\nCOMNO=3\n";
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"[Port2]\nIP=server.example\nDataPort=1\nCommandPort=2\n", "[Port2] IP=server.example: "},
      {"[Port2]\nIP=0.0.0.0\nDataPort=1\nCommandPort=2\n", "[Port2] IP=0.0.0.0: "},
      {"[Port2]\nDataPort=1\nCommandPort=2\n", "[Port2] IP: missing"},
      {"[Port2]\nIP=10.0.0.2\nDataPort=0\nCommandPort=2\n", "[Port2] DataPort=0: outside 1..65535"},
      {"[Port2]\nIP=10.0.0.2\nDataPort=1\nCommandPort=2\nCOMNO=999\n",
       "[Port2] COMNO=999: outside 1..256"},
      {"[Port2]\nIP=10.0.0.2\nDataPort=1\nCommandPort=2\nSpeed=9600\n", "[Port2] Speed=9600: "},
      {"", "[Port2]: missing (Total_Ports=2)"},
  };
  for (const auto& c : cases) {
    TDsList list = List();
    RecordingMessages messages;
    // The count stays at 2 in all cases, which is why the last one, with no second section, is
    // reported as missing.
    const auto file = Write("map.ini", "[Parameters]\nTotal_Ports=2\n" + good + c.text);
    EXPECT_FALSE(ImportPorts(list, file, messages).fileRead) << c.text;
    EXPECT_TRUE(list.ports.empty()) << c.text;
    ASSERT_EQ(messages.shown.size(), 1u) << c.text;
    EXPECT_EQ(messages.shown[0].first, MessageKind::Error);
    const std::string expected =
        LoadStr(kStrFileFormatError) + "\n" + file.string() + ": " + c.problem;
    // Compared as a prefix: the file, section, key and value are fixed, while the explanation that
    // may follow is left open.
    EXPECT_EQ(messages.shown[0].second.rfind(expected, 0), 0u) << messages.shown[0].second;
  }
  // Without "COMNO" a port takes the first free number, as an added port does.
  SetComInUse(1);
  TDsList list = List();
  RecordingMessages messages;
  ImportPorts(list,
              Write("map.ini",
                    "[Parameters]\nTotal_Ports=1\n[Port1]\nIP= 10.0.0.9 \n"
                    "DataPort= 11 \nCommandPort=12\n"),
              messages);
  ASSERT_EQ(list.ports.size(), 1u);
  EXPECT_EQ(list.ports[0].ip, Ip("10.0.0.9"));
  EXPECT_EQ(list.ports[0].comIndex + 1, 2);
  // The blanks around 11 are trimmed, and PortFromField turns the stored field back into a plain
  // number.
  EXPECT_EQ(PortFromField(list.ports[0].dataPort), 11);
}

TEST_F(ImportExportTest, AHugePortCountIsRefusedAtOnce) {
  // The count is the largest 32-bit signed integer, with a single section to back it.
  const auto file = Write("map.ini",
                          "[Parameters]\nTotal_Ports=2147483647\n"
                          "[Port3]\nIP=10.0.0.1\nDataPort=1\nCommandPort=2\nCOMNO=3\n");
  TDsList list = List();
  RecordingMessages messages;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ImportPorts(list, file, messages).fileRead);
  EXPECT_TRUE(list.ports.empty());
  // A steady clock isn't moved by changes to the system time, so the limit measures real elapsed
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ImportExportTest, FilesThatAreNotSettingsFilesAddNothing) {
  // The binary sample is built with an explicit length, because construction from a plain C string
  // would stop at its first zero byte and leave it empty.
  const struct {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"noparams.ini", "[Port1]\nIP=10.0.0.1\nDataPort=1\nCommandPort=2\nCOMNO=3\n",
       LoadStr(kStrFileFormatError)},
      {"empty.ini", "", LoadStr(kStrFileFormatError)},
      {"binary.ini", std::string("\0\x01\xff[Para\0meters]\n", 16), LoadStr(kStrFileFormatError)},
  };
  for (const auto& c : cases) {
    TDsList list = List();
    RecordingMessages messages;
    EXPECT_FALSE(ImportPorts(list, Write(c.name, c.text), messages).fileRead) << c.name;
    EXPECT_TRUE(list.ports.empty()) << c.name;
    ASSERT_EQ(messages.shown.size(), 1u) << c.name;
    EXPECT_EQ(messages.shown[0], std::make_pair(MessageKind::Error, c.message)) << c.name;
  }
  // A folder and a missing file both fail to read. One message is expected for each, but its
  // wording isn't checked here.
  for (const std::filesystem::path& unreadable : {root_, root_ / "missing.ini"}) {
    TDsList list = List();
    RecordingMessages messages;
    EXPECT_FALSE(ImportPorts(list, unreadable, messages).fileRead);
    EXPECT_EQ(messages.shown.size(), 1u);
  }
}

TEST_F(ImportExportTest, ExportOfAnEmptyListWritesNothingAndFailuresKeepTheOldFile) {
  TDsList list = List();
  RecordingMessages messages;
  // Nothing to export counts as success: no file is made and no message shown.
  EXPECT_TRUE(ExportPorts(list, root_ / "none.ini", messages));
  EXPECT_FALSE(std::filesystem::exists(root_ / "none.ini"));
  EXPECT_TRUE(messages.shown.empty());

  list.ports = {Port("10.0.0.1", 1, 2, 3)};
  // The parent folder doesn't exist and export doesn't create it, so the call fails with one
  // error.
  EXPECT_FALSE(ExportPorts(list, root_ / "no-folder" / "x.ini", messages));
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first, MessageKind::Error);

  // An earlier file with a different count and a foreign section, to show that neither survives
  // the export.
  const auto old = Write("old.ini", "[Parameters]\nTotal_Ports=7\n[Other]\nkept=no\n");
  ASSERT_TRUE(ExportPorts(list, old, messages));
  const std::string text = testing::ReadText(old);
  EXPECT_EQ(text.find("kept"), std::string::npos);  // replaced, not merged
  EXPECT_NE(text.find("Total_Ports=1"), std::string::npos);
}

// Covers both sides of several limits, such as 65535 and 65536 for a port or 256 and 257 for a COM
// number. Key names match in any case and blanks around a value are ignored, but signs, hex
// notation and trailing or leading letters are refused. Addresses ending in .0 or .255 are refused
// too.
TEST(MappingFileTest, KeyValuesAreCheckedAgainstTheirRanges) {
  const struct {
    const char* key;
    const char* text;
    bool accepted;
  } cases[] = {
      {"IP", "192.168.1.5", true},
      {"ip", " 10.0.0.1 ", true},
      {"IP", "10.0.0.255", false},
      {"IP", "10.0.0.0", false},
      {"IP", "localhost", false},
      {"IP", "999.1.2.3", false},
      {"IP", "", false},
      {"DataPort", "1", true},
      {"DataPort", "65535", true},
      {"DataPort", "65536", false},
      {"DataPort", "0", false},
      {"CommandPort", "+5", false},
      {"COMNO", "256", true},
      {"COMNO", "257", false},
      {"COMNO", "-3", false},
      {"COMNO", "COM8", false},
      {"COMNO", "0", false},
      {"FIFO", "1", true},
      {"FIFO", "2", false},
      {"NetworkTimeout", "499", false},
      {"NetworkTimeout", "20000", true},
      {"Reconnection", "0x1", false},
      {"Baud", "9600", false},
  };
  for (const auto& c : cases) {
    _COMINFO record;
    // An empty result means the value was accepted; a filled one carries the refusal. The last
    // argument is the highest COM number allowed.
    const auto refused = SetPortKey(&record, c.key, c.text, 256);
    EXPECT_EQ(!refused.has_value(), c.accepted) << c.key << "=" << c.text;
  }
  _COMINFO record;
  EXPECT_FALSE(SetPortKey(&record, "comno", "7", 256).has_value());
  // COM7 is stored as the zero-based index 6.
  EXPECT_EQ(record.comIndex, 6);
  EXPECT_TRUE(SetPortKey(&record, "COMNO", "129", 128).has_value());  // Win9x: COM1..COM128
}

TEST(IpTextTest, FormatsAndParses) {
  EXPECT_EQ(FormatIp(Ip("192.168.1.5"), true), "192.168.1.5");
  // The flag decides how the all-ones address is shown: empty when true, in dotted form when
  // false. Zero gives an empty text with false.
  EXPECT_EQ(FormatIp(0, false), "");
  EXPECT_EQ(FormatIp(kIpNone, true), "");
  EXPECT_EQ(FormatIp(kIpNone, false), "255.255.255.255");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1..2.3", "256.1.1.1", "1.2.3.4x", "a.b.c.d",
                          "0001.2.3.4", "-1.2.3.4", "1.2.3.4 5"}) {
    EXPECT_FALSE(ParseDottedIp(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDottedIp(" 10.0.0.1\t"), Ip("10.0.0.1"));
  // Leading zeros are read as decimal, so 010 is 10 and not octal 8. A part of four digits, such
  // as 0001, is refused above.
  EXPECT_EQ(ParseDottedIp("010.000.0.1"), Ip("10.0.0.1"));
}

}  // namespace
}  // namespace vsp::manager
