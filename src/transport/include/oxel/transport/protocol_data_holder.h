#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/core/encryption.h"
#include "oxel/core/non_copyable.h"
#include "oxel/transport/key_pair.h"
#include "oxel/transport/protocol_data.h"
#include "oxel/transport/service_provider.h"

namespace oxel::sockets {

// The protocol state of one transport connection: service id, key pairs, credentials, the session
// cipher and switches, and the command the handshake expects next.
// Thread safety: used on the connection's network thread under its lock; only the two session switches
// (IsEncryptionEnabled, IsCompressionEnabled) are read by senders on other threads.
class IProtocolDataHolder {
 public:
  virtual ~IProtocolDataHolder() = default;

  // Each set once; a null or second pair is refused (logged).
  virtual void SetClientKeyPair(std::shared_ptr<secure::KeyPair> keypair) = 0;
  virtual void SetServerKeyPair(std::shared_ptr<secure::KeyPair> keypair) = 0;
  virtual std::shared_ptr<secure::KeyPair> GetClientKeyPair() const = 0;
  virtual std::shared_ptr<secure::KeyPair> GetServerKeyPair() const = 0;
  // Set once, at most transport::kMaxServiceId.
  virtual void SetServiceId(uint32_t service_id) = 0;
  virtual uint32_t GetServiceId() const = 0;
  virtual void SetServiceProvider(std::shared_ptr<transport::IServiceProvider> service_provider) = 0;
  virtual transport::IServiceProvider* GetServiceProvider() const = 0;
  // 1 to 31 characters, set once per session.
  virtual void SetLogin(const std::string& login) = 0;
  virtual std::string GetLogin() const = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual std::string GetPassword() const = 0;
  // Keys the session cipher with a 16-byte key and 16-byte salt and turns encryption on.
  virtual bool SetSessionKey(const std::string& session_key, const std::string& session_salt) = 0;
  // The server-side form: recovers key and salt with the holder's pairs and takes over the data's options.
  virtual bool SetSessionKey(const SessionKeyData& session_key_data) = 0;
  // Empties the session (credentials, switches, state, heartbeat options); keeps service id, key pairs,
  // provider and the cipher object.
  virtual void Reset() = 0;
  virtual bool IsAuthenticationRequired() const = 0;
  virtual bool IsEncryptionEnabled() const = 0;
  virtual bool IsCompressionEnabled() const = 0;
  virtual void SetAuthenticationRequired(bool required) = 0;
  // Refused (logged, both left as they are) unless interval >= 0, maximum >= 0 and maximum > 0 when interval > 0.
  virtual void SetHeartbeatOptions(int32_t heartbeat_interval_seconds, int32_t max_missed_heartbeats_allowed) = 0;
  virtual void SetCompressionEnabled(bool enabled) = 0;
  virtual int32_t GetHeartbeatIntervalSeconds() const = 0;
  virtual int32_t GetMaxMissedHeartbeats() const = 0;
  // The command expected next; 0 when idle or failed.
  virtual void SetState(uint32_t state) = 0;
  virtual uint32_t GetState() const = 0;
  virtual secure::Encryption& GetEncryption() = 0;
  virtual void SetReady() = 0;
  virtual bool IsReady() const = 0;
  virtual void SetPasswordSalt(const std::string& password_salt, uint64_t number_of_hashes) = 0;
  virtual std::string GetPasswordSalt() const = 0;
  virtual uint64_t GetNumberOfHashes() const = 0;
};

class ProtocolDataHolder final : public IProtocolDataHolder, core::NonCopyable {
 public:
  ProtocolDataHolder();
  ~ProtocolDataHolder() override;

  void SetClientKeyPair(std::shared_ptr<secure::KeyPair> keypair) override;
  void SetServerKeyPair(std::shared_ptr<secure::KeyPair> keypair) override;
  std::shared_ptr<secure::KeyPair> GetClientKeyPair() const override { return client_keypair_; }
  std::shared_ptr<secure::KeyPair> GetServerKeyPair() const override { return server_keypair_; }
  void SetServiceId(uint32_t service_id) override;
  uint32_t GetServiceId() const override { return service_id_; }
  void SetServiceProvider(std::shared_ptr<transport::IServiceProvider> service_provider) override;
  transport::IServiceProvider* GetServiceProvider() const override { return service_provider_.get(); }
  void SetLogin(const std::string& login) override;
  std::string GetLogin() const override { return login_; }
  void SetPassword(const std::string& password) override;
  std::string GetPassword() const override { return password_; }
  bool SetSessionKey(const std::string& session_key, const std::string& session_salt) override;
  bool SetSessionKey(const SessionKeyData& session_key_data) override;
  void Reset() override;
  bool IsAuthenticationRequired() const override { return authentication_required_; }
  bool IsEncryptionEnabled() const override { return encryption_enabled_.load(std::memory_order_acquire); }
  bool IsCompressionEnabled() const override { return compression_enabled_.load(std::memory_order_acquire); }
  void SetAuthenticationRequired(bool required) override { authentication_required_ = required; }
  void SetHeartbeatOptions(int32_t heartbeat_interval_seconds, int32_t max_missed_heartbeats_allowed) override;
  void SetCompressionEnabled(bool enabled) override { compression_enabled_.store(enabled, std::memory_order_release); }
  int32_t GetHeartbeatIntervalSeconds() const override { return heartbeat_interval_seconds_; }
  int32_t GetMaxMissedHeartbeats() const override { return max_missed_heartbeats_allowed_; }
  void SetState(uint32_t state) override { state_ = state; }
  uint32_t GetState() const override { return state_; }
  secure::Encryption& GetEncryption() override { return encryption_; }
  void SetReady() override { ready_ = true; }
  bool IsReady() const override { return ready_; }
  void SetPasswordSalt(const std::string& password_salt, uint64_t number_of_hashes) override;
  std::string GetPasswordSalt() const override { return password_salt_; }
  uint64_t GetNumberOfHashes() const override { return number_of_hashes_; }

 private:
  uint32_t service_id_;
  std::string login_;
  secure::Encryption encryption_;
  bool authentication_required_ = false;
  std::atomic<bool> encryption_enabled_{false};
  uint32_t state_ = 0;
  int32_t heartbeat_interval_seconds_ = 0;
  int32_t max_missed_heartbeats_allowed_ = 0;
  std::atomic<bool> compression_enabled_{false};
  std::shared_ptr<secure::KeyPair> client_keypair_;
  std::shared_ptr<secure::KeyPair> server_keypair_;
  std::shared_ptr<transport::IServiceProvider> service_provider_;
  std::string password_;
  bool ready_ = false;
  std::string password_salt_;
  uint64_t number_of_hashes_ = 0;
};

}  // namespace oxel::sockets
