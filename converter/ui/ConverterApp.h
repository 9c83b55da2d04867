// The converter's window program: one window per user, run until it is closed.
#pragma once

#include "converter/ui/ConverterServices.h"

namespace vsp::converter {

inline constexpr const char* kTextMutexFailed = "Can't create mutex!";
// Where QSettings keeps the program's settings.
inline constexpr const char* kSettingsOrganization = "vsplink";
inline constexpr const char* kSettingsApplication = "ombconv";

class CConverterApp {
 public:
  CConverterApp(int& argc, char** argv, ConverterServices services = {});

  // Takes the single-instance lock in the user's runtime folder before anything else. A second
  // window of the same user ends at once, without a message and without touching the display
  // (exit status 0); a lock that cannot be taken is shown as "Can't create mutex!" (exit status
  // 1). Without any display the program says so and ends with status 2. Otherwise shows the
  // converter window and returns 0 once it is closed.
  int Run();

 private:
  int& argc_;
  char** argv_;
  ConverterServices services_;
};

}  // namespace vsp::converter
