/*
 * Asks a yes/no question; an interactive user is asked again until the reply is clear, and end of
 * input counts as No.
 */
#include "tools/vspreg/Console.h"

#include <string>

namespace vsp::vspreg {

bool AskYesNo(Console& console, std::string_view question) {
  while (true) {
    console.out << question << std::flush;
    std::string answer;
    if (!std::getline(console.in, answer)) {
      console.out << '\n';
      return false;
    }
    std::string word;
    for (char c : answer) {
      // Blanks are dropped anywhere in the line, so " Y\r" counts as "y".
      if (c == ' ' || c == '\t' || c == '\r') continue;
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    if (word == "y" || word == "yes") return true;
    // Without an interactive user an unclear reply such as "maybe" is a No, as asking again would
    // only use up further input.
    if (word == "n" || word == "no" || !console.interactive) return false;
  }
}

}  // namespace vsp::vspreg
