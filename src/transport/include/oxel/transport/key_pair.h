#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "oxel/core/non_copyable.h"

namespace oxel::secure {

// An RSA-2048 key pair of the transport handshake: a public key, and a private key when this process
// made the pair. Immutable after creation; may be read from any number of threads at once.
class KeyPair : core::NonCopyable {
 public:
  ~KeyPair();

  // A fresh 2048-bit pair with both keys; empty (logged) on failure.
  static std::shared_ptr<KeyPair> GenerateRandom();
  // A pair with only the public key of a PEM SubjectPublicKeyInfo text; empty (logged) on failure.
  static std::shared_ptr<KeyPair> CreateFromPublicKey(const std::string& public_key);

  // The public key as PEM text (64 characters a line, line feeds); empty (logged) on failure.
  std::string PublicKeyToString() const;

  // Null when absent. Owned by the pair.
  EVP_PKEY* GetPublicKey() const { return public_key_; }
  EVP_PKEY* GetPrivateKey() const { return private_key_; }

 private:
  KeyPair() = default;

  EVP_PKEY* public_key_ = nullptr;
  EVP_PKEY* private_key_ = nullptr;
};

// RSA-2048 PKCS#1 v1.5 operations of the handshake on one 256-byte block. Stateless; any thread.
class AsymmetricEncryption {
 public:
  enum KeyType { kPublicKey = 0, kPrivateKey = 1 };
  static constexpr size_t kBlockSize = 256;

  // kPrivateKey: decrypts a block encrypted to the pair's public key. kPublicKey: recovers what the
  // matching private key signed. `text_length` is the room in `text` (at least one block) in and the
  // result's length out. False (logged) on any failure.
  static bool Decrypt(const uint8_t* cipher_text, uint8_t* text, size_t& text_length, const KeyPair& key_pair,
                      KeyType key_type);
};

}  // namespace oxel::secure
