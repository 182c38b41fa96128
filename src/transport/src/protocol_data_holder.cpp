/*
 * Keeps what one protocol session needs to know: key pairs, service id, credentials, the cipher
 * and the options the server sends. Identity setters accept a value once and ignore later ones,
 * while the session options can be set again. The encryption and compression flags are atomics,
 * written with release order for readers on other threads. Reset() ends a session and clears its
 * login, password and options, but leaves the key pairs, service id and provider for the next one.
 */
#include "oxel/transport/protocol_data_holder.h"

#include <openssl/crypto.h>

#include "oxel/core/logger.h"
#include "oxel/transport/transport_limits.h"

namespace oxel::sockets {
namespace {

// OPENSSL_cleanse() overwrites the bytes in a way the optimizer cannot drop; clear() alone would
// leave them in memory. It must run first, while size() still covers the secret.
void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

ProtocolDataHolder::ProtocolDataHolder() : service_id_(transport::kInvalidServiceId) {}

ProtocolDataHolder::~ProtocolDataHolder() { Wipe(password_); }

void ProtocolDataHolder::SetClientKeyPair(std::shared_ptr<secure::KeyPair> keypair) {
  if (OXEL_CHECK_FAILED(keypair == nullptr)) return;
  if (OXEL_CHECK_FAILED(client_keypair_ != nullptr)) return;
  client_keypair_ = std::move(keypair);
}

void ProtocolDataHolder::SetServerKeyPair(std::shared_ptr<secure::KeyPair> keypair) {
  if (OXEL_CHECK_FAILED(keypair == nullptr)) return;
  if (OXEL_CHECK_FAILED(server_keypair_ != nullptr)) return;
  server_keypair_ = std::move(keypair);
}

// kInvalidServiceId marks an id not yet set, which is how a second call is recognised;
// kMaxServiceId itself is accepted.
void ProtocolDataHolder::SetServiceId(uint32_t service_id) {
  if (OXEL_CHECK_FAILED(service_id > transport::kMaxServiceId)) return;
  if (OXEL_CHECK_FAILED(service_id_ != transport::kInvalidServiceId)) return;
  service_id_ = service_id;
}

void ProtocolDataHolder::SetServiceProvider(std::shared_ptr<transport::IServiceProvider> service_provider) {
  if (OXEL_CHECK_FAILED(service_provider == nullptr)) return;
  if (OXEL_CHECK_FAILED(service_provider_ != nullptr)) return;
  service_provider_ = std::move(service_provider);
}

// An empty login_ means that none is set, so a second login is refused until Reset(). The longest
// one accepted has kMaxLoginSize - 1 characters.
void ProtocolDataHolder::SetLogin(const std::string& login) {
  using transport::kMaxLoginSize;
  if (OXEL_CHECK_FAILED(login.empty() || login.size() >= kMaxLoginSize)) return;
  if (OXEL_CHECK_FAILED(!login_.empty())) return;
  login_ = login;
}

void ProtocolDataHolder::SetPassword(const std::string& password) {
  using transport::kPasswordMaxLength;
  if (OXEL_CHECK_FAILED(!password_.empty())) return;
  if (OXEL_CHECK_FAILED(password.empty() || password.size() >= kPasswordMaxLength)) return;
  password_ = password;
}

// Sizes are checked before the cipher is touched, so a wrong one leaves the earlier key and flag
// as they were.
bool ProtocolDataHolder::SetSessionKey(const std::string& session_key, const std::string& session_salt) {
  using transport::kSessionKeySize;
  if (OXEL_CHECK_FAILED(session_key.size() != kSessionKeySize)) return false;
  if (OXEL_CHECK_FAILED(session_salt.size() != oxel::secure::Encryption::kSaltSize)) return false;
  if (!encryption_.SetKey(session_key, session_salt)) {
    OXEL_LOG_ERROR("SetKey() failed");
    return false;
  }
  // On only once the cipher is keyed, so that a sender never sees encryption on with an unkeyed cipher.
  encryption_enabled_.store(true, std::memory_order_release);
  return true;
}

bool ProtocolDataHolder::SetSessionKey(const SessionKeyData& session_key_data) {
  std::string key;
  std::string salt;
  if (!SessionKeyData::get_session_key_and_salt(session_key_data, key, salt, client_keypair_, server_keypair_)) {
    OXEL_LOG_ERROR("get_session_key_and_salt() failed");
    return false;
  }
  // This call turns encryption on; the server's encryption_required flag, applied at the end, may
  // turn it off again while the cipher stays keyed.
  const bool keyed = SetSessionKey(key, salt);
  Wipe(key);
  Wipe(salt);
  if (!keyed) {
    OXEL_LOG_ERROR("SetSessionKey() failed");
    return false;
  }
  SetHeartbeatOptions(session_key_data.heartbeat_interval_seconds, session_key_data.max_missed_heartbeats_allowed);
  SetCompressionEnabled(session_key_data.compression_enabled != 0);
  authentication_required_ = session_key_data.authentication_required != 0;
  encryption_enabled_.store(session_key_data.encryption_required != 0, std::memory_order_release);
  return true;
}

// The cipher keeps its key here and only the flag goes off; SetSessionKey() keys it afresh before
// raising the flag again.
void ProtocolDataHolder::Reset() {
  login_.clear();
  Wipe(password_);
  Wipe(password_salt_);
  number_of_hashes_ = 0;
  authentication_required_ = false;
  encryption_enabled_.store(false, std::memory_order_release);
  state_ = 0;
  heartbeat_interval_seconds_ = 0;
  max_missed_heartbeats_allowed_ = 0;
  compression_enabled_.store(false, std::memory_order_release);
  ready_ = false;
}

// The two values are stored together or not at all. An interval of 10 with 0 missed allowed is
// refused, while 0 and 0, or 0 and 3, pass.
void ProtocolDataHolder::SetHeartbeatOptions(int32_t heartbeat_interval_seconds,
                                             int32_t max_missed_heartbeats_allowed) {
  if (OXEL_CHECK_FAILED(heartbeat_interval_seconds < 0)) return;
  if (OXEL_CHECK_FAILED(max_missed_heartbeats_allowed < 0)) return;
  if (OXEL_CHECK_FAILED(max_missed_heartbeats_allowed == 0 && heartbeat_interval_seconds > 0)) return;
  heartbeat_interval_seconds_ = heartbeat_interval_seconds;
  max_missed_heartbeats_allowed_ = max_missed_heartbeats_allowed;
}

void ProtocolDataHolder::SetPasswordSalt(const std::string& password_salt, uint64_t number_of_hashes) {
  if (OXEL_CHECK_FAILED(password_salt.empty())) return;
  if (OXEL_CHECK_FAILED(number_of_hashes == 0)) return;
  password_salt_ = password_salt;
  number_of_hashes_ = number_of_hashes;
}

}  // namespace oxel::sockets
