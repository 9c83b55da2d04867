// The windows' rules without widgets: the search dialog's collector and countdown, list
// sorting, the settings dialog's application to several ports, manual server entry, the secure
// port, and number fields.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "manager/model/StringTable.h"
#include "manager/ui/AddServerRules.h"
#include "manager/ui/ComSetRules.h"
#include "manager/ui/ListSort.h"
#include "manager/ui/SearchCollector.h"
#include "manager/ui/UiText.h"

namespace vsp::manager::ui {
namespace {

// The result is in network byte order, as inet_pton writes it, and so compares directly with
// serverAddress.
uint32_t Ip(const char* dotted) {
  in_addr address{};
  ::inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

// Only the last MAC byte varies between records, so the tests use mac[5] to tell which record they
// got back.
FoundServer Server(const std::string& model, const char* ip, uint8_t macLast,
                   uint16_t code = 0x0102) {
  FoundServer s;
  s.modelCode = code;
  s.modelName = model;
  s.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, macLast};
  s.serverAddress = Ip(ip);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Search collector and countdown

TEST(FoundServerArrayTest, KeepsListedModelsUpToThirty) {
  FoundServerArray found;
  found.Add(Server("Camera 7", "10.0.0.1", 1));            // not an Ombrix
  found.Add(Server("Ombrix A20", "10.0.0.2", 2, 0x8801));  // a model that is not listed
  // The loop offers 40 listed servers, more than the array takes, so it covers both the filling
  // and the records turned away at the limit.
  for (uint8_t i = 0; i < 40; ++i) found.Add(Server("Ombrix B30", "10.0.1.1", i));
  // This is an ASSERT because At(0) and back() below need a filled array.
  ASSERT_EQ(found.Count(), kMaxFoundServers);
  // A first record with 0 as its last MAC byte shows that the two servers added earlier, with 1
  // and 2, were both refused.
  EXPECT_EQ(found.At(0).mac[5], 0);
  // The last record kept is the last one that fitted: later servers are dropped and do not push
  // out earlier ones.
  EXPECT_EQ(found.Copy().back().mac[5], kMaxFoundServers - 1);
}

// The reader touches only indexes below Count(), so an added record must be complete before the
// count includes it. Repeating the race over 20 rounds gives different interleavings a chance.
TEST(FoundServerArrayTest, AReaderSeesOnlyCompleteRecords) {
  // The search's thread adds while the dialog's timer reads what the count publishes.
  for (int round = 0; round < 20; ++round) {
    FoundServerArray found;
    std::thread writer([&found] {
      for (uint8_t i = 0; i < kMaxFoundServers; ++i) {
        // The name is 48 characters long and its letter changes with i, so a record read
        // half-written would show up as a wrong text. The letters repeat after 26 records; mac[5]
        // still tells those apart.
        found.Add(Server("Ombrix V" + std::string(40, char('a' + i % 26)), "10.0.0.1", i));
      }
    });
    size_t seen = 0;
    // The loop spins until every record has been seen, so it relies on the array accepting all
    // kMaxFoundServers additions.
    while (seen < kMaxFoundServers) {
      const size_t count = found.Count();
      // Several records may have arrived since the last look; each index is checked once, in the
      // order of adding.
      for (; seen < count; ++seen) {
        const FoundServer& s = found.At(seen);
        ASSERT_EQ(s.mac[5], seen);
        ASSERT_EQ(s.modelName, "Ombrix V" + std::string(40, char('a' + seen % 26)));
      }
    }
    writer.join();
  }
}

// Each new server restarts the five seconds. The one at 4200 ms puts the end at 9200 ms; the
// second arrives exactly then and moves it to 14200 ms, so a tick must look at the count before it
// declares the end.
TEST(SearchCountdownTest, EndsFiveWholeSecondsAfterTheLastNewServer) {
  struct Step {
    int64_t ms;
    size_t count;
    // Five minus the whole seconds since the last restart: 999 ms still shows 5, and 1000 ms shows
    // 4.
    int remaining;
    // The count of the tick before, so the records from firstNew up to count are the ones not yet
    // shown. At 9200 ms that is index 1 alone; when nothing is new it equals count.
    size_t firstNew;
  };
  // Nothing for four seconds, a server at 4.2 s, a second one on the very tick the countdown
  // would have run out, then quiet.
  const Step steps[] = {{0, 0, 5, 0},    {999, 0, 5, 0},   {1000, 0, 4, 0},
                        {4100, 0, 1, 0}, {4200, 1, 5, 0},  {9100, 1, 1, 1},
                        {9200, 2, 5, 1}, {14100, 2, 1, 2}, {14200, 2, 0, 2}};
  SearchCountdown countdown(0);
  // One countdown runs through all steps, so their order matters and each row depends on those
  // before it.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ms);
    const SearchCountdown::Tick tick = countdown.Update(s.ms, s.count);
    EXPECT_EQ(tick.remaining, s.remaining);
    EXPECT_EQ(tick.firstNew, s.firstNew);
  }
}

TEST(SearchCountdownTest, NoServerEndsAfterFiveSeconds) {
  // The argument is the starting time: at 5900 only 4900 ms have passed, and at 6000 exactly 5000
  // ms have.
  SearchCountdown countdown(1000);
  EXPECT_GT(countdown.Update(5900, 0).remaining, 0);
  EXPECT_EQ(countdown.Update(6000, 0).remaining, 0);
}

TEST(FoundServerTest, TextsAndPortCounts) {
  // One control byte and one byte outside ASCII follow the model name; each is shown as a single
  // question mark.
  FoundServer s = Server("Ombrix B30\x01\xff", "10.0.0.1", 0xEF);
  EXPECT_EQ(ModelText(s), "Ombrix B30??");
  EXPECT_EQ(MacText(s.mac), "00:1A:2B:3C:4D:EF");
  EXPECT_EQ(ServerPortCount(s), 2);
  // Text after the model does not change the port count, as with "-X" here and the two stray bytes
  // above. "Ombrix A2" is only the beginning of "Ombrix A20" and must not be taken for it.
  EXPECT_EQ(ServerPortCount(Server("Ombrix A20-X", "10.0.0.1", 1)), 2);
  EXPECT_EQ(ServerPortCount(Server("Ombrix A2", "10.0.0.1", 1)), 1);
}

// ---------------------------------------------------------------------------------------------
// Sorting

TEST(ListSortStateTest, HeaderClicks) {
  struct Click {
    int column;
    int sortColumn;
    int sortOrder;
  };
  // Starts on COM Port ascending; a second click reverses; another column starts ascending;
  // "No" changes nothing.
  const Click clicks[] = {{1, 1, kSortDescending}, {1, 1, kSortAscending},  {4, 4, kSortAscending},
                          {0, 4, kSortAscending},  {4, 4, kSortDescending}, {2, 2, kSortAscending}};
  // The clicks build on one another, so every row states the sorting left by all clicks up to it.
  ListSortState state;
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.column);
    // The return value says whether the sorting changed; column 0 leaves both column and order
    // alone.
    EXPECT_EQ(state.HeaderClicked(c.column), c.column != 0);
    EXPECT_EQ(state.sortColumn(), c.sortColumn);
    EXPECT_EQ(state.sortOrder(), c.sortOrder);
    EXPECT_EQ(state.MarkOf(c.sortColumn), c.sortOrder);
    // Picks a column that is not the sorted one: 3 when column 1 is sorted, otherwise 1. Only the
    // sorted column may carry a mark.
    EXPECT_EQ(state.MarkOf(c.sortColumn == 1 ? 3 : 1), kSortNone);
  }
  // The table ended with column 2 ascending, so this click reverses it to descending, a state that
  // differs from the default and shows whether FitColumns keeps it.
  state.HeaderClicked(2);
  state.FitColumns(3);  // a three-column view keeps its own columns
  EXPECT_EQ(state.sortColumn(), 2);
  EXPECT_EQ(state.sortOrder(), kSortDescending);
  // Column 4 does not exist among three columns, so fitting falls back to COM Port ascending, the
  // same state as at the start.
  state.HeaderClicked(4);
  state.FitColumns(3);
  EXPECT_EQ(state.sortColumn(), 1);
  EXPECT_EQ(state.sortOrder(), kSortAscending);
}

