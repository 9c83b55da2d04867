// The manager's string table: every user text by its number.
#pragma once

#include <string>

namespace vsp::manager {

// The text of string `id`; empty for a number the table does not hold.
std::string LoadStr(int id);

}  // namespace vsp::manager
