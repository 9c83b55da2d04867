// What the search dialog needs of a video-server search: start it, hear of every server found
// and of the end of the search cycle, stop it. MakeSystemSearchSource gives the system's own
// search; tests hand the dialog a source of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vsp::manager::ui {

// One server a search found.
struct FoundServer {
  uint16_t modelCode = 0;
  std::string modelName;  // the reply's model name, up to its first zero byte
  std::array<uint8_t, 6> mac{};
  uint32_t serverAddress = 0;     // network byte order
  uint32_t interfaceAddress = 0;  // network byte order: the local interface that heard it
};

enum class SearchEvent {
  Found,       // a server not reported before; the record is given
  CycleEnded,  // the search cycle is over (no record)
};

class SearchSource {
 public:
  using Callback = std::function<void(SearchEvent event, const FoundServer* server)>;

  virtual ~SearchSource() = default;
  // Starts one search. `callback` may run on any thread (also within Start), one call at a
  // time, until Stop has returned.
  virtual void Start(Callback callback) = 0;
  // Ends the search. Once it returns the callback is not called again. Harmless when the search
  // was never started or is stopped already.
  virtual void Stop() = 0;
};

// The search on the local networks (a UDP broadcast from every local address).
std::unique_ptr<SearchSource> MakeSystemSearchSource();

// The servers the dialogs list: the model name holds "Ombrix" and the model code's high byte
// is not 0x88.
bool IsListedServer(const FoundServer& server);
// A listed server of these models has two serial ports; any other has one.
int ServerPortCount(const FoundServer& server);

// "00:1A:2B:3C:4D:5E".
std::string MacText(const std::array<uint8_t, 6>& mac);
// The model name as the lists show it: bytes that are not printable become '?'.
std::string ModelText(const FoundServer& server);

}  // namespace vsp::manager::ui
