// Stand-in for the local name service: on its port (127.0.0.1, the driver's FQDNPort) it takes
// the 12-byte greeting and answers with the device server's address for that COM number, as
// "OK", two zero bytes and the address low byte first, or refuses with "NO". After the answer
// it waits for the driver to drop the connection.
#pragma once

#include <cstdint>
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

struct NameAnswer {
  bool refuse = false;
  uint32_t address = 0;  // first octet in the most significant byte; 0 is answered as it is
};

// "refuse" or a dotted IPv4 address.
std::optional<NameAnswer> ParseNameAnswer(const std::string& text, std::string* error);
std::string NameAnswerText(const NameAnswer& answer);

class NameService {
 public:
  static constexpr int64_t kIdleMs = 30000;  // a connection left open after the answer

  NameService(EventLoop& loop, FrameLog& log, std::string address, uint16_t port);
  ~NameService();

  bool Open(std::string* error);
  uint16_t Port() const { return listener_.Port(); }
  const std::string& Address() const { return listener_.Address(); }

  // The answer to a greeting for each COM number; none configured: refused.
  ComTable<NameAnswer>& answers() { return answers_; }

 private:
  struct Session {
    std::shared_ptr<Connection> connection;
    std::vector<uint8_t> received;
    bool answered = false;
    EventLoop::Id timer = 0;
  };
  void OnAccept(int fd, const std::string& peer);
  void OnData(uint64_t id, const uint8_t* data, size_t size);
  void End(uint64_t id);

  EventLoop& loop_;
  FrameLog& log_;
  Listener listener_;
  ComTable<NameAnswer> answers_{NameAnswerText};
  std::map<uint64_t, Session> sessions_;
  uint64_t nextId_ = 1;
};

}  // namespace vsp::devsim
