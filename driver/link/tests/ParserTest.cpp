// The command-channel parser, fed blocks as the provider would deliver them.
#include "driver/link/tests/LinkFixture.h"

namespace vsplink::testing {
namespace {

using ParserTest = LinkTest;

// The poll answers waiting in the port, oldest first (taken out).
Bytes PendingAnswers(PortExtension* port) {
  // Parentheses matter: this makes 64 zero bytes, where braces, as in Bytes{7}, would make a
  // one-element list. It also caps how many answers one call can take out.
  Bytes values(64);
  CancelLock lock;
  // TakePolls fills the buffer and returns how many answers it took, so the resize cuts off the
  // unused tail. With none waiting the result is empty, which matches the default of
  // Expect::polls.
  values.resize(TakePolls(&port->PendingPolls, values.data(), static_cast<ULONG>(values.size())));
  return values;
}

// The defaults describe input that leaves no visible result, so a case names just the fields it
// changes. The counts use -1 for "none" because 0 is a possible count in a real report.
struct Expect {
  std::string reply = {};  // hex of CommandReply; empty: none arrived
  Bytes polls = {};        // answers queued, in order
  LONG pollWakes = 0;
  int drainCount = -1;  // -1: no drain reply
  int purgeTx = -1, purgeRx = -1;
  UCHAR extended = 0;
};

// Each case runs on its own port, so half a message left by one case cannot leak into the next.
// Counts travel low byte first: 47, 0 and then 0x34, 0x12 gives 0x1234. In the burst the fifth
// poll is cut after its opcode 39; the next block's 1, 7 completes it, so the answers are 7, 7, 7,
// 5, 7.
TEST_F(ParserTest, MessagesWholeSplitAndMixed) {
  const struct {
    const char* name;
    std::vector<Bytes> blocks;
    Expect expect;
  } cases[] = {
      {"plain reply", {{18, 'O', 'K'}}, {.reply = "12 4F 4B"}},
      {"poll then reply",
       {{39, 0, 7, 18, 'O', 'K'}},
       {.reply = "12 4F 4B", .polls = {7}, .pollWakes = 1}},
      {"burst of polls with two values: every one queued in order, one wake",
       {{39, 0, 7, 39, 0, 7}, {39, 0, 7, 39, 0, 5, 39}, {1, 7}},
       {.polls = {7, 7, 7, 5, 7}, .pollWakes = 1}},
      {"poll with value 0 is never answered", {{39, 0, 0}}, {}},
      {"reply cut after its opcode", {{16}, {'O', 'K'}}, {.reply = "10 4F 4B"}},
      {"modem reply byte by byte", {{19}, {3}, {1}, {0}, {1}}, {.reply = "13 03 01 00 01"}},
      {"drain reply split", {{47, 0}, {0x34, 0x12}}, {.drainCount = 0x1234}},
      {"purge report split, then a poll",
       {{53, 0, 5}, {0, 7, 0, 39}, {0, 9}},
       {.polls = {9}, .pollWakes = 1, .purgeTx = 5, .purgeRx = 7}},
      {"reply of 48 followed by a status report",
       {{48, 'O', 'K', 38, 0, 0, 0x80}},
       {.reply = "30 4F 4B", .extended = 1}},
      {"reply of 24 cut, then a status report",
       {{24, 'O'}, {'K', 38, 0, 0, 0x80}},
       {.reply = "18 4F 4B", .extended = 1}},
      {"unknown opcode takes the rest of its block", {{99, 1, 2, 3}}, {.reply = "63 01 02 03"}},
      {"cut status report never completed", {{38, 0x21}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_unique<PortExtension>();
    PortExtension* p = fresh.get();
    // The count starts at 0 and nobody waits on the semaphore here, so its final state is the
    // number of wakes. It must be initialised, as KeReleaseSemaphore bug checks on any other
    // object type.
    KeInitializeSemaphore(&p->MonitorWorker.WakeSemaphore, 0, 0x7FFFFFFF);
    for (const Bytes& block : c.blocks) {
      OnCommandData(p, block.data(), static_cast<ULONG>(block.size()));
    }
    const Bytes reply(p->CommandReply, p->CommandReply + p->CommandReplyLength);
    EXPECT_EQ(Hex(reply), c.expect.reply);
    EXPECT_EQ(PendingAnswers(p), c.expect.polls);
    EXPECT_EQ(KeReadStateSemaphore(&p->MonitorWorker.WakeSemaphore), c.expect.pollWakes);
    EXPECT_EQ(p->DrainReplyArrived != 0, c.expect.drainCount >= 0);
    if (c.expect.drainCount >= 0) {
      EXPECT_EQ(p->RemoteTxCount, c.expect.drainCount);
      // A drain reply must correct the driver's own count of bytes in the ring too, not just the
      // remote figure.
      EXPECT_EQ(p->WriteBytesInRing, static_cast<ULONG>(c.expect.drainCount));
    }
    EXPECT_EQ(p->PurgeReplyArrived != 0, c.expect.purgeTx >= 0);
    if (c.expect.purgeTx >= 0) {
      EXPECT_EQ(p->RemoteTxCount, c.expect.purgeTx);
      EXPECT_EQ(p->RemoteRxCount, c.expect.purgeRx);
    }
    EXPECT_EQ(p->DeviceExtendedCommands, c.expect.extended);
    // This is a flag, not a block counter: the burst comes in three blocks and still leaves 1.
    // Even a report that is never completed sets it.
    EXPECT_EQ(p->LinkActivity, 1);
  }
}

TEST_F(ParserTest, OversizedReplyIsSkippedAndNothingIsReadPastTheBlock) {
  // An unknown opcode with more than 80 bytes behind it: skipped as a whole. The block lives in
  // a heap buffer of its exact size, so a read past it shows under the address sanitizer.
  auto block = std::make_unique<UCHAR[]>(100);
  block[0] = 99;
  OnCommandData(port(), block.get(), 100);
  EXPECT_EQ(port()->CommandReplyLength, 0u);
  // The port is kept between these blocks, so a cut report stays pending and the next block
  // continues it. Lengths 1 + 2 + 3 already add up to the six bytes of a purge report, so the flag
  // must be set by the end.
  for (ULONG length = 1; length <= 6; ++length) {
    auto cut = std::make_unique<UCHAR[]>(length);
    cut[0] = CMD_PURGE_REPORT;
    OnCommandData(port(), cut.get(), length);
  }
  EXPECT_EQ(port()->PurgeReplyArrived, 1);
}

// After the opcode come an error byte, a modem byte and a hold byte. Bit 0x20 of the error byte
// says that the modem byte counts. In the first case 0x13 gives line state 0x10 from its high half
// and changes of CTS and DSR from its low half; the mask lets just CTS into the history. In the
// hold byte the low five bits are the hold reasons and 0x80 announces the extended commands.
TEST_F(ParserTest, StatusReportUpdatesStateAndRecordsWaitEvents) {
  const struct {
    const char* name;
    Bytes report;
    ULONG waitMask;
    ULONG modemStatus;
    ULONG errorWord;
    ULONG holdReasons;
    ULONG history;
    UCHAR extended;
  } cases[] = {
      {"CTS change with parity error",
       {38, 0x21, 0x13, 0x80},
       SERIAL_EV_CTS,
       0x10,
       SERIAL_ERROR_PARITY,
       0,
       SERIAL_EV_CTS,
       1},
      {"all line changes, all events watched",
       {38, 0x20, 0xBF, 0x00},
       0x1FF,
       0xB0,
       0,
       0,
       SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RING | SERIAL_EV_RLSD,
       0},
      {"modem byte not valid: lines kept, no line events",
       {38, 0x00, 0xBF, 0x1F},
       0x1FF,
       0x77,
       0,
       0x1F,
       0,
       0},
      {"errors and break",
       {38, 0x1E, 0, 0x08},
       SERIAL_EV_ERR | SERIAL_EV_BREAK,
       0x77,
       SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN | SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_BREAK,
       0x08,
       SERIAL_EV_ERR | SERIAL_EV_BREAK,
       0},
      {"no wait mask: nothing recorded",
       {38, 0x21, 0x01, 0x00},
       0,
       0x00,
       SERIAL_ERROR_PARITY,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No valid modem byte in the table produces 0x77, so finding it afterwards proves the lines
    // were left alone.
    port()->ModemStatus = 0x77;
    port()->ErrorWord = 0;
    // All eight bits start set. A report replaces the low five and must keep the upper three: hold
    // byte 0x08 turns 0xFF into 0xE8.
    port()->TxHoldReasons = 0xE0 | 0x1F;
    port()->HistoryMask = 0;
    port()->IsrWaitMask = c.waitMask;
    OnCommandData(port(), c.report.data(), 4);
    EXPECT_EQ(port()->ModemStatus, c.modemStatus);
    EXPECT_EQ(port()->ErrorWord, c.errorWord);
    EXPECT_EQ(port()->TxHoldReasons, 0xE0 | c.holdReasons);
    EXPECT_EQ(port()->HistoryMask, c.history);
    // Not reset between cases on purpose of the check: the first case leaves 1 and the second
    // expects 0, so a report has to clear the flag as well as set it.
    EXPECT_EQ(port()->DeviceExtendedCommands, c.extended);
  }
}

TEST_F(ParserTest, StatusReportsAndPollsFromDevsimArrive) {
  Start({});
  ConnectBoth();
  // Set before the report is sent, because an event outside the wait mask is not recorded and
  // would not be made up for later.
  port()->IsrWaitMask = SERIAL_EV_CTS;
  Ok("status 1 raw 0x21 0x13 0x80");
  EXPECT_TRUE(WaitUntil([this] { return port()->DeviceExtendedCommands == 1; }));
  EXPECT_TRUE(WaitUntil(
      [this] { return UnderCancelLock([&] { return port()->HistoryMask == SERIAL_EV_CTS; }); }));
  Ok("poll 1 7");
  EXPECT_TRUE(WaitUntil(
      [this] { return KeReadStateSemaphore(&port()->MonitorWorker.WakeSemaphore) == 1; }));
  EXPECT_EQ(PendingAnswers(port()), Bytes{7});
}

}  // namespace
}  // namespace vsplink::testing
