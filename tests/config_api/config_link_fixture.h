/*
 * Builds one gateway side: the constructor stores a token, a sender id and the server's endpoint
 * in a temporary configuration, then passes that configuration, the engine collection and the
 * recording fakes to the link factory as shared objects. Start runs the link and a thread that
 * steps it about every 10 ms; Stop ends that thread before it destroys the link. The fakes turn
 * the notifications they get into short texts under a mutex, and a test reads copies of them.
 * Since the members are public, a test can compare the stored configuration, the running engines
 * and the recorded texts after an answer.
 */
#pragma once

// The configuration link between the real configuration, engine collection and handler on one side
// and the configuration-server peer on the other, over TLS on loopback. The engines' transport and the
// publish port are fakes that record; the configuration lives in a temporary file whose writes a test
// can make fail.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../config_store/fake_file_operations.h"
#include "engine_fakes.h"
#include "oxel/config_api/gateway_connection.h"
#include "oxel/config_api/mt5_configuration_link.h"
#include "oxel/config_store/configuration_file.h"
#include "oxel/core/memory_resource.h"
#include "oxel/core/time.h"
#include "oxel/engines/mt5_matching_engine_collection.h"
#include "oxel/engines/quotes_monitor.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/mt_group_name_collection.h"
#include "oxel/peers/config_server_peer.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/tcp_thread_pool.h"

namespace oxel::config_api_testing {

// The limit for waits that are expected to succeed. It is generous so that a slow machine does not
// fail a test.
inline constexpr auto kWait = std::chrono::seconds(20);
inline constexpr uint64_t kSenderId = 4242;
// The logging test searches the captured lines for this text, so it has to stay distinctive enough
// not to turn up in a log line by chance.
inline constexpr char kToken[] = "gateway-token-7";

// The real file system, with writes that can be made to fail.
class FailingFileOperations final : public testing::ForwardingFileOperations {
 public:
  // Atomic because a test flips it while the link is running and writes may come from another
  // thread.
  std::atomic<bool> fail_writes{false};
  std::unique_ptr<configuration::IWritableFile> OpenForWriting(const std::string& path, bool exclusive,
                                                                uint32_t permissions) override {
    // Fails at the open, before the real file system is asked, so the existing file keeps its
    // content.
    if (fail_writes) return nullptr;
    return ForwardingFileOperations::OpenForWriting(path, exclusive, permissions);
  }
};

// The changes a fake was told of, as texts, in order. Thread safe.
class ChangeLog {
 public:
  // Returns a copy made under the lock, so the caller can walk it while more changes are added.
  // The copy is empty when nothing was recorded; check that before using back().
  std::vector<std::string> Changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 protected:
  void Add(std::string change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(change));
  }

 private:
  // Mutable so that the const Changes can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> changes_;
};

// Records the parameter and hedging notifications besides what the engines' recording port keeps.
class ConfigRecordingPort final : public engines_testing::RecordingPublishPort, public ChangeLog {
 public:
  void OnParameterAddedOrUpdated(const std::string& name, const ecn::ParameterValue& value) override {
    Add("Parameter(" + name + "=" + Text(value) + ")");
  }
  void OnParameterRemoved(const std::string& name) override { Add("ParameterRemoved(" + name + ")"); }
  void OnSymbolParameterAddedOrUpdated(const std::string& symbol, const std::string& name,
                                       const ecn::ParameterValue& value) override {
    Add("SymbolParameter(" + symbol + "," + name + "=" + Text(value) + ")");
  }
  void OnSymbolParameterRemoved(const std::string& symbol, const std::string& name) override {
    Add("SymbolParameterRemoved(" + symbol + "," + name + ")");
  }
  void OnHedgingMultiplierPerLoginAddedOrUpdated(uint64_t login, int32_t multiplier) override {
    Add("Login(" + std::to_string(login) + "=" + std::to_string(multiplier) + ")");
  }
  void OnHedgingMultiplierPerLoginRemoved(uint64_t login) override { Add("LoginRemoved(" + std::to_string(login) + ")"); }
  void OnHedgingMultiplierColourAddedOrUpdated(uint32_t colour, int32_t multiplier) override {
    Add("Colour(" + std::to_string(colour) + "=" + std::to_string(multiplier) + ")");
  }
  void OnHedgingMultiplierColourRemoved(uint32_t colour) override { Add("ColourRemoved(" + std::to_string(colour) + ")"); }
  // The two unnamed numbers before min_ext are left out of the text. For EURUSD, min_ext 150,
  // max_ext 250, groups "a" and multiplier 50 it reads "Config(EURUSD,150-250,a=50)".
  void OnHedgingMultiplierConfigAdded(const std::string& symbol, uint64_t, uint64_t, uint64_t min_ext, uint64_t max_ext,
                                      const std::string& groups, int32_t multiplier) override {
    Add("Config(" + symbol + "," + std::to_string(min_ext) + "-" + std::to_string(max_ext) + "," + groups + "=" +
        std::to_string(multiplier) + ")");
  }
  // None of the four volume numbers is recorded, so removing two rules that differ only in their
  // ranges gives the same text twice.
  void OnHedgingMultiplierConfigRemoved(const std::string& symbol, uint64_t, uint64_t, uint64_t, uint64_t,
                                        const std::string& groups) override {
    Add("ConfigRemoved(" + symbol + "," + groups + ")");
  }

