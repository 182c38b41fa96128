/*
 * Builds the configuration API handler and the socket event handler once, then connects them to
 * the gateway through a connection that each Start makes anew. Bytes cross the message parser
 * handed to the API handler, while socket events enter through the event handler, which shares
 * that API handler. The current connection is the only member replaced after construction, so it
 * is swapped and read under a mutex, and the calls on it run outside the lock.
 */
#include "oxel/config_api/mt5_configuration_link.h"

#include <mutex>

#include "oxel/config_api/gateway_configuration_api_handler.h"
#include "oxel/config_api/gateway_connection.h"
#include "oxel/config_api/message_parser.h"
#include "oxel/core/logger.h"
#include "oxel/gateway_config/configuration.h"

namespace oxel::mt5 {
namespace {

class Mt5ConfigurationLink final : public IMt5ConfigurationLink {
 public:
  // The API handler must exist first, because the event handler is built around it. A failed part
  // does not throw here: it leaves its flag false, and Start then refuses to run.
  explicit Mt5ConfigurationLink(Mt5ConfigurationLinkParts parts) : parts_(std::move(parts)) {
    gw_configuration_api_handler_ = CreateMt5GatewayConfigurationApiHandler(
        parts_.matching_engines, parts_.configuration, protobuf::CreateMessageParser(), parts_.logger_manager,
        parts_.publish_port, parts_.group_names, parts_.quotes_monitor);
    gw_event_handler_ =
        std::make_shared<metatrader::GatewaySocketEventHandler>(parts_.configuration, gw_configuration_api_handler_);
    handler_valid_ = gw_configuration_api_handler_->IsValid();
    event_handler_valid_ = gw_event_handler_->IsValid();
    valid_ = handler_valid_ && event_handler_valid_;
  }

  ~Mt5ConfigurationLink() override {
    std::shared_ptr<metatrader::IGatewayConnection> connection;
    {
      std::lock_guard lock(mutex_);
      connection = std::move(gw_connection_);
    }
    // Closed after the lock is released: the mutex is not recursive, so a callback asking for
    // IsConnected during the close would otherwise deadlock.
    if (connection) connection->Close();
    connection.reset();  // its client waits for the link's events to end
  }

  bool IsValid() const override { return valid_; }
  bool IsHandlerValid() const override { return handler_valid_; }
  bool IsEventHandlerValid() const override { return event_handler_valid_; }

  bool Start() override {
    if (OXEL_CHECK_FAILED(!valid_)) return false;
    const sockets::ClientSocketOptions options = parts_.configuration->GetGatewayTransportOptions();
    metatrader::GatewayConnectionOptions connection_options;
    connection_options.ca_file = parts_.ca_file;
    // This local shadows the member of the same name; the member is reached through this-> in the
    // exchange below.
    auto gw_connection_ = std::make_shared<metatrader::GatewayConnection>(
        parts_.tcp_thread_pool, options.GetRemoteHost(), options.GetRemotePort(), gw_event_handler_,
        connection_options);
    if (OXEL_CHECK_FAILED(!gw_connection_->IsValid())) return false;
    // Given before the previous connection is released, so the handler already has the new pointer
    // when the old object may be destroyed.
    gw_configuration_api_handler_->SetGatewayConnection(gw_connection_.get());
    std::shared_ptr<metatrader::IGatewayConnection> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(this->gw_connection_, gw_connection_);
    }
    if (previous) previous->Close();
    previous.reset();
    // On failure the new connection stays installed, so OnTimer and Close still reach it and a
    // later Start replaces it.
    if (!gw_connection_->Connect()) {
      OXEL_LOG_ERROR("Connect() failed");
      return false;
    }
    return true;
  }

  void OnTimer(core::TimePoint now) override {
    if (const auto connection = Connection()) connection->OnTimer(now);
  }

  void Close() override {
    if (const auto connection = Connection()) connection->Close();
  }

  std::shared_ptr<metatrader::IGatewayConfigurationApiHandler> GetHandler() const override {
    return gw_configuration_api_handler_;
  }

  bool IsConnected() const override {
    const auto connection = Connection();
    return connection && connection->IsConnected();
  }

 private:
  // Returns a shared copy, which keeps the connection alive through the caller's use even if Start
  // swaps it meanwhile; null before the first successful swap.
  std::shared_ptr<metatrader::IGatewayConnection> Connection() const {
    std::lock_guard lock(mutex_);
    return gw_connection_;
  }

  Mt5ConfigurationLinkParts parts_;
  std::shared_ptr<metatrader::IGatewayConfigurationApiHandler> gw_configuration_api_handler_;
  std::shared_ptr<metatrader::GatewaySocketEventHandler> gw_event_handler_;
  mutable std::mutex mutex_;
  std::shared_ptr<metatrader::IGatewayConnection> gw_connection_;
  bool valid_ = false;
  bool handler_valid_ = false;
  bool event_handler_valid_ = false;
};

}  // namespace

std::unique_ptr<IMt5ConfigurationLink> CreateMt5ConfigurationLink(Mt5ConfigurationLinkParts parts) {
  return std::make_unique<Mt5ConfigurationLink>(std::move(parts));
}

}  // namespace oxel::mt5
