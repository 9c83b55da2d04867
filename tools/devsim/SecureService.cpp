/*
 * Accepts TCP connections, reads from each a greeting that carries a COM number, and joins the
 * connection to the device address its route gives. Each connection is a Relay in relays_, and the
 * callbacks carry its id instead of a pointer, so a late one looks the id up, finds nothing and
 * stops. OnAccept adds the entry, OnClientData gathers the greeting and starts the Connector,
 * OnDeviceConnected joins the two sides, and End removes the entry. Reading from one side pauses
 * while the other side's queue is above kHighWater and resumes once that queue is empty.
 */
#include "tools/devsim/SecureService.h"

#include <unistd.h>

#include <charconv>

#include "tools/devsim/Greeting.h"

namespace vsp::devsim {

std::optional<SecureRoute> ParseSecureRoute(const std::string& text, std::string* error) {
  SecureRoute route;
  if (text == "refuse") return route;
  const size_t colon = text.rfind(':');
  const std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check is what rejects
  // "2x"; a number too large for unsigned sets failure.
  const bool numeric =
      !number.empty() && failure == std::errc() && end == number.data() + number.size();
  if (colon == std::string::npos && numeric && value >= 1) {
    route.kind = SecureRoute::Kind::Port;
    route.port = static_cast<int>(value);
    return route;
  }
  if (colon != std::string::npos && numeric && value >= 1 && value <= 65535 &&
      ParseIpv4(text.substr(0, colon), &route.address)) {
    route.kind = SecureRoute::Kind::Endpoint;
    route.tcpPort = static_cast<uint16_t>(value);
    return route;
  }
  *error = "bad secure route '" + text + "' (a serial port number, ADDR:PORT or refuse)";
  return std::nullopt;
}

std::string SecureRouteText(const SecureRoute& route) {
  switch (route.kind) {
    case SecureRoute::Kind::Refuse:
      return "refuse";
    case SecureRoute::Kind::Port:
      return std::to_string(route.port);
    case SecureRoute::Kind::Endpoint:
      return FormatIpv4(route.address) + ":" + std::to_string(route.tcpPort);
  }
  return "?";
}

SecureService::SecureService(EventLoop& loop, FrameLog& log, std::string address, uint16_t port,
                             PortResolver resolver)
    : loop_(loop),
      log_(log),
      listener_(loop, std::move(address), port,
                [this](int fd, const std::string& peer) { OnAccept(fd, peer); }),
      resolver_(std::move(resolver)) {}

SecureService::~SecureService() {
  for (auto& [id, relay] : relays_) {
    relay->client->Close();
    if (relay->device) relay->device->Close();
  }
}

bool SecureService::Open(std::string* error) {
  std::string why;
  if (listener_.Open(&why)) return true;
  *error = "secure service: " + why;
  return false;
}

void SecureService::OnAccept(int fd, const std::string& peer) {
  // Ids only count up, so a callback left from an ended relay cannot reach a newer one.
  const uint64_t id = nextId_++;
  auto relay = std::make_unique<Relay>();
  relay->client = Connection::Create(loop_, fd, peer);
  Connection::Callbacks callbacks;
  callbacks.onData = [this, id](const uint8_t* data, size_t size) { OnClientData(id, data, size); };
  callbacks.onClosed = [this, id](const std::string&) { End(id); };
  callbacks.onEmpty = [this, id] {
    // The driver has taken what the device sent: read from the device again.
    auto it = relays_.find(id);
    if (it != relays_.end() && it->second->device) it->second->device->PauseReading(false);
  };
  relay->client->Start(std::move(callbacks));
  relays_.emplace(id, std::move(relay));
  log_.ServiceEvent("secure", "connection from " + peer);
}

void SecureService::OnClientData(uint64_t id, const uint8_t* data, size_t size) {
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  Relay& relay = *it->second;
  if (relay.device) {
    relay.device->Send(data, size);
    // The client stays paused until the device connection's onEmpty resumes it, which bounds what
    // a slow device can pile up here.
    if (relay.device->Pending() > kHighWater) relay.client->PauseReading(true);
    return;
  }
  if (relay.greeted) {
    relay.early.insert(relay.early.end(), data, data + size);
    if (relay.early.size() > kHighWater) relay.client->PauseReading(true);
    return;
  }
  // Only the bytes still missing go into the greeting. With 5 of the 12 held and 10 arriving, room
  // is 7, so 7 complete it and the other 3 become early data for the device.
  const size_t room = kGreetingSize - relay.greeting.size();
  const size_t take = size < room ? size : room;
  relay.greeting.insert(relay.greeting.end(), data, data + take);
  std::string error;
  switch (ParseGreeting(relay.greeting.data(), relay.greeting.size(), &relay.com, &error)) {
    case GreetingResult::NeedMore:
      return;
    case GreetingResult::Malformed:
      log_.ServiceEvent(
          "secure", "malformed greeting from " + relay.client->Peer() + ": " + error + "; closing");
      End(id);
      return;
    case GreetingResult::Ok:
      break;
  }
  relay.greeted = true;
  relay.early.assign(data + take, data + size);
  const std::optional<SecureRoute> route = routes_.For(relay.com);
  uint32_t address = 0;
  uint16_t tcpPort = 0;
  if (!route || route->kind == SecureRoute::Kind::Refuse) {
    Refuse(id, route ? "refused" : "no route");
    return;
  }
  if (route->kind == SecureRoute::Kind::Port) {
    // Without a resolver, a serial port route ends like one to a port that does not exist.
    if (!resolver_ || !resolver_(route->port, &address, &tcpPort)) {
      Refuse(id, "no serial port " + std::to_string(route->port));
      return;
    }
  } else {
    address = route->address;
    tcpPort = route->tcpPort;
  }
  relay.connector = std::make_unique<Connector>(
      loop_, address, tcpPort, kConnectTimeoutMs,
      [this, id](int fd, const std::string& why) { OnDeviceConnected(id, fd, why); });
}

void SecureService::OnDeviceConnected(uint64_t id, int fd, const std::string& error) {
  // The client may have gone while the connection was being made; the new socket then has no owner
  // and must be closed here.
  auto it = relays_.find(id);
  if (it == relays_.end()) {
    if (fd >= 0) ::close(fd);
    return;
  }
  Relay& relay = *it->second;
  // The connector is done: release it after this round (we are inside its callback).
  loop_.Defer([connector = std::shared_ptr<Connector>(std::move(relay.connector))] {});
  if (fd < 0) {
    Refuse(id, "device not reachable: " + error);
    return;
  }
  relay.device = Connection::Create(loop_, fd, "device");
  Connection::Callbacks callbacks;
  callbacks.onData = [this, id](const uint8_t* data, size_t size) {
    auto found = relays_.find(id);
    if (found == relays_.end()) return;
    Relay& r = *found->second;
    r.client->Send(data, size);
    if (r.client->Pending() > kHighWater) r.device->PauseReading(true);
  };
  callbacks.onEmpty = [this, id] {
    auto found = relays_.find(id);
    if (found != relays_.end()) found->second->client->PauseReading(false);
  };
  callbacks.onClosed = [this, id](const std::string&) { End(id); };
  relay.device->Start(std::move(callbacks));
  relay.client->Send(kServiceAccepted.data(), kServiceAccepted.size());
  if (!relay.early.empty()) {
    relay.device->Send(std::move(relay.early));
    relay.early.clear();
  }
  // Lifts the pause that OnClientData sets when more than kHighWater early bytes arrive before the
  // device is connected.
  relay.client->PauseReading(false);
  log_.ServiceEvent("secure", "COM" + std::to_string(relay.com) + ": relaying " +
                                  relay.client->Peer() + " to the device");
}

void SecureService::Refuse(uint64_t id, const std::string& why) {
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  // The refusal has to be queued before End, which drops the relay but lets queued bytes go out
  // first.
  it->second->client->Send(kServiceRefusal.data(), kServiceRefusal.size());
  log_.ServiceEvent("secure", "COM" + std::to_string(it->second->com) + ": " + why + ", \"NO\"");
  End(id);
}

// Can be called again for the same id: closing one side may report back through onClosed, and the
// second call finds no entry. References into the relay are invalid afterwards, so callers return
// at once.
void SecureService::End(uint64_t id) {
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  // Whatever one side still has to deliver goes out before that side closes.
  it->second->client->CloseWhenFlushed();
  if (it->second->device) it->second->device->CloseWhenFlushed();
  if (it->second->connector) {
    loop_.Defer([connector = std::shared_ptr<Connector>(std::move(it->second->connector))] {});
  }
  relays_.erase(it);
}

}  // namespace vsp::devsim
