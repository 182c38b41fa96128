#pragma once

// What the store tests share: files read and written whole, the failure of a growth through the file
// size limit, and an engine session that only answers who it is.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "oxel/engines/matching_engine.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader::testing {

using oxel::testing::ReadFile;
using oxel::testing::WriteFile;

inline int64_t FileSize(const std::string& name) {
  std::error_code error;
  const auto size = std::filesystem::file_size(name, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// Little-endian bytes of an integer, for hand-written layouts.
template <typename T>
std::string Le(T value) {
  std::string bytes(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

// `size` bytes from a fixed seed: a file that no store wrote.
inline std::string RandomBytes(size_t size, uint32_t seed = 36) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// While it lives, no file of the process may grow past `limit` bytes: a growth fails as on a full
// disk. The signal that the limit raises is ignored, so the failing call only reports an error.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(int64_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

// An engine session that is only ever asked for its identity; a test derives from it to watch a call.
class IdentityMatchingEngine : public IMatchingEngine {
 public:
  IdentityMatchingEngine(uint64_t target_id, uint64_t stream_id) : target_id_(target_id), stream_id_(stream_id) {}

  uint64_t GetTargetId() const override { return target_id_; }
  uint64_t GetStreamId() const override { return stream_id_; }

  bool IsValid() const override { return true; }
  uint32_t GetPriority() const override { return 0; }
  sockets::ClientSocketOptions GetTransportOptions() const override { return {}; }
  std::shared_ptr<transport::ITransportClient> GetTransport() const override { return nullptr; }
  void OnConnected() override {}
  void OnDisconnected() override {}
  void OnLogoutMessage() override {}
  bool Stop() override { return true; }
  bool IsStopped() const override { return true; }
  void OnTimer() override {}
  bool IsLoggedOn() const override { return false; }
  uint64_t GetSenderId() const override { return 0; }
  std::set<ecn::Symbol> GetSymbols() const override { return {}; }
  void AddSymbol(const ecn::Symbol&) override {}
  void RemoveSymbol(const ecn::Symbol&) override {}
  void SendSubscriptionRequest(const ecn::Symbol&, uint64_t, uint64_t, ecn::SubscriptionRequestAction) override {}
  void Logon() override {}
  bool SendOrder(uint64_t, uint64_t, uint64_t, const ecn::Symbol&, const ecn::Price&, uint64_t, ecn::OrderSide,
                 uint64_t, int64_t, ecn::ExpirationType, uint64_t, const int64_t*, size_t, uint64_t,
                 const OrderReference&) override {
    return false;
  }
  bool CancelOrder(const ecn::CancelOrderMessage&) override { return false; }
  bool UpdateOrder(const ecn::UpdateOrderMessage&) override { return false; }
  bool SendTradeRequestAck(const ecn::TradeRequestAckMessage&) override { return false; }
  uint64_t GetPendingExecutionCount() const override { return 0; }
  void StartPendingExecution() override {}
  void StopPendingExecution() override {}
  State GetState() const override { return State::kDisconnected; }

 private:
  uint64_t target_id_;
  uint64_t stream_id_;
};

}  // namespace oxel::metatrader::testing