TEST(SortedOrderTest, ColumnsSortByRowComNumberOrText) {
  // Each key holds the row, the zero-based COM index and the text. Ascending by COM index, 0, 8, 9
  // and 10 belong to rows 3, 1, 0 and 2.
  const std::vector<RowSortKey> keys = {
      {0, 9, "b"}, {1, 8, "a"}, {2, 10, "b"}, {3, 0, "c"}};  // COM10, COM9, COM11, COM1
  // A plain byte comparison keeps the expected orders independent of the locale.
  const TextCompare compare = [](const std::string& a, const std::string& b) {
    return a.compare(b);
  };
  struct Case {
    int column;
    bool ascending;
    std::vector<size_t> order;
  };
  // Descending is not ascending read backwards. Column 2 gives 1, 0, 2, 3 upwards and 3, 0, 2, 1
  // downwards: rows 0 and 2, both "b", stay in row order either way.
  const Case cases[] = {
      {kColumnComPort, true, {3, 1, 0, 2}},  // by number: COM9 before COM10
      {kColumnComPort, false, {2, 0, 1, 3}},
      {kColumnNo, false, {3, 2, 1, 0}},
      {2, true, {1, 0, 2, 3}},  // equal texts keep their order
      {2, false, {3, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + (c.ascending ? " up" : " down"));
    EXPECT_EQ(SortedOrder(keys, c.column, c.ascending, compare), c.order);
  }
}

// ---------------------------------------------------------------------------------------------
// COM port settings applied to several ports

class ComSetTest : public ::testing::Test {
 protected:
  // Three servers with one port each; the tests rely on the ports holding COM indexes 0, 1 and 2.
  ComSetTest() : list_(WindowsGeneration::NT6, nullptr) {
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      list_.AddServerPort(Ip(ip), 950, 966);
    }
    // The records are copied out first, so that the list is not loaded from its own elements.
    _COMINFO loaded[3] = {list_.ports[0], list_.ports[1], list_.ports[2]};
    list_.LoadFromStore(loaded);  // all three current
  }
  TDsList list_;
};

