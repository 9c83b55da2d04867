// Which kernel links become ttys, and under which file name.
#include <gtest/gtest.h>

#include "driver/tty/TtyFrontEnd.h"

namespace vsplink::tty {
namespace {

TEST(FrontEndNamesTest, OnlyComLinksInTheDosNamespaceBecomeTtys) {
  const struct {
    std::u16string link;
    std::string name;
  } cases[] = {
      {u"\\DosDevices\\COM5", "COM5"},
      {u"\\??\\COM12", "COM12"},
      {u"\\GLOBAL??\\com256", "COM256"},
      {u"\\dosdevices\\Com1", "COM1"},
      {u"\\DosDevices\\COM999", "COM999"},
      {u"\\DosDevices\\COM0", ""},
      {u"\\DosDevices\\COM05", ""},
      {u"\\DosDevices\\COM1000", ""},
      {u"\\DosDevices\\COM", ""},
      {u"\\DosDevices\\LPT1", ""},
      {u"\\DosDevices\\COM5\\x", ""},
      {u"\\DosDevices\\COM5.", ""},
      {u"\\DosDevices\\..\\COM5", ""},
      {u"\\DosDevices\\COM/5", ""},
      {u"\\Device\\COM5", ""},
      {u"COM5", ""},
      {u"\\??\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link.begin(), c.link.end()));
    EXPECT_EQ(TtyFrontEnd::PortNameOf(c.link), c.name);
  }
}

}  // namespace
}  // namespace vsplink::tty
