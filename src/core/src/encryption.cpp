/*
 * Encrypts and decrypts messages with AES-128 in CFB mode, each message being a 16-byte IV
 * followed by the cipher text. SetKey must succeed first: it hashes key plus salt with MD5 into
 * the AES key and loads that into two contexts, one per direction. Encrypt sends iv_ and then
 * replaces it with the tail of the message just made, so messages chain; PrepareNextMessage can
 * set up the next IV ahead of time. Decrypt takes the IV from the message itself, so it does not
 * depend on message order. No method here takes a lock.
 */
#include "oxel/core/encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "md_context.h"
#include "oxel/core/logger.h"
#include "oxel/core/random.h"

namespace oxel::secure {
namespace {

static_assert(Encryption::kMaxMessageLength + Encryption::kIvSize <= 0x7FFFFFFF,
              "every length handed to the crypto library must fit its int");

// The algorithms are looked up once: an implicit lookup on every initialisation costs more than
// encrypting a short message.
const EVP_CIPHER* Aes128Cfb128() {
  // The fetched object is kept for the life of the process. If the fetch fails, the library's
  // built-in object for the same cipher is used instead.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_128_cfb128();
}

const EVP_MD* Md5() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

}  // namespace

// Either allocation may return null; this surfaces in InitialiseContexts, which checks both
// pointers, so SetKey fails and the object stays unusable.
Encryption::Encryption() : encryption_context_(EVP_CIPHER_CTX_new()), decryption_context_(EVP_CIPHER_CTX_new()) {}

Encryption::~Encryption() {
  EVP_CIPHER_CTX_free(encryption_context_);
  EVP_CIPHER_CTX_free(decryption_context_);
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to die.
  OPENSSL_cleanse(key_, sizeof(key_));
  OPENSSL_cleanse(iv_, sizeof(iv_));
}

// Writes the MD5 digest of str to buffer, which needs room for a whole key. The digest length must
// equal the key size, so no padding or truncation takes place.
bool Encryption::StringToKey(std::string_view str, uint8_t* buffer, size_t buffer_size) {
  if (OXEL_CHECK_FAILED(str.empty())) return false;
  if (OXEL_CHECK_FAILED(!buffer || buffer_size < sizeof(key_))) return false;

  const detail::MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), Md5(), nullptr) != 1) {
    OXEL_LOG_ERROR("MD5_Init() failed");
    return false;
  }
  if (EVP_DigestUpdate(context.get(), str.data(), str.size()) != 1) {
    OXEL_LOG_ERROR("MD5_Update() failed");
    return false;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), buffer, &length) != 1 || length != sizeof(key_)) {
    OXEL_LOG_ERROR("MD5_Final() failed");
    return false;
  }
  return true;
}

// Loads cipher, key and IV into both contexts. Later calls pass null for cipher and key, which
// keeps these and replaces only the IV. A failure in the second half leaves the encryption context
// already changed, so the caller has to restore or disable the object.
bool Encryption::InitialiseContexts(const uint8_t* key, const uint8_t* iv) {
  if (encryption_context_ == nullptr ||
      EVP_EncryptInit_ex(encryption_context_, Aes128Cfb128(), nullptr, key, iv) != 1) {
    OXEL_LOG_ERROR("Failed to initialise the encryption context");
    return false;
  }
  if (decryption_context_ == nullptr ||
      EVP_DecryptInit_ex(decryption_context_, Aes128Cfb128(), nullptr, key, iv) != 1) {
    OXEL_LOG_ERROR("Failed to initialise the decryption context");
    return false;
  }
  return true;
}