TEST_F(ComSetTest, WithoutApplyToAllOnlyTheFirstPortTakesTheGroups) {
  // With a count of 3 all four boxes start on. The test then turns three off and leaves the
  // security box on, which covers both ways of applying in one run.
  ComSetChoice c = ChoiceFromPort(list_.ports[0], 3, list_.MaxComCount());
  EXPECT_TRUE(c.comAuto && c.advAuto && c.serAuto && c.secureAuto);
  c.comAuto = c.advAuto = c.serAuto = false;
  c.secureAuto = true;
  c.comIndex = 19;
  c.netTimeout = 9000;
  c.baudIndex = 16;
  c.fastFlush = false;
  c.enableSecure = true;
  ApplyComSet(list_, {2, 0}, c);  // list order: row 2 first
  // "First" means first in the order passed in, so port 2 takes the groups although port 0 has the
  // lower index.
  const _COMINFO& first = list_.ports[2];
  EXPECT_EQ(first.comIndex, 19);
  EXPECT_EQ(first.netTimeout, 9000u);
  EXPECT_EQ(first.baudIndex, 16u);
  const _COMINFO& second = list_.ports[0];
  // The groups whose boxes are off leave this port with the values it had: COM index 0, a timeout
  // of 5000 and the default baud rate.
  EXPECT_EQ(second.comIndex, 0);
  EXPECT_EQ(second.netTimeout, 5000u);
  EXPECT_EQ(second.baudIndex, kBaudIndex9600);
  EXPECT_EQ(second.fastFlush, 0);     // Fast Flush goes to every selected port
  EXPECT_EQ(second.enableSecure, 1);  // so do the security values with their box on
  // Port 0 counts as modified through Fast Flush and the security values alone.
  for (const size_t p : {0u, 2u}) EXPECT_EQ(list_.ports[p].modified, 1);
  // Port 1 was not among the rows passed in and stays current.
  EXPECT_EQ(list_.ports[1].current, 1);
  EXPECT_TRUE(list_.IsComAssigned(19));
  EXPECT_FALSE(list_.IsComAssigned(2));  // the marks follow the ports
}

TEST_F(ComSetTest, APortWhoseValuesStayIsNotMarked) {
  // The choice is read from the port and applied unchanged, so nothing differs and the port must
  // stay current.
  const ComSetChoice same = ChoiceFromPort(list_.ports[1], 1, list_.MaxComCount());
  ApplyComSet(list_, {1}, same);
  EXPECT_EQ(list_.ports[1].current, 1);
  EXPECT_EQ(list_.ports[1].modified, 0);
  // Only the stop bits change when the rule moves them: still a change.
  list_.ports[1].dataBitsIndex = 0;
  // Stop bits index 2 does not go with data bits index 0, and the rule turns it into 1. The port
  // is put into this state directly, past the rule.
  list_.ports[1].stopBitsIndex = 2;
  ComSetChoice c = ChoiceFromPort(list_.ports[1], 1, list_.MaxComCount());
  // Sets the unmatched value again in the choice, so that ApplyComSet has to correct it. Choice
  // and port both say 2 beforehand; only a comparison made after the correction sees the change
  // from 2 to 1.
  c.stopBitsIndex = 2;
  ApplyComSet(list_, {1}, c);
  EXPECT_EQ(list_.ports[1].stopBitsIndex, 1u);
  EXPECT_EQ(list_.ports[1].modified, 1);
}

