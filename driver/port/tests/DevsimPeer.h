// A devsim run beside a port test: the test's port talks to it over loopback, the test reads what
// it received through its control socket.
#pragma once

#include <string>
#include <vector>

#include "tools/devsim/tests/DevsimFixture.h"

namespace vsplink::testing {

class DevsimPeer : public vsp::devsim::testing::DevsimTest {
 public:
  explicit DevsimPeer(std::vector<std::string> args) { Start(std::move(args)); }
  ~DevsimPeer() override { TearDown(); }
  void TestBody() override {}

  using DevsimTest::CommandPort;
  using DevsimTest::DataPort;
  using DevsimTest::LoggedFrames;
  using DevsimTest::Ok;
  using DevsimTest::WaitForPortState;
  uint16_t NamePort() const { return namePort_; }
  uint16_t SecurePort() const { return securePort_; }

  // The opcodes of the frames `port` received, in order.
  std::vector<int> Opcodes(int port) {
    std::vector<int> opcodes;
    for (const std::string& frame : LoggedFrames(port)) {
      opcodes.push_back(std::stoi(frame.substr(0, 2), nullptr, 16));
    }
    return opcodes;
  }
};

}  // namespace vsplink::testing