  // Static and public because the quotes monitor fake uses it too; both fakes then spell a value
  // the same way and a test can expect one text from either.
  static std::string Text(const ecn::ParameterValue& value) {
    switch (value.GetParameterType()) {
      case ecn::ParameterType::kString: return value.AsString();
      case ecn::ParameterType::kInteger: return std::to_string(value.AsInteger());
      // std::to_string prints six decimals, so 1.5 is recorded as "1.500000"; expected texts have
      // to be written that way.
      case ecn::ParameterType::kDouble: return std::to_string(value.AsDouble());
      case ecn::ParameterType::kBoolean: return value.AsBoolean() ? "true" : "false";
      default: return "?";
    }
  }
};

// Records parameter changes only. Quotes and timer steps are dropped, and sessions and working
// hours are reported as open at any time, so no test depends on the clock through it.
class RecordingQuotesMonitor final : public metatrader::IQuotesMonitor, public ChangeLog {
 public:
  void OnQuote(std::string_view, int64_t) override {}
  void OnTimer(int64_t) override {}
  void AddOrUpdateParameter(const std::string& name, const ecn::ParameterValue& value) override {
    Add("Parameter(" + name + "=" + ConfigRecordingPort::Text(value) + ")");
  }
  void RemoveParameter(const std::string& name) override { Add("ParameterRemoved(" + name + ")"); }
  void AddOrUpdateSymbolParameter(const std::string& symbol, const std::string& name,
                                  const ecn::ParameterValue& value) override {
    Add("SymbolParameter(" + symbol + "," + name + "=" + ConfigRecordingPort::Text(value) + ")");
  }
  void RemoveSymbolParameter(const std::string& symbol, const std::string& name) override {
    Add("SymbolParameterRemoved(" + symbol + "," + name + ")");
  }
  bool IsSessionOpen(const std::string&, int64_t) const override { return true; }
  bool IsWorkingHour(int64_t) const override { return true; }
  int64_t MtServerTime() const override { return 0; }
};

class FixedSymbols final : public mt5::IMt5EngineSymbolSource {
 public:
  // The two symbols named by the patterns the tests give their engines, "+EURUSD" and "+GBPUSD".
  std::vector<mt5::Mt5EngineSymbol> GetAll() const override {
    return {{"EURUSD", "EURUSD", 5}, {"GBPUSD", "GBPUSD", 5}};
  }
};

inline metatrader::ConfigurationSettings Settings() {
  metatrader::ConfigurationSettings settings;
  settings.key_phrase = "configuration link test key phrase";
  return settings;
}