TEST(ComSetRulesTest, StopBitsFollowTheDataBits) {
  struct Case {
    uint32_t dataBits, stopBits, shown;
  };
  // Index 1 stays only with data bits index 0, and index 2 only with the others. A pair that does
  // not match moves to the other one: 0/2 becomes 1, and 3/1 becomes 2. Index 0 goes with both.
  const Case cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 1}, {1, 1, 2},
                        {3, 1, 2}, {3, 2, 2}, {2, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(MatchStopBits(c.dataBits, c.stopBits), c.shown) << c.dataBits << "/" << c.stopBits;
  }
}

TEST(ComSetRulesTest, EncryptionRaisesTheTimeoutBeforeTheComCheck) {
  ComSetChoice c;
  c.enableSecure = true;
  c.netTimeout = 600;
  c.comAuto = true;
  // Index 255 is COM256, the last of 256. Two ports numbered from there would need index 256 as
  // well.
  c.comIndex = 255;
  // The choice is passed by pointer because the check writes the raised timeout back. It does so
  // even when it then refuses the COM numbers.
  const ComSetCheck check = CheckComSet(&c, 2, 256);
  EXPECT_TRUE(check.raisedToSecureMinimum);
  EXPECT_EQ(c.netTimeout, kSecureMinNetTimeout);
  EXPECT_EQ(check.refusal, kStrComLimitAbort);
  c.comAuto = false;  // one port keeps its own number: nothing runs past COM256
  EXPECT_EQ(CheckComSet(&c, 2, 256).refusal, kStrNone);
}

TEST(ComSetRulesTest, ComItemsNameTheirState) {
  TDsList list(WindowsGeneration::NT6, nullptr);
  // Index 2 is COM3. With both marks set, only "in use" is named; "(current)" comes from the last
  // argument being the same index.
  list.comTable[2] = ComInUse | ComAssigned;
  list.comTable[3] = ComAssigned;
  EXPECT_EQ(ComItemText(list, 2, 2), "COM3 (current) (in use)");
  EXPECT_EQ(ComItemText(list, 3, 2), "COM4 (assigned)");
  EXPECT_EQ(ComItemText(list, 4, 2), "COM5");
}

TEST(ComSetRulesTest, APortBeyondTheFamilysComNumbersShowsTheLast) {
  _COMINFO port = NewPortDefaults();
  // Index 200 is past the end of 128 numbers, so the choice shows index 127, which is COM128.
  port.comIndex = 200;
  EXPECT_EQ(ChoiceFromPort(port, 1, 128).comIndex, 127);
}

// ---------------------------------------------------------------------------------------------
// Manual server entry and the secure port

TEST(ManualEntryTest, RefusalsAndAdditions) {
  struct Case {
    ManualEntry entry;
    // An empty value means no refusal, not that something was added: port counts of 0 and -3 are
    // accepted and add nothing.
    std::optional<std::string> refusal;
    size_t ports;  // in the list afterwards (one there before)
  };
  // The limits apply to the whole run of ports. Two ports from 65535 would end at 65536 and are
  // refused, while two from 65534 end at 65535 and make three with the one already there. Likewise
  // 257 ports exceed the 256 COM numbers. Blanks around address and numbers are ignored.
  const Case cases[] = {
      {{"10.0.0.255", "950", "966", "1"}, LoadStr(kStrInvalidIpAddress), 1},
      {{"10.0.0.0", "950", "966", "1"}, LoadStr(kStrInvalidIpAddress), 1},
      {{"10.0.0", "950", "966", "1"}, LoadStr(kStrInvalidIpAddress), 1},
      {{"10.0.0.9", "95O", "966", "1"}, "'95O' is not a valid integer value", 1},
      {{"10.0.0.9", "950", "", "1"}, "'' is not a valid integer value", 1},
      {{"10.0.0.9", "950", "966", "two"}, "'two' is not a valid integer value", 1},
      {{"10.0.0.9", "0", "966", "1"}, LoadStr(kStrInvalidDataPort), 1},
      {{"10.0.0.9", "65535", "966", "2"}, LoadStr(kStrInvalidDataPort), 1},
      {{"10.0.0.9", "950", "70000", "1"}, LoadStr(kStrInvalidCommandPort), 1},
      {{"10.0.0.9", "1", "2", "257"}, LoadStr(kStrComLimitAbort), 1},
      {{"10.0.0.1", "4001", "966", "1"},
       LoadStr(kStrAddressTakenAbort),
       1},  // the first port is mapped
      {{"10.0.0.9", "950", "966", "0"}, std::nullopt, 1},
      {{"10.0.0.9", "950", "966", "-3"}, std::nullopt, 1},
      {{" 10.0.0.9 ", " 65534 ", "966", "2"}, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.address + " " + c.entry.dataPort + " " + c.entry.commandPort + " " +
                 c.entry.portCount);
    // A new list for each case keeps the additions of one from changing the port count of the
    // next.
    TDsList list(WindowsGeneration::NT6, nullptr);
    // The address-taken case collides with this port. The accepted entries share its command port
    // 966 but have another address, which is allowed.
    list.AddServerPort(Ip("10.0.0.1"), 4001, 966);
    EXPECT_EQ(AddManualServer(list, c.entry), c.refusal);
    EXPECT_EQ(list.ports.size(), c.ports);
  }
}

