#pragma once

// The configuration-server link of the central gateway object in one piece: the frame parser, the
// MT5 configuration API handler, the socket event handler and, once started, the TLS connection. The
// gateway builds it at construction, checks IsValid, calls Start when its configuration holds a token
// and a sender id, OnTimer on every step of its 100 ms timer and Close when it stops.
//
// Thread safety: every operation may be called from any thread; OnTimer may run on the timer thread
// while Start runs on another (the connection is published whole or not at all).

#include <memory>
#include <string>

#include "oxel/core/time.h"

namespace oxel::log {
class ILoggerManager;
}  // namespace oxel::log

namespace oxel::tcp {
class ITcpThreadPool;
}  // namespace oxel::tcp

namespace oxel::metatrader {
class IConfiguration;
class IGatewayConfigurationApiHandler;
class IMatchingEngineCollection;
class IMtEventPublishPort;
class IMtGroupNameCollection;
class IQuotesMonitor;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

struct Mt5ConfigurationLinkParts {
  std::shared_ptr<metatrader::IMatchingEngineCollection> matching_engines;
  std::shared_ptr<metatrader::IConfiguration> configuration;
  std::shared_ptr<log::ILoggerManager> logger_manager;
  std::shared_ptr<metatrader::IMtEventPublishPort> publish_port;
  std::shared_ptr<metatrader::IMtGroupNameCollection> group_names;
  std::shared_ptr<metatrader::IQuotesMonitor> quotes_monitor;
  // The link's own pool (the gateway makes one of 2 threads); must outlive the link.
  std::shared_ptr<tcp::ITcpThreadPool> tcp_thread_pool;
  // metatrader::GetConfigServerCaFile(args): extra trusted roots, empty for the system's only.
  std::string ca_file;
};

class IMt5ConfigurationLink {
 public:
  // Closes the connection and waits for its events to end.
  virtual ~IMt5ConfigurationLink() = default;
  // The handler and the socket event handler are valid. Nothing is logged here: the gateway checks
  // each at its own place among its construction checks.
  virtual bool IsValid() const = 0;
  virtual bool IsHandlerValid() const = 0;
  virtual bool IsEventHandlerValid() const = 0;
  // Builds the connection to the configuration's server endpoint and connects; false, logged
  // ("checks failed ['!gw_connection_->IsValid()']" or "Connect() failed"), when it cannot.
  virtual bool Start() = 0;
  // The reconnection step; nothing before Start or after Close.
  virtual void OnTimer(core::TimePoint now) = 0;
  // Closes the connection for good; nothing is retried afterwards.
  virtual void Close() = 0;
  // For tests and diagnostics.
  virtual std::shared_ptr<metatrader::IGatewayConfigurationApiHandler> GetHandler() const = 0;
  virtual bool IsConnected() const = 0;
};

// Never null; the caller checks IsValid.
std::unique_ptr<IMt5ConfigurationLink> CreateMt5ConfigurationLink(Mt5ConfigurationLinkParts parts);

}  // namespace oxel::mt5
