// The system's video-server search behind the search dialog's interface: the UDP broadcast
// search of manager/discovery, its servers handed on as FoundServer records.
#include <cstring>

#include "manager/discovery/VSock.h"
#include "manager/ui/SearchSource.h"

namespace vsp::manager::ui {
namespace {

class SystemSearchSource : public SearchSource {
 public:
  void Start(Callback callback) override {
    callback_ = std::move(callback);
    search_.SetCallback(this, &SystemSearchSource::OnEvent);
    search_.StartThreads();
    search_.StartSearch(5000);
  }

  // StopSearch ends the delivery thread, so no callback runs once it has returned.
  void Stop() override { search_.StopSearch(); }

 private:
  static int OnEvent(void* target, int event, const discovery::DiscoveredDevice* device) {
    auto* self = static_cast<SystemSearchSource*>(target);
    if (!self->callback_) return 0;
    if (event == discovery::VSock::kEventFound && device != nullptr) {
      FoundServer server;
      server.modelCode = device->modelCode;
      server.modelName = discovery::ModelNameText(device->modelName);
      std::memcpy(server.mac.data(), device->mac, server.mac.size());
      server.serverAddress = device->serverAddress;
      server.interfaceAddress = device->interfaceAddress;
      self->callback_(SearchEvent::Found, &server);
    } else if (event == discovery::VSock::kEventThreadsFailed) {
      self->callback_(SearchEvent::CycleEnded, nullptr);
    }
    return 0;
  }

  Callback callback_;
  discovery::VSock search_;
};

}  // namespace

std::unique_ptr<SearchSource> MakeSystemSearchSource() {
  return std::make_unique<SystemSearchSource>();
}

}  // namespace vsp::manager::ui
