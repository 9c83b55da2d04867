// Faults one serial port is told to show: how it answers each command (normally, with a
// refusal, or not at all, possibly late), and whether its listeners refuse connections.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vsp::devsim {

enum class ReplyAction {
  Normal,    // act on the command and answer it
  Refuse,    // do not act on it; answer with a refusal
  Withhold,  // act on it, but send no answer
};

const char* ReplyActionName(ReplyAction action);
std::optional<ReplyAction> ParseReplyAction(const std::string& text);

class FaultState {
 public:
  struct Decision {
    ReplyAction action = ReplyAction::Normal;
    int64_t delayMs = 0;
  };

  // `opcode` nullopt: every opcode. `count` 0: until changed; otherwise for the next `count`
  // commands of that opcode, then back to Normal.
  void SetAction(std::optional<uint8_t> opcode, ReplyAction action, unsigned count);
  void SetDelay(std::optional<uint8_t> opcode, int64_t delayMs);
  // What to do with one command of `opcode`; uses up one of a counted rule.
  Decision Take(uint8_t opcode);
  Decision Peek(uint8_t opcode) const;

  // Connection refusal of the two listeners.
  enum class Channel { Data, Command };
  void SetRefused(Channel channel, bool refused) { refused_[Index(channel)] = refused; }
  bool Refused(Channel channel) const { return refused_[Index(channel)]; }

  // "17:refuse(2) 47:delay=300" for the rules that differ from normal; "none" when none do.
  std::string Describe() const;

 private:
  struct Rule {
    ReplyAction action = ReplyAction::Normal;
    unsigned remaining = 0;  // 0: until changed
    int64_t delayMs = 0;
  };
  static int Index(Channel channel) { return channel == Channel::Data ? 0 : 1; }

  std::array<Rule, 256> rules_{};
  std::array<bool, 2> refused_{};
};

}  // namespace vsp::devsim
