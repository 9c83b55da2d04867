// A CGI command to the video server: one HTTP GET or POST to its address and HTTP port, with the
// user's credentials given when the server asks for them. The call waits for the reply; user
// input is held back meanwhile, timers and sockets keep running.
#pragma once

#include <cstdint>
#include <string>

namespace vsp::testbed {

struct HttpCommandRequest {
  std::string verb;  // "GET" or "POST", in any case
  std::string host;  // an IPv4 or IPv6 address; no name is looked up
  int32_t port = 80;
  // Path and query, e.g. "/cgi-bin/set.cgi?a=1"; a missing leading '/' is added. A POST sends
  // the query as its form-encoded body.
  std::string command;
  std::string user;  // answered to the server's challenge (Basic or Digest); empty: none
  std::string password;
  int timeoutMs = 15000;       // for the whole exchange
  int64_t maxReply = 1 << 20;  // larger replies are refused
};

struct HttpCommandOutcome {
  bool ok = false;
  int status = 0;     // the HTTP status, 0 when none arrived
  std::string body;   // the reply's body when ok
  std::string error;  // why not, for the user
};

// Sends the command. Redirects are not followed and no proxy is used: the command goes to the
// server named and nowhere else.
HttpCommandOutcome SendHttpCommand(const HttpCommandRequest& request);

}  // namespace vsp::testbed
