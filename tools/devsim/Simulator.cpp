/*
 * Builds the simulated device side from its configuration and opens it in a fixed order: log file,
 * serial ports, name service, secure service, search responder. The last three are created only
 * when configured. A step that fails drops everything that was opened to listen before it, so a
 * new step needs its own reset in each later failure branch.
 */
#include "tools/devsim/Simulator.h"

namespace vsp::devsim {

Simulator::Simulator(EventLoop& loop, SimulatorConfig config)
    : loop_(loop), config_(std::move(config)), log_([&loop] { return loop.NowMs(); }) {}

Simulator::~Simulator() = default;

bool Simulator::Open(std::string* error) {
  if (!config_.logFile.empty() && !log_.OpenFile(config_.logFile, error)) return false;
  if (config_.echoEvents) log_.SetEventEcho(stderr);
  for (const PortConfig& portConfig : config_.ports) {
    auto port = std::make_unique<DevicePort>(loop_, log_, portConfig);
    if (!port->Open(error)) {
      ports_.clear();
      return false;
    }
    ports_.push_back(std::move(port));
  }
  if (config_.namePort) {
    name_ = std::make_unique<NameService>(loop_, log_, config_.address, *config_.namePort);
    for (const auto& [com, answer] : config_.nameAnswers) name_->answers().Set(com, answer);
    if (!name_->Open(error)) {
      ports_.clear();
      name_.reset();
      return false;
    }
  }
  if (config_.securePort) {
    // Runs when a connection needs its route, not during Open, so it reports the port's data
    // address as it is at that moment. An address that does not parse counts as no such port.
    auto resolver = [this](int number, uint32_t* address, uint16_t* tcpPort) {
      DevicePort* port = Port(number);
      if (port == nullptr || !ParseIpv4(port->address(), address)) return false;
      *tcpPort = port->DataPort();
      return true;
    };
    secure_ = std::make_unique<SecureService>(loop_, log_, config_.address, *config_.securePort,
                                              resolver);
    for (const auto& [com, route] : config_.secureRoutes) secure_->routes().Set(com, route);
    if (!secure_->Open(error)) {
      ports_.clear();
      name_.reset();
      secure_.reset();
      return false;
    }
  }
  if (!config_.searchServers.empty()) {
    search_ =
        std::make_unique<SearchResponder>(loop_, log_, config_.searchPort, config_.searchServers);
    if (!search_->Open(error)) {
      ports_.clear();
      name_.reset();
      secure_.reset();
      search_.reset();
      return false;
    }
  }
  return true;
}

DevicePort* Simulator::Port(int number) {
  // Serial ports are numbered from 1 in configuration order: Port(1) is ports_[0].
  if (number < 1 || static_cast<size_t>(number) > ports_.size()) return nullptr;
  return ports_[static_cast<size_t>(number) - 1].get();
}

}  // namespace vsp::devsim
