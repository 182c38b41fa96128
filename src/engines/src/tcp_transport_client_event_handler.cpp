#include "oxel/engines/tcp_transport_client_event_handler.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <utility>

#include "matching_engine_callbacks.h"
#include "oxel/core/logger.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/publish_port_gate.h"
#include "oxel/transport/path_stages.h"

namespace oxel::metatrader {
namespace engine_callbacks {
namespace {
thread_local int depth = 0;
}  // namespace

Scope::Scope() { ++depth; }
Scope::~Scope() { --depth; }
bool IsInsideLinkEvent() { return depth > 0; }

}  // namespace engine_callbacks

namespace {

template <typename Record>
const Record* Records(const uint8_t* buffer) {
  return reinterpret_cast<const Record*>(buffer + sizeof(ecn::EcnMessageHeader));
}

// A symbol field of 16 characters has lost its terminating zero: no symbol of ours is that long, and
// every later use of the name would read past it.
template <typename Record>
bool HasTerminatedSymbols(const Record* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].symbol.GetName()[ecn::Symbol::kMaxLength] != '\0') return false;
  }
  return true;
}

// Reports that reach a closed gate: the stop no longer takes them (the drain gave up before the engine
// answered, or the engine answered after it). A fill among them has reached no one, so each one is a
// line for the operator to reconcile by hand.
void LogRefusedReports(const ecn::ExecutionReportMessage* records, uint32_t count, const IMatchingEngine& engine) {
  const sockets::ClientSocketOptions options = engine.GetTransportOptions();
  for (uint32_t i = 0; i < count; ++i) {
    const ecn::ExecutionReportMessage& report = records[i];
    const char* status = ecn::ExecutionResultToString(report.result);
    OXEL_LOG_WARNING(
        "execution report dropped, the gateway is stopping: matching engine at %s:%u, originator id %llu, order id "
        "%llu, status %s, quantity %llu, price %lld (ticks), symbol %.16s, login %llu",
        options.GetRemoteHost().c_str(), options.GetRemotePort(),
        static_cast<unsigned long long>(report.originator_order_id), static_cast<unsigned long long>(report.order_id),
        status ? status : "?", static_cast<unsigned long long>(report.total_quantity),
        static_cast<long long>(report.limit_price), report.symbol.GetName(),
        static_cast<unsigned long long>(report.client_id));
  }
}

}  // namespace

TcpTransportClientEventHandler::TcpTransportClientEventHandler(std::string login, std::string password,
                                                               std::weak_ptr<IMatchingEngine> engine,
                                                               std::shared_ptr<PublishPortGate> publish_port)
    : login_(login), engine_(std::move(engine)), publish_port_(std::move(publish_port)) {
  valid_ = !OXEL_CHECK_FAILED(login.empty()) && !OXEL_CHECK_FAILED(password.empty());
  password_ = std::move(password);
}

TcpTransportClientEventHandler::~TcpTransportClientEventHandler() {
  OPENSSL_cleanse(password_.data(), password_.size());
}

void TcpTransportClientEventHandler::OnConnected(transport::ITransportClient*) {
  // The scope outlives the engine reference: an engine (and its link) whose last holder let go during
  // this event is destroyed inside the scope.
  engine_callbacks::Scope scope;
  const std::shared_ptr<IMatchingEngine> engine = engine_.lock();
  if (!engine) return;
  engine->OnConnected();
}

void TcpTransportClientEventHandler::OnDisconnected(transport::ITransportClient*) {
  // The scope outlives the engine reference: an engine (and its link) whose last holder let go during
  // this event is destroyed inside the scope.
  engine_callbacks::Scope scope;
  const std::shared_ptr<IMatchingEngine> engine = engine_.lock();
  if (!engine) return;
  engine->OnDisconnected();
}

void TcpTransportClientEventHandler::OnPassword(std::string& login, std::string& password) {
  login = login_;
  password = password_;
}

