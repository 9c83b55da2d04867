/*
 * Runs one line of text as a command on the simulator and builds the answer to it. Execute()
 * splits the line into words, looks up the first in kCommands, checks the number of words against
 * that entry and calls its handler with a Call, which carries the simulator, the words and the
 * answer to fill. Handlers and parsing helpers give up by throwing BadArgument through Fail(), and
 * Execute() turns that into the error text. Nothing here blocks: the wait command only leaves a
 * condition in the answer, and WaitProgress() tells how far it has come.
 */
#include "tools/devsim/ControlCommands.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>

#include "tools/devsim/CommandProtocol.h"

namespace vsp::devsim {

namespace {

using Words = std::vector<std::string>;
using Channel = DevicePort::Channel;

// Thrown only inside this file, for a bad argument; turned into "error: …".
struct BadArgument {
  std::string what;
};

// Being noreturn, it can end a function that returns a value, as in Flag01() and ChannelWord(),
// without a dummy return after it.
[[noreturn]] void Fail(const std::string& what) {
  throw BadArgument{what};
}

// Reads decimal, or hexadecimal after 0x, and accepts the text only as a whole: "0x1F" gives 31
// and "010" gives 10, while "12a", "-1", "0x" and an empty word fail. A value too large for 64
// bits is caught by the conversion's own error, a smaller one by the comparison with max.
uint64_t Number(const std::string& text, uint64_t max, const char* what) {
  uint64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  const auto [stop, error] = std::from_chars(begin, end, value, base);
  if (text.empty() || begin == end || error != std::errc() || stop != end || value > max) {
    Fail(std::string("bad ") + what + " '" + text + "'");
  }
  return value;
}

bool Flag01(const std::string& text, const char* what) {
  if (text == "1" || text == "on") return true;
  if (text == "0" || text == "off") return false;
  Fail(std::string("bad ") + what + " '" + text + "' (0 or 1)");
}

// The limits count the command word itself, so "quit" alone is one word.
void NeedArgs(const Words& words, size_t min, size_t max, const char* usage) {
  if (words.size() < min || words.size() > max) Fail(std::string("usage: ") + usage);
}

Channel ChannelWord(const std::string& word) {
  if (word == "data") return Channel::Data;
  if (word == "command") return Channel::Command;
  Fail("bad channel '" + word + "' (data or command)");
}

// For "both" the data channel comes first, and the callers act on the channels in this order.
std::vector<Channel> ChannelsWord(const std::string& word) {
  if (word == "both") return {Channel::Data, Channel::Command};
  return {ChannelWord(word)};
}

// An empty result stands for all opcodes, not for an error; a word that is no opcode never
// returns.
std::optional<uint8_t> OpcodeWord(const std::string& word) {
  if (word == "all") return std::nullopt;
  auto opcode = ParseOpcode(word);
  if (!opcode) Fail("bad opcode '" + word + "'");
  return opcode;
}

// An empty result stands for the "*" entry of a table, which keeps it apart from every real
// number, 0 included.
std::optional<uint32_t> ComWord(const std::string& word) {
  if (word == "*") return std::nullopt;
  return static_cast<uint32_t>(Number(word, 0xFFFFFFFFu, "COM number"));
}

// A word may hold several bytes as pairs of digits, with or without 0x in front: "1002 0x06" gives
// 0x10, 0x02 and 0x06. An odd number of digits fails, since it would be unclear which byte lacks
// one.
std::vector<uint8_t> HexWords(const Words& words, size_t from) {
  std::vector<uint8_t> bytes;
  for (size_t i = from; i < words.size(); ++i) {
    std::string hex = words[i];
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
    if (hex.empty() || hex.size() % 2 != 0) Fail("bad hex bytes '" + words[i] + "'");
    for (size_t at = 0; at < hex.size(); at += 2) {
      bytes.push_back(static_cast<uint8_t>(Number("0x" + hex.substr(at, 2), 255, "hex byte")));
    }
  }
  if (bytes.empty()) Fail("no bytes given");
  return bytes;
}

// Text with the escapes \r \n \t \\ \xNN.
std::vector<uint8_t> Unescape(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    // Steps onto the character after the backslash; the loop's own increment then moves past it.
    if (++i >= text.size()) Fail("text ends with a lone backslash");
    switch (text[i]) {
      case 'r':
        bytes.push_back('\r');
        break;
      case 'n':
        bytes.push_back('\n');
        break;
      case 't':
        bytes.push_back('\t');
        break;
      case '\\':
        bytes.push_back('\\');
        break;
      case 'x':
        // Both digits must exist. In "a\x0D" the x is at index 2 of 5 characters, so index 4 is
        // the last one needed; substr(3, 2) gives "0D", the byte 13, and i moves on to 4.
        if (i + 2 >= text.size()) Fail("bad \\x escape");
        bytes.push_back(
            static_cast<uint8_t>(Number("0x" + text.substr(i + 1, 2), 255, "\\x escape")));
        i += 2;
        break;
      default:
        Fail(std::string("unknown escape \\") + text[i]);
    }
  }
  return bytes;
}

// What follows the first `count` words of `line`, less the one blank after them.
std::string RestAfterWords(const std::string& line, int count) {
  // The cast matters: isspace() is undefined for a negative char, which a byte above 127 can be.
  auto blank = [&](size_t at) { return std::isspace(static_cast<unsigned char>(line[at])) != 0; };
  size_t at = 0;
  for (int word = 0; word < count; ++word) {
    while (at < line.size() && blank(at)) ++at;
    while (at < line.size() && !blank(at)) ++at;
  }
  // Only one blank is the separator; further ones belong to the text. After three words of
  // "sendtext 1 data  hi" the rest is " hi", with one blank kept.
  if (at < line.size() && blank(at)) ++at;
  return line.substr(at);
}

std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

// Any run of white space separates words and there is no quoting, so a word is never empty and
// never contains a blank. Text in which blanks count has to be taken from the line itself, as
// SendText() does.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes the next word start empty.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// This text is separate from the usage strings in kCommands, so a new or changed command has to be
// entered in both places.
const char* ControlCommands::HelpText() {
  return "Commands (P: a serial port number; where marked, * for every port):\n"
         "  ports                              serial ports, listeners, connections, faults\n"
         "  settings P                         what the driver has set on port P (key=value)\n"
         "  status P [cts=0|1] [dsr=0|1] [dcd=0|1] [ri=0|1] [hold=LIST|none]\n"
         "           [parity] [framing] [overrun] [rxover] [break] [nomodem]\n"
         "                                     send a status report (LIST: cts,dsr,dcd,xon,xoff)\n"
         "  status P raw B1 B2 B3              send the status report [38, B1, B2, B3] as given\n"
         "  lines P|* [cts=0|1] [dsr=0|1] [dcd=0|1] [ri=0|1]\n"
         "                                     set the modem inputs without a report\n"
         "  poll P VALUE [COUNT]               send a poll [39, 0, VALUE], or COUNT at once\n"
         "  extended P|* on|off                accept the extended commands (said in reports)\n"
         "  drain P|* N [N...]                 answers to drain queries in turn; the last repeats\n"
         "  purge P|* TX RX                    counts given in purge reports\n"
         "  refuse-baud P|* none|RATE...       baud rates the device refuses\n"
         "  reply P|* OPCODE|all normal|refuse|withhold [COUNT]\n"
         "                                     how to answer; COUNT: only the next COUNT times\n"
         "  delay P|* OPCODE|all MS            answer that late\n"
         "  refuse P|* data|command|both on|off|MS\n"
         "                                     refuse connections (MS: for that long)\n"
         "  unplug MS [P|*]                    reset both connections, refuse connects for MS\n"
         "  close P|* data|command|both [reset]   close a connection\n"
         "  follow P|* off|MS                  when the driver drops the data channel, drop\n"
         "                                     the command channel MS later\n"
         "  send P data|command HEX...         send bytes as they are\n"
         "  sendtext P data|command TEXT       send text (escapes \\r \\n \\t \\\\ \\xNN)\n"
         "  mode P|* echo|loopback|sink|pty|source[:RATE[:COUNT]]   data mode\n"
         "  data P [reset]                     data counters\n"
         "  peek P [N]                         the last N bytes received on the data channel\n"
         "  log P [all]                        frames received on P's command channel\n"
         "                                     (all: also messages sent, and events)\n"
         "  clear P|*                          forget the log of P\n"
         "  wait P OPCODE [COUNT|+N [MS]]      answer once P has received COUNT frames of\n"
         "                                     OPCODE since its log was cleared (+N: N more\n"
         "                                     than now); error after MS (default 5000)\n"
         "  name [COM|* ADDR|refuse|none]      name service answers\n"
         "  secure [COM|* PORT|ADDR:PORT|refuse|none]   secure service routes\n"
         "  search                             the simulated video servers and the number\n"
         "                                     of search requests answered\n"
         "  help                               this text\n"
         "  quit                               stop devsim\n";
}

// Uses only the port and opcode of the condition, not its count, so Wait() can call it on a
// half-filled condition to find the starting point for "+N".
uint64_t ControlCommands::WaitProgress(const WaitCondition& wait) const {
  return sim_.log().ReceivedCount(wait.port, wait.opcode);
}

namespace {

// One command being run: its words, the whole line, and the answer being built.
struct Call {
  // The words, the line and the answer are locals of Execute() or its argument, so these
  // references hold for one command only. A handler must not store them or capture them in a
  // callback that runs later.
  Simulator& sim;
  const ControlCommands& commands;
  const Words& words;
  const std::string& line;
  // Kept for handlers that check their own number of words, which EditComTable() does.
  const char* usage;
  ControlAnswer& answer;