// The gateway's side: configuration, engines, port, monitor and the link, driven by a timer thread
// as the gateway's 100 ms timer drives it (faster here).
class GatewaySide {
 public:
  // A sender_id of 0 builds a gateway that has not been given one: the configuration step is
  // skipped and the engines are told 0. The checks are EXPECT because the ASSERT macros return
  // from the function, which a constructor does not allow.
  GatewaySide(uint16_t server_port, const std::string& ca_file, const std::string& host = "localhost",
              uint64_t sender_id = kSenderId) {
    path_ = dir_.File("gateway.json");
    configuration_ = std::make_shared<mt4::ConfigurationThreadSafe>(
        path_, std::make_shared<memory::SynchronizedMemoryResource>(), Settings(), file_operations_);
    EXPECT_TRUE(configuration_->SetToken(kToken));
    if (sender_id) {
      EXPECT_TRUE(configuration_->SetSenderId(sender_id));
    }
    // The endpoint has to be stored before Start, which fails on a configuration that has none.
    EXPECT_TRUE(configuration_->SetGatewayEndpoint(host, server_port, 2));
    group_names_->AddOrUpdate("real\\standard");
    engines_ = std::make_shared<mt5::Mt5MatchingEngineCollection>(factory_, std::make_shared<FixedSymbols>(),
                                                                   engines_testing::OpenGate(*port_));
    engines_->SetSenderId(sender_id);
    mt5::Mt5ConfigurationLinkParts parts;
    parts.matching_engines = engines_;
    parts.configuration = configuration_;
    parts.logger_manager = logger_manager_;
    parts.publish_port = port_;
    parts.group_names = group_names_;
    parts.quotes_monitor = quotes_monitor_;
    parts.tcp_thread_pool = pool_;
    parts.ca_file = ca_file;
    // Only the local parts are moved from. The members keep their own shared pointers, so a test
    // looks at the same objects the link works on.
    link_ = mt5::CreateMt5ConfigurationLink(std::move(parts));
  }

  // A joinable std::thread that is destroyed ends the program, so the timer is joined here even
  // when a test returns early.
  ~GatewaySide() { Stop(); }

  bool Start() {
    // When the link is not valid or does not start, no timer thread is made. A test that wants to
    // give the steps itself calls link_->Start() instead.
    if (!link_->IsValid() || !link_->Start()) return false;
    timer_ = std::thread([this] {
      while (!stop_) {
        link_->OnTimer(core::Now());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    return true;
  }

  void Stop() {
    // The order matters: the timer thread uses link_ until it sees the flag, so it is joined
    // before the link is destroyed. A second call does nothing more. The flag is not cleared
    // again, so a stopped object cannot be started anew, and link_ is null from here on.
    stop_ = true;
    if (timer_.joinable()) timer_.join();
    link_.reset();
  }

  // Declared first and so destroyed last: the directory outlives the configuration that keeps its
  // file there.
  testing::TempDir dir_;
  std::string path_;
  // Must stand before configuration_ is filled in the constructor body, which passes it on; tests
  // reach fail_writes through it.
  std::shared_ptr<FailingFileOperations> file_operations_ = std::make_shared<FailingFileOperations>();
  std::shared_ptr<metatrader::IConfiguration> configuration_;
  std::shared_ptr<metatrader::MtGroupNameCollection> group_names_ = std::make_shared<metatrader::MtGroupNameCollection>();
  std::shared_ptr<ConfigRecordingPort> port_ = std::make_shared<ConfigRecordingPort>();
  std::shared_ptr<engines_testing::FakeTransportClientFactory> factory_ =
      std::make_shared<engines_testing::FakeTransportClientFactory>();
  std::shared_ptr<mt5::Mt5MatchingEngineCollection> engines_;
  std::shared_ptr<RecordingQuotesMonitor> quotes_monitor_ = std::make_shared<RecordingQuotesMonitor>();
  std::shared_ptr<log::ILoggerManager> logger_manager_ = std::make_shared<log::NullLoggerManager>();
  std::shared_ptr<tcp::ITcpThreadPool> pool_ = tcp::CreateTcpThreadPool(2);
  std::unique_ptr<mt5::IMt5ConfigurationLink> link_;
  // Written by the thread that calls Stop and read by the timer thread.
  std::atomic<bool> stop_{false};
  std::thread timer_;
};

inline bool IsType(const peers::ConfigFrame& frame, int32_t type) { return frame.message_type == type; }

}  // namespace oxel::config_api_testing
