// The setup class an INF file declares in its [Version] section ("Class" and "ClassGuid").
#pragma once

#include <string>
#include <string_view>

#include "platform/setupapi/Guid.h"

namespace vsp::setupapi {

enum class InfClassResult { Ok, NoVersion, NoClass, BadClassGuid };

// Parses INF text (UTF-8, or UTF-16LE with its byte-order mark). A value written as %name% is
// taken from the [Strings] section; surrounding quotes are removed.
InfClassResult ParseInfClass(std::string_view bytes, Guid* classGuid, std::string* className);

}  // namespace vsp::setupapi