TEST(ManualEntryTest, FourPortsGetSuccessivePortsAndFreeComNumbers) {
  TDsList list(WindowsGeneration::NT6, nullptr);
  list.comTable[1] = ComInUse;  // COM2
  ASSERT_EQ(AddManualServer(list, {"192.168.1.20", "4001", "966", "4"}), std::nullopt);
  ASSERT_EQ(list.ports.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(PortFromField(list.ports[i].dataPort), 4001 + i);
    EXPECT_EQ(PortFromField(list.ports[i].commandPort), 966 + i);
    EXPECT_EQ(list.ports[i].added, 1);
  }
  // Numbers are given from the lowest free one upwards. With index 1 in use, the four ports get 0,
  // 2, 3 and 4.
  EXPECT_EQ(list.ports[0].comIndex, 0);
  EXPECT_EQ(list.ports[1].comIndex, 2);
  EXPECT_EQ(list.ports[3].comIndex, 4);
}

TEST(SecurePortTest, OkOfferedAndAccepted) {
  // The field is compared by its number, so a leading blank is no change.
  EXPECT_FALSE(SecurePortChanged("40001", 40001));
  EXPECT_FALSE(SecurePortChanged(" 40001", 40001));
  EXPECT_TRUE(SecurePortChanged("40002", 40001));
  EXPECT_TRUE(SecurePortChanged("4000x", 40001));  // OK then says why it refuses
  struct Case {
    const char* text;
    // Zero whenever the text is refused; zero itself is out of range, so it cannot be mistaken for
    // an accepted port.
    uint32_t port;
    std::optional<std::string> refusal;
  };
  // Texts that are whole numbers outside 1 to 65535 get the range message; a text that is no
  // number gets the message that quotes it.
  const Case cases[] = {
      {"40002", 40002, std::nullopt},       {"65535", 65535, std::nullopt},
      {"0", 0, LoadStr(kStrTcpPortRange)},  {"65536", 0, LoadStr(kStrTcpPortRange)},
      {"-1", 0, LoadStr(kStrTcpPortRange)}, {"port", 0, "'port' is not a valid integer value"}};
  for (const Case& c : cases) {
    const SecurePortInput input = ParseSecurePort(c.text);
    EXPECT_EQ(input.port, c.port) << c.text;
    EXPECT_EQ(input.refusal, c.refusal) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Number fields and texts

TEST(UiTextTest, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // Blanks and a sign are accepted around the digits, but not a blank between them. 2147483648 is
  // one past the largest value and is refused, not wrapped to a negative number.
  const Case cases[] = {{"950", 950},
                        {" -12 ", -12},
                        {"+7", 7},
                        {"2147483647", INT32_MAX},
                        {"-2147483648", INT32_MIN},
                        {"2147483648", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"", std::nullopt},
                        {"-", std::nullopt},
                        {"1 2", std::nullopt},
                        {"0x10", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseWholeNumber(c.text), c.value) << c.text;
}

TEST(UiTextTest, LeadingDigitsAndTemplates) {
  EXPECT_EQ(LeadingNumber("5000ms"), 5000u);
  EXPECT_EQ(LeadingNumber("ms"), 0u);
  // A number too large for 32 bits stops at the maximum.
  EXPECT_EQ(LeadingNumber("99999999999"), UINT32_MAX);
  EXPECT_EQ(FillTemplate(LoadStr(kStrSearchProgress), {"3", "5"}),
            "Found 3 Ombrix(s), remain timeout = 5 second(s)");
  // Placeholders are filled from left to right with texts, so %d takes any string and %% becomes a
  // single percent sign. The third placeholder has no value left and stays as written.
  EXPECT_EQ(FillTemplate("%d%% of %s %d", {"7", "x"}), "7% of x %d");
}

}  // namespace
}  // namespace vsp::manager::ui
