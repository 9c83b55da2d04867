// The whole simulated device side: the serial ports of one or more device servers, the
// stand-ins for the local name and secure-connection services, the video servers answering
// the manager's search, and the frame log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/DevicePort.h"
#include "tools/devsim/EventLoop.h"
#include "tools/devsim/FrameLog.h"
#include "tools/devsim/NameService.h"
#include "tools/devsim/SearchResponder.h"
#include "tools/devsim/SecureService.h"

namespace vsp::devsim {

struct SimulatorConfig {
  std::string address = "127.0.0.1";
  std::vector<PortConfig> ports;
  std::optional<uint16_t> namePort;  // run the name service (0: any free port)
  std::vector<std::pair<std::optional<uint32_t>, NameAnswer>> nameAnswers;  // nullopt COM: "*"
  std::optional<uint16_t> securePort;
  std::vector<std::pair<std::optional<uint32_t>, SecureRoute>> secureRoutes;
  std::vector<SearchServer> searchServers;  // answer the manager's search (none: no responder)
  uint16_t searchPort = kDefaultSearchPort;
  std::string logFile;
  bool echoEvents = false;  // events on stderr
};

class Simulator {
 public:
  Simulator(EventLoop& loop, SimulatorConfig config);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens everything; on failure says what and leaves nothing listening.
  bool Open(std::string* error);

  EventLoop& loop() { return loop_; }
  FrameLog& log() { return log_; }
  size_t PortCount() const { return ports_.size(); }
  DevicePort* Port(int number);  // nullptr when there is no such port
  NameService* name() { return name_.get(); }
  SecureService* secure() { return secure_.get(); }
  SearchResponder* search() { return search_.get(); }

 private:
  EventLoop& loop_;
  SimulatorConfig config_;
  FrameLog log_;
  std::vector<std::unique_ptr<DevicePort>> ports_;
  std::unique_ptr<NameService> name_;
  std::unique_ptr<SecureService> secure_;
  std::unique_ptr<SearchResponder> search_;
};

}  // namespace vsp::devsim
