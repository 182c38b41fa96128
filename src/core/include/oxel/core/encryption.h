#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "oxel/core/non_copyable.h"

namespace oxel::secure {

// Symmetric encryption of short messages: AES-128 in cipher-feedback mode with 128-bit feedback, under
// a key made by MD5 from a key phrase followed by a salt.
//
// A message is the 16-byte IV followed by the cipher text, which is exactly as long as the plain text
// (no padding). SetKey draws a fresh random IV; every Encrypt after it uses the last 16 bytes of the
// message it produced before, so the messages of one key chain their IVs. Decrypt takes the IV from the
// front of the message it is given and never changes the chain, so any object keyed with the same
// phrase and salt reads the messages of any other.
//
// Thread safety: one thread at a time per object (Encrypt advances the IV).
class Encryption : core::NonCopyable {
 public:
  static constexpr size_t kSaltSize = 16;  // the salt length of the token and session formats
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kIvSize = 16;
  // Longest plain text and longest message that Encrypt and Decrypt accept: the crypto library counts
  // in `int`, and the capacities (text + 32, message + 16) must fit that count.
  static constexpr size_t kMaxTextLength = 0x7FFFFFFF - 2 * kIvSize;
  static constexpr size_t kMaxMessageLength = kMaxTextLength + kIvSize;

  Encryption();
  ~Encryption();

  // MD5 of `str` into `buffer`, which must hold kKeySize bytes. False (logged) for an empty text, a
  // missing or short buffer, or a failure of the crypto library.
  static bool StringToKey(std::string_view str, uint8_t* buffer, size_t buffer_size);

  // Keys the object with MD5(key + salt) and a fresh random IV; may be called again to re-key. Both
  // texts must be non-empty. On failure the object keeps the key, IV and state it had before.
  bool SetKey(std::string_view key, std::string_view salt);
  bool IsInitialised() const { return initialised_; }

  // Writes the message for `text` (kIvSize + text_length bytes) into `cipher_text`. `cipher_text_length`
  // is the room in (at least text_length + 32 bytes) and the message length out. The two buffers must
  // not overlap.
  bool Encrypt(const void* text, size_t text_length, void* cipher_text, size_t& cipher_text_length);
  // Does now the first step of the next Encrypt, setting the cipher up for its IV (about 0.2 us on the
  // trading path): a sender that calls it once a message is on its way takes the step off the next
  // message's path. Changes no message: the next Encrypt uses the step, and a SetKey in between has
  // it done again.
  void PrepareNextMessage();

  // Writes the plain text of the message into `text`. `text_length` is the room in (at least
  // cipher_text_length + 16 bytes) and the plain length out (cipher_text_length - 16). A message of
  // just an IV gives an empty text; one too short to hold its IV is refused. The two buffers must not
  // overlap.
  bool Decrypt(const void* cipher_text, size_t cipher_text_length, void* text, size_t& text_length);
  // The same into a buffer of its own; null (and `text_length` 0) on failure.
  std::unique_ptr<uint8_t[]> Decrypt(const void* cipher_text, size_t cipher_text_length, size_t& text_length);

 private:
  bool InitialiseContexts(const uint8_t* key, const uint8_t* iv);

  EVP_CIPHER_CTX* encryption_context_ = nullptr;
  EVP_CIPHER_CTX* decryption_context_ = nullptr;
  uint8_t key_[kKeySize] = {};
  uint8_t iv_[kIvSize] = {};
  bool initialised_ = false;
  // The encryption context is set up for iv_ with none of it used: Encrypt starts at once.
  bool next_message_prepared_ = false;
};

}  // namespace oxel::secure
