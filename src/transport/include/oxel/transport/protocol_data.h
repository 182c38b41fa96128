#pragma once

// The payloads of the handshake commands, laid out as they travel (little-endian).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/transport/key_pair.h"

namespace oxel::sockets {

// kServiceId, client to server.
struct ServiceIdData {
  uint32_t service_id;
  uint32_t protocol_version;   // transport::kProtocolVersion
  char client_public_key[472];  // PEM text, at most 471 characters, zero-filled
};
static_assert(sizeof(ServiceIdData) == 480);
static_assert(offsetof(ServiceIdData, protocol_version) == 4);
static_assert(offsetof(ServiceIdData, client_public_key) == 8);

// kSessionKey, server to client; never encrypted.
struct SessionKeyData {
  // RSA PKCS#1 v1.5 encryption to the client's public key of the session key (16 bytes) and salt (16).
  uint8_t encrypted_key_and_salt[256];
  // The server's private-key operation (PKCS#1 v1.5) on the SHA-256 digest of those 32 bytes.
  uint8_t signature[256];
  uint8_t authentication_required;
  uint8_t encryption_required;
  uint8_t compression_enabled;
  uint8_t reserved;
  int32_t heartbeat_interval_seconds;
  int32_t max_missed_heartbeats_allowed;

  // Decrypts key and salt with the client's private key and proves them signed by the server's key.
  // On failure (logged) both outputs are empty.
  static bool get_session_key_and_salt(const SessionKeyData& session_key_data, std::string& session_key,
                                       std::string& session_salt,
                                       const std::shared_ptr<secure::KeyPair>& client_keypair,
                                       const std::shared_ptr<secure::KeyPair>& server_keypair);
};
static_assert(sizeof(SessionKeyData) == 524);
static_assert(offsetof(SessionKeyData, signature) == 256);
static_assert(offsetof(SessionKeyData, authentication_required) == 512);
static_assert(offsetof(SessionKeyData, encryption_required) == 513);
static_assert(offsetof(SessionKeyData, compression_enabled) == 514);
static_assert(offsetof(SessionKeyData, heartbeat_interval_seconds) == 516);
static_assert(offsetof(SessionKeyData, max_missed_heartbeats_allowed) == 520);

// kLogin, client to server: 1 to 31 characters, zero-filled.
struct LoginData {
  char login[32];
};
static_assert(sizeof(LoginData) == 32);

// kSalt, server to client.
struct SaltData {
  uint8_t password_salt[16];  // none of them 0
  uint32_t number_of_hashes;  // 1 or more
};
static_assert(sizeof(SaltData) == 20);
static_assert(offsetof(SaltData, number_of_hashes) == 16);

// kPassword, client to server: the password digest.
inline constexpr size_t kPasswordDigestSize = 32;

}  // namespace oxel::sockets
