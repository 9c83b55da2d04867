// Where vspreg talks to its user, so that tests can drive every path.
#pragma once

#include <istream>
#include <ostream>
#include <string_view>

namespace vsp::vspreg {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool interactive;  // `in` is a terminal
};

// Asks `question` ("... (Yes/No)? ") and reads the answer: y/yes or n/no, in any case. A
// terminal is asked again after anything else; otherwise anything but yes, and the end of the
// input, count as No.
bool AskYesNo(Console& console, std::string_view question);

}  // namespace vsp::vspreg