bool Encryption::SetKey(std::string_view key, std::string_view salt) {
  if (OXEL_CHECK_FAILED(key.empty())) return false;
  if (OXEL_CHECK_FAILED(salt.empty())) return false;

  std::string key_and_salt;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // key text in freed memory that the cleanse below does not reach.
  key_and_salt.reserve(key.size() + salt.size());
  key_and_salt.append(key).append(salt);
  uint8_t new_key[kKeySize];
  const bool derived = StringToKey(key_and_salt, new_key, sizeof(new_key));
  OPENSSL_cleanse(key_and_salt.data(), key_and_salt.size());
  if (!derived) {
    OXEL_LOG_ERROR("StringToKey() failed");
    return false;
  }
  uint8_t new_iv[kIvSize];
  if (!SecureRandom::Get(new_iv, sizeof(new_iv))) {
    OXEL_LOG_ERROR("SecureRandom::Get() failed");
    OPENSSL_cleanse(new_key, sizeof(new_key));
    return false;
  }

  // Cleared before the contexts change, because an IV prepared under the old key no longer counts
  // once they are initialised again.
  next_message_prepared_ = false;
  const bool keyed = InitialiseContexts(new_key, new_iv);
  if (keyed) {
    // The members are overwritten only after both contexts accepted the new values, so until then
    // they still hold what the fallback below needs.
    std::memcpy(key_, new_key, sizeof(key_));
    std::memcpy(iv_, new_iv, sizeof(iv_));
    initialised_ = true;
  } else if (initialised_ && !InitialiseContexts(key_, iv_)) {
    // A failed re-keying leaves the previous key in force; if even that cannot be restored, the object
    // must not encrypt with whatever half-set state its contexts hold.
    initialised_ = false;
  }
  OPENSSL_cleanse(new_key, sizeof(new_key));
  // False means the new key was not taken, even when the previous one was restored and the object
  // still works.
  return keyed;
}

// On entry cipher_text_length is the room in cipher_text, on success the message length; a failure
// leaves it and iv_ unchanged. A text of 100 bytes needs room for 132 and makes a message of 116.
bool Encryption::Encrypt(const void* text, size_t text_length, void* cipher_text, size_t& cipher_text_length) {
  if (OXEL_CHECK_FAILED(text == nullptr)) return false;
  if (OXEL_CHECK_FAILED(text_length == 0)) return false;
  if (OXEL_CHECK_FAILED(text_length > kMaxTextLength)) return false;
  if (OXEL_CHECK_FAILED(cipher_text == nullptr)) return false;
  // The room asked for is the text plus one cipher block of slack plus the IV.
  const int max_cipher_text_length = static_cast<int>(text_length + kIvSize);
  if (OXEL_CHECK_FAILED(static_cast<size_t>(max_cipher_text_length) + sizeof(iv_) > cipher_text_length)) return false;
  if (OXEL_CHECK_FAILED(!initialised_)) return false;

  auto* message = static_cast<uint8_t*>(cipher_text);
  // The IV goes out before the text is read, so the text must not lie in the first 16 bytes of the
  // output.
  std::memcpy(message, iv_, sizeof(iv_));
  // The flag is used up even if a later step fails, so the next call sets the IV again instead of
  // continuing from a half-used context.
  const bool prepared = std::exchange(next_message_prepared_, false);
  if (!prepared && EVP_EncryptInit_ex(encryption_context_, nullptr, nullptr, nullptr, iv_) != 1) {
    OXEL_LOG_ERROR("Failed to initialise the encryption context");
    return false;
  }
  int length = 0;
  if (EVP_EncryptUpdate(encryption_context_, message + sizeof(iv_), &length, static_cast<const uint8_t*>(text),
                        static_cast<int>(text_length)) != 1) {
    OXEL_LOG_ERROR("EVP_EncryptUpdate() failed");
    return false;
  }
  int final_length = 0;
  if (EVP_EncryptFinal_ex(encryption_context_, message + sizeof(iv_) + length, &final_length) != 1) {
    OXEL_LOG_ERROR("EVP_EncryptFinal_ex() failed");
    return false;
  }
  // CFB adds no padding. A text of 5 bytes gives a message of 21, and the next IV is its bytes 5
  // to 20: the last 11 bytes of this IV and the 5 of cipher text.
  const size_t message_length = sizeof(iv_) + static_cast<size_t>(length) + static_cast<size_t>(final_length);
  cipher_text_length = message_length;
  // The next message chains on this one. A message is never shorter than the IV plus one byte, so the
  // last 16 bytes always lie inside it.
  std::memcpy(iv_, message + message_length - sizeof(iv_), sizeof(iv_));
  return true;
}

