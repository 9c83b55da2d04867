/*
 * Holds one rule for each of the 256 possible opcode bytes: an action, how many commands it still
 * covers, and a delay. The setters write one rule or all of them, and Take() reads a rule and uses
 * it up as commands arrive. Action and delay are independent: setting one, or running out of
 * counted commands, leaves the other alone.
 */
#include "tools/devsim/FaultState.h"

namespace vsp::devsim {

const char* ReplyActionName(ReplyAction action) {
  switch (action) {
    case ReplyAction::Normal:
      return "normal";
    case ReplyAction::Refuse:
      return "refuse";
    case ReplyAction::Withhold:
      return "withhold";
  }
  return "?";
}

// Accepts exactly the spellings ReplyActionName() writes; anything else, including other letter
// case, gives nullopt.
std::optional<ReplyAction> ParseReplyAction(const std::string& text) {
  if (text == "normal") return ReplyAction::Normal;
  if (text == "refuse") return ReplyAction::Refuse;
  if (text == "withhold") return ReplyAction::Withhold;
  return std::nullopt;
}

void FaultState::SetAction(std::optional<uint8_t> opcode, ReplyAction action, unsigned count) {
  // Normal has nothing to run out of, so its count is dropped.
  const unsigned remaining = action == ReplyAction::Normal ? 0 : count;
  if (opcode) {
    rules_[*opcode].action = action;
    rules_[*opcode].remaining = remaining;
    return;
  }
  for (Rule& rule : rules_) {
    rule.action = action;
    rule.remaining = remaining;
  }
}

void FaultState::SetDelay(std::optional<uint8_t> opcode, int64_t delayMs) {
  if (delayMs < 0) delayMs = 0;
  if (opcode) {
    rules_[*opcode].delayMs = delayMs;
    return;
  }
  for (Rule& rule : rules_) rule.delayMs = delayMs;
}

FaultState::Decision FaultState::Take(uint8_t opcode) {
  Rule& rule = rules_[opcode];
  const Decision decision{rule.action, rule.delayMs};
  // The decision was copied above, so the last counted command still gets the fault. With refuse
  // and a count of 2, two commands are refused and the third is normal. A count of 0 is never
  // lowered, so that rule stays.
  if (rule.remaining > 0 && --rule.remaining == 0) rule.action = ReplyAction::Normal;
  return decision;
}

FaultState::Decision FaultState::Peek(uint8_t opcode) const {
  return Decision{rules_[opcode].action, rules_[opcode].delayMs};
}

std::string FaultState::Describe() const {
  // Equal rules are written once, as in "all:delay=300". Counts are compared too: after refuse(2)
  // for all opcodes, a single command makes one rule differ, and all 256 are listed separately.
  bool allSame = true;
  for (const Rule& rule : rules_) {
    allSame = allSame && rule.action == rules_[0].action && rule.remaining == rules_[0].remaining &&
              rule.delayMs == rules_[0].delayMs;
  }
  std::string text;
  for (size_t opcode = 0; opcode < rules_.size(); ++opcode) {
    const Rule& rule = rules_[opcode];
    if (rule.action == ReplyAction::Normal && rule.delayMs == 0) continue;
    if (!text.empty()) text += ' ';
    text += (allSame ? std::string("all") : std::to_string(opcode)) + ":";
    if (rule.action != ReplyAction::Normal) {
      text += ReplyActionName(rule.action);
      if (rule.remaining > 0) text += "(" + std::to_string(rule.remaining) + ")";
    }
    if (rule.delayMs > 0) {
      if (rule.action != ReplyAction::Normal) text += ',';
      text += "delay=" + std::to_string(rule.delayMs);
    }
    if (allSame) break;
  }
  return text.empty() ? "none" : text;
}

}  // namespace vsp::devsim