  // Never returns without a port. The upper limit keeps the cast to int from going negative, and
  // "*" fails here as a bad number, so commands that call this directly work on a single port.
  DevicePort& Port(const std::string& word) const {
    const uint64_t number = Number(word, 0x7FFFFFFF, "port number");
    DevicePort* found = sim.Port(static_cast<int>(number));
    if (found == nullptr) {
      Fail("no port " + word + " (ports 1 to " + std::to_string(sim.PortCount()) + ")");
    }
    return *found;
  }
  // A port number, or "*" for every port.
  std::vector<DevicePort*> Ports(const std::string& word) const {
    std::vector<DevicePort*> list;
    if (word == "*") {
      // Ports are numbered from 1, so the last one is PortCount() itself.
      for (size_t i = 1; i <= sim.PortCount(); ++i) list.push_back(sim.Port(static_cast<int>(i)));
    } else {
      list.push_back(&Port(word));
    }
    return list;
  }
};

// Turns a comma-separated list into bits: "cts,xoff" gives 0x01 | 0x10 = 0x11. The word "none"
// counts only on its own, and an empty name, as in "cts," or an empty list, is an error.
uint8_t HoldWord(const std::string& value) {
  uint8_t hold = 0;
  if (value == "none") return hold;
  std::string name;
  // Runs one step past the end, so that the end of the text closes the last name just as a comma
  // would.
  for (size_t at = 0; at <= value.size(); ++at) {
    if (at < value.size() && value[at] != ',') {
      name += value[at];
      continue;
    }
    if (name == "cts")
      hold |= 0x01;
    else if (name == "dsr")
      hold |= 0x02;
    else if (name == "dcd")
      hold |= 0x04;
    else if (name == "xon")
      hold |= 0x08;
    else if (name == "xoff")
      hold |= 0x10;
    else
      Fail("bad hold reason '" + name + "' (cts, dsr, dcd, xon, xoff or none)");
    name.clear();
  }
  return hold;
}

// The words from `from` on: key=value modem inputs, and unless `linesOnly` the hold reasons and
// the error flags of a status report.
StatusRequest StatusWords(const Words& words, size_t from, bool linesOnly) {
  // Inputs that are not named keep the defaults of StatusRequest, and when a key is repeated the
  // last value wins.
  StatusRequest request;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& word = words[i];
    const size_t equals = word.find('=');
    // Without "=" find() gives npos and the key is the whole word, hence the separate test in each
    // branch: a bare "cts" is refused. The flags compare the whole word instead, so "parity=1" is
    // refused too.
    const std::string key = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (equals != std::string::npos && key == "cts") {
      request.cts = Flag01(value, "cts");
    } else if (equals != std::string::npos && key == "dsr") {
      request.dsr = Flag01(value, "dsr");
    } else if (equals != std::string::npos && key == "dcd") {
      request.dcd = Flag01(value, "dcd");
    } else if (equals != std::string::npos && key == "ri") {
      request.ri = Flag01(value, "ri");
    } else if (!linesOnly && equals != std::string::npos && key == "hold") {
      request.hold = HoldWord(value);
    } else if (!linesOnly && word == "parity") {
      request.parity = true;
    } else if (!linesOnly && word == "framing") {
      request.framing = true;
    } else if (!linesOnly && word == "overrun") {
      request.overrun = true;
    } else if (!linesOnly && word == "rxover") {
      request.rxOverrun = true;
    } else if (!linesOnly && word == "break") {
      request.breakSeen = true;
    } else if (!linesOnly && word == "nomodem") {
      request.noModem = true;
    } else {
      Fail("bad argument '" + word + "'");
    }
  }
  return request;
}

void Help(Call& call) {
  const std::string text = ControlCommands::HelpText();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // The text ends with a line break, so start reaches the size after the last line and no empty
    // line is added. Should it ever end without one, substr() cuts the oversized length to what is
    // left.
    call.answer.lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
}

// Only marks the answer; stopping is up to whoever called Execute().
void Quit(Call& call) {
  call.answer.quit = true;
}

void Ports(Call& call) {
  Simulator& sim = call.sim;
  std::vector<std::string>& lines = call.answer.lines;
  for (size_t i = 1; i <= sim.PortCount(); ++i) {
    lines.push_back(sim.Port(static_cast<int>(i))->Describe());
  }
  // Each service is optional, and one that is not running is a null pointer and gets no line.
  if (NameService* name = sim.name()) {
    lines.push_back("name=" + name->Address() + ":" + std::to_string(name->Port()));
  }
  if (SecureService* secure = sim.secure()) {
    lines.push_back("secure=" + secure->Address() + ":" + std::to_string(secure->Port()));
  }
  if (SearchResponder* search = sim.search()) {
    lines.push_back("search=0.0.0.0:" + std::to_string(search->Port()));
  }
}

void Settings(Call& call) {
  for (const auto& [key, value] : call.Port(call.words[1]).device().SettingsList()) {
    call.answer.lines.push_back(key + "=" + value);
  }
}

void Status(Call& call) {
  const Words& words = call.words;
  DevicePort& target = call.Port(words[1]);
  // The bytes for the answer: built here for a raw report, otherwise filled in by
  // SendStatusReport().
  std::vector<uint8_t> sent;
  std::string error;
  bool ok;
  if (words.size() >= 3 && words[2] == "raw") {
    // The table allows up to 64 words because of the other form, so the exact number for "raw" is
    // checked here.
    NeedArgs(words, 6, 6, "status P raw B1 B2 B3");
    // The three bytes follow the message code 38, so "status 1 raw 1 2 3" sends and answers 26 01
    // 02 03 in hexadecimal.
    sent = {MSG_STATUS_REPORT};
    for (size_t i = 3; i < 6; ++i)
      sent.push_back(static_cast<uint8_t>(Number(words[i], 255, "byte")));
    ok = target.SendRaw(Channel::Command, sent, &error);
  } else {
    ok = target.SendStatusReport(StatusWords(words, 2, false), &sent, &error);
  }
  if (!ok) Fail(error);
  call.answer.lines.push_back(HexBytes(sent));
}

void Lines(Call& call) {
  // Parsed before any port is touched, so a bad word leaves all of them as they were. The true
  // argument refuses hold reasons and error flags, which only a report can carry.
  const StatusRequest request = StatusWords(call.words, 2, true);
  for (DevicePort* target : call.Ports(call.words[1])) target->device().SetInputs(request);
}

void Poll(Call& call) {
  const Words& words = call.words;
  DevicePort& target = call.Port(words[1]);
  const auto value = static_cast<uint8_t>(Number(words[2], 255, "poll value"));
  // Without a count one poll is sent. A count above kMaxPollBurst is an error and is not cut down
  // to the limit.
  const uint64_t count = words.size() > 3 ? Number(words[3], kMaxPollBurst, "poll count") : 1;
  std::string error;
  if (!target.SendPoll(value, static_cast<size_t>(count), &error)) Fail(error);
}

void Extended(Call& call) {
  const bool on = Flag01(call.words[2], "switch");
  for (DevicePort* target : call.Ports(call.words[1])) target->device().config().extended = on;
}

void Drain(Call& call) {
  std::vector<uint16_t> counts;
  for (size_t i = 2; i < call.words.size(); ++i) {
    // The count travels in two bytes of the drain answer, hence the limit of 0xFFFF. A larger
    // value is refused here, as the cast would otherwise drop its upper bits.
    counts.push_back(static_cast<uint16_t>(Number(call.words[i], 0xFFFF, "count")));
  }
  for (DevicePort* target : call.Ports(call.words[1])) target->device().SetDrainCounts(counts);
}

void Purge(Call& call) {
  const auto tx = static_cast<uint16_t>(Number(call.words[2], 0xFFFF, "count"));
  const auto rx = static_cast<uint16_t>(Number(call.words[3], 0xFFFF, "count"));
  for (DevicePort* target : call.Ports(call.words[1])) {
    target->device().config().purgeTransmitCount = tx;
    target->device().config().purgeReceiveCount = rx;
  }
}

void RefuseBaud(Call& call) {
  const Words& words = call.words;
  std::vector<uint32_t> rates;
  // Only a lone "none" means an empty list. Next to rates it is parsed as a number and fails. The
  // new list replaces the former one, so rates do not add up over several commands.
  if (!(words.size() == 3 && words[2] == "none")) {
    for (size_t i = 2; i < words.size(); ++i) {
      rates.push_back(static_cast<uint32_t>(Number(words[i], 0xFFFFFFFFu, "baud rate")));
    }
  }
  for (DevicePort* target : call.Ports(words[1])) target->device().config().refusedBauds = rates;
}

void Reply(Call& call) {
  const Words& words = call.words;
  const std::optional<uint8_t> opcode = OpcodeWord(words[2]);
  const auto action = ParseReplyAction(words[3]);
  if (!action) Fail("bad action '" + words[3] + "' (normal, refuse or withhold)");
  // Leaving the count out and typing 0 both pass 0, so 0 cannot be used to ask for no times at
  // all.
  const unsigned count =
      words.size() == 5 ? static_cast<unsigned>(Number(words[4], 1000000, "count")) : 0;
  for (DevicePort* target : call.Ports(words[1]))
    target->faults().SetAction(opcode, *action, count);
}

void Delay(Call& call) {
  const std::optional<uint8_t> opcode = OpcodeWord(call.words[2]);
  const auto ms = static_cast<int64_t>(Number(call.words[3], 3600000, "delay"));
  for (DevicePort* target : call.Ports(call.words[1])) target->faults().SetDelay(opcode, ms);
}

void Refuse(Call& call) {
  const Words& words = call.words;
  const std::vector<Channel> channels = ChannelsWord(words[2]);
  bool refused = true;
  int64_t ms = 0;
  if (words[3] == "on") {
    refused = true;
  } else if (words[3] == "off") {
    refused = false;
  } else {
    ms = static_cast<int64_t>(Number(words[3], 86400000, "duration"));
    // A duration of 0 is what "on" passes for a refusal without an end. Typed as a number it would
    // silently mean the same, so it is refused.
    if (ms == 0) Fail("duration must be above 0 (or on|off)");
  }
  for (DevicePort* target : call.Ports(words[1])) {
    for (Channel channel : channels) target->Refuse(channel, refused, ms);
  }
}

void Unplug(Call& call) {
  const Words& words = call.words;
  const auto ms = static_cast<int64_t>(Number(words[1], 86400000, "duration"));
  // The port is the optional last word here, not the first argument as in other commands; without
  // it every port is unplugged.
  for (DevicePort* target : call.Ports(words.size() == 3 ? words[2] : "*")) target->Unplug(ms);
}

void Close(Call& call) {
  const Words& words = call.words;
  const std::vector<Channel> channels = ChannelsWord(words[2]);
  if (words.size() == 4 && words[3] != "reset") Fail("bad argument '" + words[3] + "'");
  bool closed = false;
  for (DevicePort* target : call.Ports(words[1])) {
    // The operator |= still calls CloseChannel() when closed is already true, where || would skip
    // the remaining channels. One connection found open is enough for success, so "close * both"
    // works with only some ports connected.
    for (Channel channel : channels) closed |= target->CloseChannel(channel, words.size() == 4);
  }
  if (!closed) Fail("no such connection open");
}

void Follow(Call& call) {
  const std::string& word = call.words[2];
  // 0 is a valid delay, so "off" needs a value that Number() can never return.
  const int64_t ms = word == "off" ? -1 : static_cast<int64_t>(Number(word, 3600000, "delay"));
  for (DevicePort* target : call.Ports(call.words[1])) target->SetCommandFollowsData(ms);
}

void Send(Call& call) {
  DevicePort& target = call.Port(call.words[1]);
  const Channel channel = ChannelWord(call.words[2]);
  std::string error;
  // The words are all converted before SendRaw() is called, so a bad one at the end does not leave
  // the earlier bytes sent.
  if (!target.SendRaw(channel, HexWords(call.words, 3), &error)) Fail(error);
}

void SendText(Call& call) {
  DevicePort& target = call.Port(call.words[1]);
  const Channel channel = ChannelWord(call.words[2]);
  // The text is the rest of the line after the channel word, blanks included.
  std::string error;
  // The table asks for at least four words, so a text made only of blanks never gets here and is
  // answered with the usage. Otherwise blanks at the start and end of the text are sent as typed.
  if (!target.SendRaw(channel, Unescape(RestAfterWords(call.line, 3)), &error)) Fail(error);
}

void Mode(Call& call) {
  std::string error;
  const auto mode = ParseDataMode(call.words[2], &error);
  if (!mode) Fail(error);
  for (DevicePort* target : call.Ports(call.words[1])) {
    // Stops at the first port that fails. Ports earlier in the list have had their mode set by
    // then and are not set back.
    if (!target->SetMode(*mode, &error)) Fail(error);
    // A port that has a pty after the change answers with a line holding its number and the path
    // to open; the others add nothing.
    if (!target->data().PtyPath().empty()) {
      call.answer.lines.push_back("pty " + std::to_string(target->number()) + " " +
                                  target->data().PtyPath());
    }
  }
}

void Data(Call& call) {
  const Words& words = call.words;
  DevicePort& target = call.Port(words[1]);
  if (words.size() == 3) {
    if (words[2] != "reset") Fail("bad argument '" + words[2] + "'");
    // Done before the counters are read, so the answer shows the state after the reset.
    target.data().ResetCounters();
  }
  const DataCounters& counters = target.data().counters();
  call.answer.lines.push_back(
      "mode=" + DataModeText(target.data().mode()) +
      " received=" + std::to_string(counters.received) + " sent=" + std::to_string(counters.sent) +
      " dropped=" + std::to_string(counters.dropped) + " crc32=" + Hex8(counters.crc) +
      " connected=" + (target.Connected(Channel::Data) ? "1" : "0"));
}

void Peek(Call& call) {
  const Words& words = call.words;
  DevicePort& target = call.Port(words[1]);
  const size_t want =
      words.size() == 3
          ? static_cast<size_t>(Number(words[2], DataChannel::kRecentBytes, "byte count"))
          : 64;
  const auto& recent = target.data().counters().recent;
  // Cut to what is there, since going back further than the first element would be undefined: with
  // 10 bytes kept and 64 wanted, take is 10. With nothing received yet the answer still has its
  // one line.
  const size_t take = want < recent.size() ? want : recent.size();
  std::vector<uint8_t> bytes(recent.end() - static_cast<std::ptrdiff_t>(take), recent.end());
  call.answer.lines.push_back(HexBytes(bytes));
}

void Log(Call& call) {
  const Words& words = call.words;
  const bool all = words.size() == 3;
  if (all && words[2] != "all") Fail("bad argument '" + words[2] + "'");
  DevicePort& target = call.Port(words[1]);
  for (const FrameLog::Entry& entry : call.sim.log().Entries(target.number())) {
    if (entry.kind == FrameLog::Kind::Received) {
      // The prefix appears only with "all", where it tells the kinds apart. Without it the listing
      // holds received frames alone, and their text stands unchanged.
      call.answer.lines.push_back(all ? "rx " + entry.text : entry.text);
    } else if (all) {
      call.answer.lines.push_back((entry.kind == FrameLog::Kind::Sent ? "tx " : "event ") +
                                  entry.text);
    }
  }
}

void Clear(Call& call) {
  for (DevicePort* target : call.Ports(call.words[1])) call.sim.log().Clear(target->number());
}

void Wait(Call& call) {
  const Words& words = call.words;
  WaitCondition wait;
  // Port and opcode have to be set before the count is read, because "+N" looks up the progress
  // for exactly these two.
  wait.port = call.Port(words[1]).number();
  const auto opcode = ParseOpcode(words[2]);
  if (!opcode) Fail("bad opcode '" + words[2] + "'");
  wait.opcode = *opcode;
  if (words.size() >= 4) {
    // A relative count becomes an absolute one at once: with 5 frames received so far, "+3" waits
    // for 8. A lone "+" takes the other branch and fails as a number. With no count given, the
    // default of WaitCondition stays.
    if (words[3].size() > 1 && words[3][0] == '+') {
      wait.count =
          call.commands.WaitProgress(wait) + Number(words[3].substr(1), 1000000000, "count");
    } else {
      wait.count = Number(words[3], 1000000000, "count");
    }
  }
  if (words.size() == 5) {
    wait.timeoutMs = static_cast<int64_t>(Number(words[4], 86400000, "timeout"));
  }
  call.answer.wait = wait;
}

// "name" and "secure": with no arguments the table; else "COM|* none" or "COM|* VALUE".
template <typename Value>
void EditComTable(Call& call, ComTable<Value>& table,
                  std::optional<Value> (*parse)(const std::string&, std::string*)) {
  const Words& words = call.words;
  if (words.size() == 1) {
    call.answer.lines = table.Describe();
    return;
  }
  NeedArgs(words, 3, 3, call.usage);
  // An empty com selects the "*" entry of the table, both for removing and for setting.
  const std::optional<uint32_t> com = ComWord(words[1]);
  // Tested before parsing, so "none" always removes the entry and never reaches the value parser.
  if (words[2] == "none") {
    table.Remove(com);
    return;
  }
  std::string error;
  const auto value = parse(words[2], &error);
  if (!value) Fail(error);
  table.Set(com, *value);
}

void Name(Call& call) {
  NameService* name = call.sim.name();
  if (name == nullptr) Fail("the name service is not running (--name-port)");
  EditComTable(call, name->answers(), ParseNameAnswer);
}

void Secure(Call& call) {
  SecureService* secure = call.sim.secure();
  if (secure == nullptr) Fail("the secure service is not running (--secure-port)");
  EditComTable(call, secure->routes(), ParseSecureRoute);
}

void Search(Call& call) {
  SearchResponder* search = call.sim.search();
  if (search == nullptr) Fail("no video servers answer searches (--search-server)");
  call.answer.lines = search->Describe();
}

struct CommandEntry {
  const char* word;
  // Words of the line, the command's own included; out of range: "usage: <usage>".
  size_t minWords;
  // The name and secure entries hold the largest size_t here, which no line can exceed, so only
  // their minimum is checked by Execute().
  size_t maxWords;
  const char* usage;
  void (*run)(Call&);
};

// "name" and "secure" count their words themselves: a missing service is told first.
constexpr size_t kCountedByHandler = static_cast<size_t>(-1);

// The handlers index call.words without checking and rely on minWords: "reply" reads words[3] and
// so needs 4. Words beyond the minimum are optional, and a handler must test the size before it
// reads them. Raise or lower a limit only together with its handler.
constexpr CommandEntry kCommands[] = {
    {"help", 1, 1, "help", Help},
    {"quit", 1, 1, "quit", Quit},
    {"ports", 1, 1, "ports", Ports},
    {"settings", 2, 2, "settings P", Settings},
    {"status", 2, 64, "status P [cts=0|1] … | status P raw B1 B2 B3", Status},
    {"lines", 2, 6, "lines P [cts=0|1] [dsr=0|1] [dcd=0|1] [ri=0|1]", Lines},
    {"poll", 3, 4, "poll P VALUE [COUNT]", Poll},
    {"extended", 3, 3, "extended P on|off", Extended},
    {"drain", 3, 1000, "drain P N [N...]", Drain},
    {"purge", 4, 4, "purge P TX RX", Purge},
    {"refuse-baud", 3, 1000, "refuse-baud P none|RATE...", RefuseBaud},
    {"reply", 4, 5, "reply P OPCODE|all normal|refuse|withhold [COUNT]", Reply},
    {"delay", 4, 4, "delay P OPCODE|all MS", Delay},
    {"refuse", 4, 4, "refuse P data|command|both on|off|MS", Refuse},
    {"unplug", 2, 3, "unplug MS [P|*]", Unplug},
    {"close", 3, 4, "close P data|command|both [reset]", Close},
    {"follow", 3, 3, "follow P off|MS", Follow},
    {"send", 4, 4096, "send P data|command HEX...", Send},
    {"sendtext", 4, 4096, "sendtext P data|command TEXT", SendText},
    {"mode", 3, 3, "mode P echo|loopback|sink|pty|source[:RATE[:COUNT]]", Mode},
    {"data", 2, 3, "data P [reset]", Data},
    {"peek", 2, 3, "peek P [N]", Peek},
    {"log", 2, 3, "log P [all]", Log},
    {"clear", 2, 2, "clear P", Clear},
    {"wait", 3, 5, "wait P OPCODE [COUNT|+N [MS]]", Wait},
    {"name", 1, kCountedByHandler, "name [COM|* ADDR|refuse|none]", Name},
    {"secure", 1, kCountedByHandler, "secure [COM|* PORT|ADDR:PORT|refuse|none]", Secure},
    {"search", 1, 1, "search", Search},
};

// Shares its name with the lookup by opcode in CommandProtocol.h; the argument type picks between
// them. The match is exact, so "Help" is unknown, and the null result has to be checked before
// use.
const CommandEntry* FindCommand(const std::string& word) {
  for (const CommandEntry& entry : kCommands) {
    if (word == entry.word) return &entry;
  }
  return nullptr;
}

}  // namespace

ControlAnswer ControlCommands::Execute(const std::string& line) {
  ControlAnswer answer;
  const Words words = SplitWords(line);
  // A blank line is no error; it gets an empty answer.
  if (words.empty()) return answer;
  try {
    const CommandEntry* entry = FindCommand(words[0]);
    if (entry == nullptr) Fail("unknown command '" + words[0] + "' (try help)");
    NeedArgs(words, entry->minWords, entry->maxWords, entry->usage);
    Call call{sim_, *this, words, line, entry->usage, answer};
    entry->run(call);
  } catch (const BadArgument& bad) {
    // A handler may have filled part of the answer before it failed. Clearing it leaves the error
    // text alone, with no listing, wait or quit beside it. What the handler already did to the
    // ports stays done.
    answer.lines.clear();
    answer.wait.reset();
    answer.quit = false;
    answer.error = bad.what;
  }
  return answer;
}

}  // namespace vsp::devsim
