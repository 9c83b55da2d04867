// Stand-in for the local secure-connection service: on its port (127.0.0.1, the driver's
// SecureTCPPort) it takes the 12-byte greeting of a port's data channel, connects onwards to
// that port's device data port, answers "OK" once that connection stands, and from then on
// relays the bytes unchanged both ways. A COM number without a route, a refused route, or a
// device that cannot be reached gets "NO" and the connection is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/devsim/ComTable.h"
#include "tools/devsim/Connection.h"
#include "tools/devsim/EventLoop.h"
#include "tools/devsim/FrameLog.h"
#include "tools/devsim/Listener.h"

namespace vsp::devsim {

struct SecureRoute {
  enum class Kind { Refuse, Port, Endpoint };
  Kind kind = Kind::Refuse;
  int port = 0;          // Kind::Port: a serial port of this simulator
  uint32_t address = 0;  // Kind::Endpoint
  uint16_t tcpPort = 0;
};

// "refuse", a serial port number ("2"), or "ADDR:PORT".
std::optional<SecureRoute> ParseSecureRoute(const std::string& text, std::string* error);
std::string SecureRouteText(const SecureRoute& route);

class SecureService {
 public:
  // Finds the data channel address of serial port `port`; false when there is no such port.
  using PortResolver = std::function<bool(int port, uint32_t* address, uint16_t* tcpPort)>;
  static constexpr int64_t kConnectTimeoutMs = 5000;
  static constexpr size_t kHighWater = 65536;

  SecureService(EventLoop& loop, FrameLog& log, std::string address, uint16_t port,
                PortResolver resolver);
  ~SecureService();

  bool Open(std::string* error);
  uint16_t Port() const { return listener_.Port(); }
  const std::string& Address() const { return listener_.Address(); }

  // Where the data channel of each COM number is relayed; none configured: refused.
  ComTable<SecureRoute>& routes() { return routes_; }

 private:
  struct Relay {
    std::shared_ptr<Connection> client;
    std::shared_ptr<Connection> device;
    std::unique_ptr<Connector> connector;
    std::vector<uint8_t> greeting;
    std::vector<uint8_t> early;  // bytes after the greeting, before the device connection
    uint32_t com = 0;
    bool greeted = false;
  };
  void OnAccept(int fd, const std::string& peer);
  void OnClientData(uint64_t id, const uint8_t* data, size_t size);
  void OnDeviceConnected(uint64_t id, int fd, const std::string& error);
  void Refuse(uint64_t id, const std::string& why);
  void End(uint64_t id);

  EventLoop& loop_;
  FrameLog& log_;
  Listener listener_;
  PortResolver resolver_;
  ComTable<SecureRoute> routes_{SecureRouteText};
  std::map<uint64_t, std::unique_ptr<Relay>> relays_;
  uint64_t nextId_ = 1;
};

}  // namespace vsp::devsim
