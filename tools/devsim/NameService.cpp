/*
 * Serves one short exchange per connection: collect a greeting, look up its COM number, send an
 * address or a refusal. Sessions live in a map under increasing ids, and callbacks and timers
 * carry the id instead of a pointer, so one that comes after the session has ended finds nothing
 * and returns. OnAccept creates a session, OnData drives it, and End removes it, whether the cause
 * is the peer, a bad greeting, a refusal or the idle timer.
 */
#include "tools/devsim/NameService.h"

#include "tools/devsim/CommandProtocol.h"
#include "tools/devsim/Greeting.h"

namespace vsp::devsim {

std::optional<NameAnswer> ParseNameAnswer(const std::string& text, std::string* error) {
  NameAnswer answer;
  if (text == "refuse") {
    answer.refuse = true;
    return answer;
  }
  if (ParseIpv4(text, &answer.address)) return answer;
  *error = "bad name answer '" + text + "' (an IPv4 address or refuse)";
  return std::nullopt;
}

std::string NameAnswerText(const NameAnswer& answer) {
  return answer.refuse ? "refuse" : FormatIpv4(answer.address);
}

NameService::NameService(EventLoop& loop, FrameLog& log, std::string address, uint16_t port)
    : loop_(loop),
      log_(log),
      listener_(loop, std::move(address), port,
                [this](int fd, const std::string& peer) { OnAccept(fd, peer); }) {}

// Sessions are closed directly rather than through End, which would erase from the map being
// iterated.
NameService::~NameService() {
  for (auto& [id, session] : sessions_) {
    loop_.Cancel(session.timer);
    session.connection->Close();
  }
}

bool NameService::Open(std::string* error) {
  std::string why;
  if (listener_.Open(&why)) return true;
  *error = "name service: " + why;
  return false;
}

void NameService::OnAccept(int fd, const std::string& peer) {
  const uint64_t id = nextId_++;
  Session& session = sessions_[id];
  session.connection = Connection::Create(loop_, fd, peer);
  Connection::Callbacks callbacks;
  callbacks.onData = [this, id](const uint8_t* data, size_t size) { OnData(id, data, size); };
  callbacks.onClosed = [this, id](const std::string&) { End(id); };
  session.connection->Start(std::move(callbacks));
  // Runs from the accept and is not restarted by data, so it also ends a connection whose greeting
  // never becomes complete.
  session.timer = loop_.After(kIdleMs, [this, id] {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // The timer has fired, so its id is cleared before End passes it to Cancel.
    it->second.timer = 0;
    log_.ServiceEvent("name", "closing the idle connection of " + it->second.connection->Peer());
    End(id);
  });
  log_.ServiceEvent("name", "connection from " + peer);
}

void NameService::OnData(uint64_t id, const uint8_t* data, size_t size) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& session = it->second;
  if (session.answered) return;  // the driver has nothing more to say; ignore it
  // Stores at most 12 bytes in total: with 10 held and 5 arriving, 2 are copied and the rest
  // dropped.
  const size_t room = kGreetingSize - session.received.size();
  session.received.insert(session.received.end(), data, data + (size < room ? size : room));
  uint32_t com = 0;
  std::string error;
  switch (ParseGreeting(session.received.data(), session.received.size(), &com, &error)) {
    case GreetingResult::NeedMore:
      return;
    case GreetingResult::Malformed:
      log_.ServiceEvent("name", "malformed greeting from " + session.connection->Peer() + ": " +
                                    error + "; closing");
      End(id);
      return;
    case GreetingResult::Ok:
      break;
  }
  session.answered = true;
  const std::optional<NameAnswer> answer = answers_.For(com);
  if (!answer || answer->refuse) {
    session.connection->Send(kServiceRefusal.data(), kServiceRefusal.size());
    log_.ServiceEvent("name", "COM" + std::to_string(com) + ": refused");
    End(id);
    return;
  }
  // After an address is sent the session stays in the map; End runs when the connection closes or
  // the timer fires.
  const auto reply = MakeNameAnswer(answer->address);
  session.connection->Send(reply.data(), reply.size());
  log_.ServiceEvent("name", "COM" + std::to_string(com) + ": " + FormatIpv4(answer->address) +
                                " (" + HexBytes(reply.data(), reply.size()) + ")");
}

void NameService::End(uint64_t id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  loop_.Cancel(it->second.timer);
  // A refusal may still be on its way out: it goes, then the connection closes itself.
  it->second.connection->CloseWhenFlushed();
  sessions_.erase(it);
}

}  // namespace vsp::devsim
