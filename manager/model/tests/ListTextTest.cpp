/*
 * Checks the texts the port list shows for address, mode and serial parameters, including how
 * values outside the known tables are displayed.
 */
#include "manager/model/ListText.h"

#include <gtest/gtest.h>

#include "manager/model/tests/ManagerFixture.h"

namespace vsp::manager {
namespace {

using testing::Port;

TEST(ListTextTest, AddressShowsTheServerSerialPortOfKnownDataPorts) {
  // Two ranges of data ports map to server serial ports: 950 to 965 give Port1 to Port16 (number
  // minus 949), 982 to 997 give Port17 to Port32 (minus 965). The neighbours on both sides get no
  // suffix.
  const std::pair<uint16_t, const char*> cases[] = {
      {949, "10.0.0.1  949:2"},          {950, "10.0.0.1  950:2 (Port1)"},
      {965, "10.0.0.1  965:2 (Port16)"}, {966, "10.0.0.1  966:2"},
      {982, "10.0.0.1  982:2 (Port17)"}, {997, "10.0.0.1  997:2 (Port32)"},
      {998, "10.0.0.1  998:2"},          {4001, "10.0.0.1  4001:2"}};
  for (const auto& [dataPort, text] : cases) {
    EXPECT_EQ(AddressText(Port("10.0.0.1", dataPort, 2, 1)), text);
  }
  // The all-ones address is shown as empty, which leaves the two separating blanks in front.
  EXPECT_EQ(AddressText(Port("255.255.255.255", 4001, 4002, 1)), "  4001:4002");
}

TEST(ListTextTest, ModeAndParameterTexts) {
  _COMINFO r = NewPortDefaults();
  EXPECT_EQ(ModeText(r), "Hi-Performance, FIFO Enable, Fast Flush Enable");
  EXPECT_EQ(ParameterText(r), "9600, None, 8, 1, None flow");
  r.txMode = 1;
  // The two flags run in opposite senses: fifo 1 reads as disabled, and so does fastFlush 0.
  r.fifo = 1;
  r.fastFlush = 0;
  // Has no effect on the text until enableSecure is set as well.
  r.keepSecureConn = 1;
  EXPECT_EQ(ModeText(r), "Classical, FIFO Disable, Fast Flush Disable");
  r.enableSecure = 1;
  EXPECT_EQ(ModeText(r), "Classical, FIFO Disable, Fast Flush Disable, Secure, Keep-conn");
  r.baudIndex = 19;
  r.parityIndex = 4;
  r.dataBitsIndex = 0;
  r.stopBitsIndex = 1;
  r.flowIndex = 2;
  EXPECT_EQ(ParameterText(r), "921600, Space, 5, 1.5, XON/XOFF flow");
  r.baudIndex = 20;  // out of range: shown as the default, never read past the table
  r.flowIndex = 1000;
  EXPECT_EQ(ParameterText(r), "9600, Space, 5, 1.5, None flow");
}

}  // namespace
}  // namespace vsp::manager
