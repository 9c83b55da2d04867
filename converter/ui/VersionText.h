// The version shown in the converter window's title.
#pragma once

#include <string>
#include <string_view>

namespace vsp::converter {

// The program's file version, in the comma-separated form of a version resource.
#ifndef OMBCONV_FILE_VERSION
#define OMBCONV_FILE_VERSION "1, 0, 0, 2"
#endif
inline constexpr const char* kFileVersion = OMBCONV_FILE_VERSION;

// "1, 0, 0, 2" gives "1.002": each comma-separated part trimmed of blanks, the first part, a
// point, then the others joined without separators. Without a comma the number is empty.
std::string VersionNumberOf(std::string_view fileVersion);

// "V 1.002  ": the text shown after the title.
std::string VersionTextOf(std::string_view fileVersion);

// "ombconv  V 1.002  ": the dialog's own title, two blanks, the version text.
std::string TitleWithVersion(std::string_view title, std::string_view versionText);

}  // namespace vsp::converter
