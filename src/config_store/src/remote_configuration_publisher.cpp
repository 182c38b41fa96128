#include "oxel/configuration/local_configuration.h"

namespace oxel::configuration {

namespace {

// Stands in for the remote configuration protocol while a document has no remote side: no remote
// source is subscribed, so every change is accepted and goes nowhere.
class DetachedRemotePublisher final : public IRemoteConfigurationPublisher {
 public:
  bool SendConfigurationUpdates(const ConfigurationChange&, uint64_t, bool) override { return true; }
  bool StartServing(ITransportServer&, ILocalConfiguration&) override { return false; }
};

}  // namespace

std::shared_ptr<IRemoteConfigurationPublisher> CreateRemoteConfigurationPublisher() {
  return std::make_shared<DetachedRemotePublisher>();
}

}  // namespace oxel::configuration
