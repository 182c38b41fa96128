/*
 * Unwraps the session key and salt that the server sends and proves that the server sent them. The
 * client's private key opens the encrypted block, the server's public key opens the signature, and
 * the two meet in a hash comparison. Both outputs are filled only after that comparison succeeds,
 * so a caller that gets false finds them empty.
 */
#include "oxel/transport/protocol_data.h"

#include <openssl/crypto.h>

#include <cstring>

#include "oxel/core/encryption.h"
#include "oxel/core/hash.h"
#include "oxel/core/logger.h"
#include "oxel/transport/transport_limits.h"

namespace oxel::sockets {

bool SessionKeyData::get_session_key_and_salt(const SessionKeyData& session_key_data, std::string& session_key,
                                              std::string& session_salt,
                                              const std::shared_ptr<secure::KeyPair>& client_keypair,
                                              const std::shared_ptr<secure::KeyPair>& server_keypair) {
  session_key.clear();
  session_salt.clear();
  if (OXEL_CHECK_FAILED(client_keypair == nullptr)) return false;
  if (OXEL_CHECK_FAILED(server_keypair == nullptr)) return false;

  constexpr size_t kKeyAndSaltSize = transport::kSessionKeySize + secure::Encryption::kSaltSize;
  // The buffer takes a whole cipher block, while the key and salt inside must come to exactly
  // kKeyAndSaltSize bytes; any other length is refused, since the split below uses fixed offsets.
  uint8_t key_and_salt[secure::AsymmetricEncryption::kBlockSize];
  size_t length = sizeof(key_and_salt);
  if (!secure::AsymmetricEncryption::Decrypt(session_key_data.encrypted_key_and_salt, key_and_salt, length,
                                             *client_keypair, secure::AsymmetricEncryption::kPrivateKey) ||
      length != kKeyAndSaltSize) {
    OXEL_LOG_ERROR("AsymmetricEncryption::Decrypt(kPrivateKey) failed");
    OPENSSL_cleanse(key_and_salt, sizeof(key_and_salt));
    return false;
  }

  bool proven = false;
  uint8_t digest[secure::Hash::kHashLength];
  uint8_t signed_digest[secure::AsymmetricEncryption::kBlockSize];
  size_t signed_length = sizeof(signed_digest);
  // The signature covers the hash of the plain key and salt, which is why decryption comes first.
  if (!secure::Hash::Get(key_and_salt, kKeyAndSaltSize, digest)) {
    OXEL_LOG_ERROR("Hash::Get() failed");
  } else if (!secure::AsymmetricEncryption::Decrypt(session_key_data.signature, signed_digest, signed_length,
                                                    *server_keypair, secure::AsymmetricEncryption::kPublicKey) ||
             signed_length != sizeof(digest)) {
    OXEL_LOG_ERROR("AsymmetricEncryption::Decrypt(kPublicKey) failed");
  } else if (CRYPTO_memcmp(signed_digest, digest, sizeof(digest)) != 0) {
    OXEL_LOG_ERROR("Invalid server key (cannot verify signature)");
  } else {
    proven = true;
    session_key.assign(reinterpret_cast<const char*>(key_and_salt), transport::kSessionKeySize);
    session_salt.assign(reinterpret_cast<const char*>(key_and_salt) + transport::kSessionKeySize,
                        secure::Encryption::kSaltSize);
  }
  // Reached on success and on each failure after decryption, so the stack copy is wiped either
  // way.
  OPENSSL_cleanse(key_and_salt, sizeof(key_and_salt));
  return proven;
}

}  // namespace oxel::sockets