// Optional before Encrypt, and repeated calls do nothing more. If the set-up fails the flag stays
// false, and Encrypt tries it again itself.
void Encryption::PrepareNextMessage() {
  if (next_message_prepared_ || !initialised_) return;
  next_message_prepared_ = EVP_EncryptInit_ex(encryption_context_, nullptr, nullptr, nullptr, iv_) == 1;
}

// On entry text_length is the room in text, which must be 16 bytes more than the whole message, IV
// included; on success it is the plain length. A message of 116 bytes needs room for 132 and gives
// 100. Neither iv_ nor the encryption context is touched.
bool Encryption::Decrypt(const void* cipher_text, size_t cipher_text_length, void* text, size_t& text_length) {
  if (OXEL_CHECK_FAILED(cipher_text == nullptr)) return false;
  if (OXEL_CHECK_FAILED(cipher_text_length == 0)) return false;
  if (OXEL_CHECK_FAILED(cipher_text_length > kMaxMessageLength)) return false;
  if (OXEL_CHECK_FAILED(text == nullptr)) return false;
  const int max_text_length = static_cast<int>(cipher_text_length + kIvSize);
  if (OXEL_CHECK_FAILED(static_cast<size_t>(max_text_length) > text_length)) return false;
  if (OXEL_CHECK_FAILED(!initialised_)) return false;
  // A message too short to hold its IV is refused before anything of it is read; the line is the one
  // every failed decryption step writes.
  if (cipher_text_length < sizeof(iv_)) {
    OXEL_LOG_ERROR("EVP_DecryptUpdate() failed");
    return false;
  }

  const auto* message = static_cast<const uint8_t*>(cipher_text);
  // Null cipher and key keep those from SetKey; only the IV is replaced, by the first 16 bytes of
  // the message.
  if (EVP_DecryptInit_ex(decryption_context_, nullptr, nullptr, nullptr, message) != 1) {
    OXEL_LOG_ERROR("Failed to initialize the decryption context");
    return false;
  }
  auto* plain = static_cast<uint8_t*>(text);
  int length = 0;
  if (EVP_DecryptUpdate(decryption_context_, plain, &length, message + sizeof(iv_),
                        static_cast<int>(cipher_text_length - sizeof(iv_))) != 1) {
    OXEL_LOG_ERROR("EVP_DecryptUpdate() failed");
    return false;
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(decryption_context_, plain + length, &final_length) != 1) {
    OXEL_LOG_ERROR("EVP_DecryptFinal_ex() failed");
    return false;
  }
  text_length = static_cast<size_t>(length) + static_cast<size_t>(final_length);
  return true;
}

// Allocates the buffer and leaves the work to the other overload. The incoming text_length is
// ignored; on failure it becomes 0. The returned array is larger than the text, so callers must go
// by text_length.
std::unique_ptr<uint8_t[]> Encryption::Decrypt(const void* cipher_text, size_t cipher_text_length,
                                               size_t& text_length) {
  std::unique_ptr<uint8_t[]> text;
  size_t capacity = 0;
  // Lengths the buffer form refuses get no buffer; their refusal is logged there.
  if (cipher_text_length != 0 && cipher_text_length <= kMaxMessageLength) {
    capacity = cipher_text_length + kIvSize;
    // A failed allocation gives null instead of throwing, and the other overload refuses a null
    // text.
    text.reset(new (std::nothrow) uint8_t[capacity]);
  }
  size_t length = capacity;
  if (!Decrypt(cipher_text, cipher_text_length, text.get(), length)) {
    OXEL_LOG_ERROR("Decrypt() failed");
    text_length = 0;
    return nullptr;
  }
  text_length = length;
  return text;
}

}  // namespace oxel::secure
