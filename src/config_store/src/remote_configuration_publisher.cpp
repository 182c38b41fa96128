#include "oxel/config_store/local_configuration.h"
#include "oxel/config_store/remote_configuration_protocol.h"

namespace oxel::configuration {

// Every document speaks the remote configuration protocol through a handler of its own; without a
// transport server or remote subscribers the handler accepts each change and sends nothing.
std::shared_ptr<IRemoteConfigurationPublisher> CreateRemoteConfigurationPublisher() {
  return std::make_shared<ProtocolHandler>();
}

}  // namespace oxel::configuration
