#pragma once

// The TLS link to the configuration server: a reconnecting client that verifies the server's
// certificate chain (the system's trusted roots, plus an optional CA file) and its name against the
// configured host, sends the configuration API handler's frames and hands it what arrives. A closed
// link is retried 1000 ms after the close, on the owner's timer steps; after Close nothing is retried.
//
// Thread safety: Connect, OnTimer, Close and the queries may be called from any thread; the link's
// events run one at a time on the threads of the given pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxel/core/time.h"
#include "oxel/transport/options.h"

namespace oxel::tcp {
class ITcpThreadPool;
}  // namespace oxel::tcp

namespace oxel::metatrader {

class IConfiguration;
class IGatewayConfigurationApiHandler;

// A PEM file of certificate authorities trusted for the configuration server besides the system's
// roots (for a private CA):
//   command-line option  --config-server-ca-file=<path>  (or --config-server-ca-file <path>)
//   environment variable OXEL_CONFIG_SERVER_CA_FILE=<path>
// The option wins over the variable. None by default.
inline constexpr char kConfigServerCaFileVariable[] = "OXEL_CONFIG_SERVER_CA_FILE";
inline constexpr char kConfigServerCaFileOption[] = "--config-server-ca-file";
// The CA file from `args` (the program's arguments) or the environment; empty when none is given. A
// file that does not load is said on the console and logged (log::LogOnConsole) with the setting that
// named it and the TLS library's reason, and returned all the same.
std::string GetConfigServerCaFile(const std::vector<std::string>& args,
                                  const transport::EnvironmentLookup& environment = {});

inline constexpr uint32_t kConfigServerReconnectIntervalMs = 1000;
inline constexpr uint32_t kConfigServerConnectTimeoutSeconds = 15;

class IGatewayConnection {
 public:
  virtual ~IGatewayConnection() = default;
  virtual bool IsValid() const = 0;
  // Starts the first attempt; later ones follow closes on the timer steps.
  virtual bool Connect() = 0;
  // One whole frame; false (nothing sent) when the link cannot take it all.
  virtual bool Send(const void* data, size_t data_len) = 0;
  // Closes the link for good: no attempt follows, whatever the timer steps.
  virtual void Close() = 0;
  // Drops the current connection; the next one follows after the reconnect interval.
  virtual void Reconnect() = 0;
  // "address:port" while connected, empty otherwise ("<invalid ip endpoint>" for a link not built).
  virtual std::string GetLocalEndpoint() const = 0;
  virtual std::string GetRemoteEndpoint() const = 0;
  // Starts an attempt when one is due.
  virtual void OnTimer(core::TimePoint now) = 0;
  virtual bool IsConnected() const = 0;
};

// The connection's events as the configuration API sees them.
class IGatewaySocketEventHandler {
 public:
  virtual ~IGatewaySocketEventHandler() = default;
  virtual bool IsValid() const = 0;
  virtual void OnConnected() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnDataReceived(const void* data, size_t data_len) = 0;
};

// Opens the exchange on every connection (the configuration when the gateway has a sender id, else a
// sender id request), resets the handler's parser on every close and hands it the bytes.
class GatewaySocketEventHandler final : public IGatewaySocketEventHandler {
 public:
  GatewaySocketEventHandler(std::shared_ptr<IConfiguration> configuration,
                            std::shared_ptr<IGatewayConfigurationApiHandler> configuration_api_handler);
  bool IsValid() const override;
  void OnConnected() override;
  void OnDisconnected() override;
  void OnDataReceived(const void* data, size_t data_len) override;

 private:
  const std::shared_ptr<IConfiguration> configuration_;
  const std::shared_ptr<IGatewayConfigurationApiHandler> configuration_api_handler_;
};

struct GatewayConnectionOptions {
  uint32_t reconnect_interval_ms = kConfigServerReconnectIntervalMs;
  uint32_t connect_timeout_seconds = kConfigServerConnectTimeoutSeconds;
  // Extra trusted roots (PEM file); empty for the system's roots only.
  std::string ca_file;
};

class GatewayConnection final : public IGatewayConnection {
 public:
  // A host that is empty, a port of 0 or above 65535, no pool or an invalid event handler leave the
  // connection invalid (logged).
  GatewayConnection(std::shared_ptr<tcp::ITcpThreadPool> tcp_thread_pool, const std::string& host, uint32_t port,
                    std::shared_ptr<IGatewaySocketEventHandler> event_handler,
                    const GatewayConnectionOptions& options = {});
  ~GatewayConnection() override;
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  bool IsValid() const override;
  bool Connect() override;
  bool Send(const void* data, size_t data_len) override;
  void Close() override;
  void Reconnect() override;
  std::string GetLocalEndpoint() const override;
  std::string GetRemoteEndpoint() const override;
  void OnTimer(core::TimePoint now) override;
  bool IsConnected() const override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::metatrader