void TcpTransportClientEventHandler::OnDataReceived(transport::ITransportClient*, const void* data, size_t size) {
  // The scope outlives the engine reference: an engine (and its link) whose last holder let go during
  // this event is destroyed inside the scope.
  engine_callbacks::Scope scope;
  const std::shared_ptr<IMatchingEngine> engine = engine_.lock();
  if (!engine) return;
  Route(data, size, *engine);
}

void TcpTransportClientEventHandler::Route(const void* data, size_t size, IMatchingEngine& engine) {
  const auto* buffer = static_cast<const uint8_t*>(data);
  const size_t buffer_len = size;
  if (OXEL_CHECK_FAILED(!buffer || buffer_len < sizeof(ecn::EcnMessageHeader))) return;
  const auto* header = reinterpret_cast<const ecn::EcnMessageHeader*>(buffer);
  if (OXEL_CHECK_FAILED(header->api_version != ecn::kApiVersion)) return;
  const uint32_t count = header->count;
  switch (static_cast<ecn::EcnMessageType>(static_cast<uint32_t>(header->type))) {
    case ecn::EcnMessageType::kTradeRequest: {
      if (OXEL_CHECK_FAILED(buffer_len !=
                            sizeof(ecn::EcnMessageHeader) + header->count * sizeof(ecn::TradeRequestMessage))) {
        return;
      }
      const auto* records = Records<ecn::TradeRequestMessage>(buffer);
      if (OXEL_CHECK_FAILED(!HasTerminatedSymbols(records, header->count))) return;
      if (const auto port = EnterPublishPort(publish_port_)) {
        for (uint32_t i = 0; i < count; ++i) port->OnTradeRequest(records[i], engine);
      }
      return;
    }
    case ecn::EcnMessageType::kExecutionReport: {
      MarkPathStage(PathStage::kReportReceived);
      if (OXEL_CHECK_FAILED(buffer_len !=
                            sizeof(ecn::EcnMessageHeader) + header->count * sizeof(ecn::ExecutionReportMessage))) {
        return;
      }
      const auto* records = Records<ecn::ExecutionReportMessage>(buffer);
      if (OXEL_CHECK_FAILED(!HasTerminatedSymbols(records, header->count))) return;
      if (const auto port = EnterPublishPort(publish_port_)) {
        for (uint32_t i = 0; i < count; ++i) port->OnExecutionReport(records[i], engine);
      } else {
        LogRefusedReports(records, count, engine);
      }
      return;
    }
    case ecn::EcnMessageType::kMarketData: {
      MarkPathStage(PathStage::kMarketDataReceived);
      if (OXEL_CHECK_FAILED(buffer_len !=
                            sizeof(ecn::EcnMessageHeader) + header->count * sizeof(ecn::MarketDataUpdate))) {
        return;
      }
      const auto* records = Records<ecn::MarketDataUpdate>(buffer);
      if (OXEL_CHECK_FAILED(!HasTerminatedSymbols(records, header->count))) return;
      if (const auto port = EnterPublishPort(publish_port_)) port->OnMarketDataUpdate(records, count, engine);
      return;
    }
    case ecn::EcnMessageType::kLogout:
      engine.OnLogoutMessage();
      return;
    case ecn::EcnMessageType::kTradingSessionStatus: {
      if (OXEL_CHECK_FAILED(buffer_len != sizeof(ecn::EcnMessageHeader) +
                                              header->count * sizeof(ecn::TradingSessionStatusMessage))) {
        return;
      }
      const auto* records = Records<ecn::TradingSessionStatusMessage>(buffer);
      if (OXEL_CHECK_FAILED(!HasTerminatedSymbols(records, header->count))) return;
      if (const auto port = EnterPublishPort(publish_port_)) {
        for (uint32_t i = 0; i < count; ++i) port->OnTradingSessionStatus(records[i], engine);
      }
      return;
    }
    default:
      OXEL_LOG_ERROR("Unsupported message type: %d", static_cast<int>(static_cast<uint32_t>(header->type)));
      return;
  }
}

}  // namespace oxel::metatrader
