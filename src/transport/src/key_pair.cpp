/*
 * Makes RSA key pairs, moves public keys to and from PEM text, and recovers one RSA block with
 * either half of a pair. Inside the functions OpenSSL objects sit in owning pointers, so an early
 * return frees them; a finished key is released into the pair, whose destructor frees it. A pair
 * read from text has no private half, so it can serve Decrypt with the public key alone.
 */
#include "oxel/transport/key_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "oxel/core/logger.h"
#include "oxel/core/random.h"

namespace oxel::secure {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;

Pkey GenerateRandomPrivateKey() {
  uint8_t seed[64];
  // This adds to OpenSSL's own entropy, so a failed read is no reason to stop.
  if (SecureRandom::Get(seed, sizeof(seed))) RAND_seed(seed, sizeof(seed));
  const PkeyContext key_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (OXEL_CHECK_FAILED(key_ctx == nullptr)) return nullptr;
  // The context must be set up for key generation before the key size can be set on it.
  if (EVP_PKEY_keygen_init(key_ctx.get()) <= 0) {
    OXEL_LOG_ERROR("EVP_PKEY_keygen_init() failed");
    return nullptr;
  }
  // 2048 bits make a 256-byte block, and Decrypt accepts the key if kBlockSize is that same
  // length.
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(key_ctx.get(), 2048) <= 0) {
    OXEL_LOG_ERROR("EVP_PKEY_CTX_set_rsa_keygen_bits() failed");
    return nullptr;
  }
  // Starting from null makes OpenSSL allocate the key; the caller then owns it through Pkey.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(key_ctx.get(), &key) <= 0) {
    OXEL_LOG_ERROR("EVP_PKEY_keygen() failed");
    return nullptr;
  }
  return Pkey(key);
}

// The public half alone, by a round trip through its PEM form, so that the result holds no private part.
Pkey PrivateRsaKeyToPublicRsaKey(EVP_PKEY* private_rsa_key) {
  if (OXEL_CHECK_FAILED(!private_rsa_key)) return nullptr;
  const Bio bio(BIO_new(BIO_s_mem()));
  if (OXEL_CHECK_FAILED(bio == nullptr)) return nullptr;
  if (PEM_write_bio_PUBKEY(bio.get(), private_rsa_key) != 1) {
    OXEL_LOG_ERROR("PEM_write_bio_PUBKEY() failed");
    return nullptr;
  }
  Pkey public_key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!public_key) {
    OXEL_LOG_ERROR("PEM_read_bio_PUBKEY() failed");
    return nullptr;
  }
  return public_key;
}

}  // namespace

// Either half may be null, as after CreateFromPublicKey; EVP_PKEY_free ignores null.
KeyPair::~KeyPair() {
  EVP_PKEY_free(public_key_);
  EVP_PKEY_free(private_key_);
}

std::shared_ptr<KeyPair> KeyPair::GenerateRandom() {
  Pkey evp_pkey = GenerateRandomPrivateKey();
  if (OXEL_CHECK_FAILED(evp_pkey == nullptr)) return nullptr;
  std::shared_ptr<KeyPair> key_pair(new KeyPair());
  // Stored before the public half is derived, so that a failure below still frees it through the
  // destructor.
  key_pair->private_key_ = evp_pkey.release();
  key_pair->public_key_ = PrivateRsaKeyToPublicRsaKey(key_pair->private_key_).release();
  if (OXEL_CHECK_FAILED(key_pair->public_key_ == nullptr)) return nullptr;
  return key_pair;
}

std::shared_ptr<KeyPair> KeyPair::CreateFromPublicKey(const std::string& public_key) {
  if (OXEL_CHECK_FAILED(public_key.empty())) return nullptr;
  // Up to 65536 characters pass, which also keeps the size well inside the int that BIO_write
  // takes.
  if (public_key.size() > 64 * 1024) {
    OXEL_LOG_ERROR("public key text of %zu characters is too long", public_key.size());
    return nullptr;
  }
  const Bio bio(BIO_new(BIO_s_mem()));
  if (OXEL_CHECK_FAILED(bio == nullptr)) return nullptr;
  if (BIO_write(bio.get(), public_key.data(), static_cast<int>(public_key.size())) != static_cast<int>(public_key.size())) {
    OXEL_LOG_ERROR("BIO_write() failed");
    return nullptr;
  }
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    OXEL_LOG_ERROR("PEM_read_bio_PUBKEY() failed");
    return nullptr;
  }
  // Only RSA keys serve the handshake; another kind would fail every signature check later and less clearly.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    OXEL_LOG_ERROR("the public key is not an RSA key");
    return nullptr;
  }
  std::shared_ptr<KeyPair> key_pair(new KeyPair());
  key_pair->public_key_ = key.release();
  if (OXEL_CHECK_FAILED(key_pair->public_key_ == nullptr)) return nullptr;
  return key_pair;
}

std::string KeyPair::PublicKeyToString() const {
  if (OXEL_CHECK_FAILED(public_key_ == nullptr)) return {};
  const Bio bio(BIO_new(BIO_s_mem()));
  if (OXEL_CHECK_FAILED(bio == nullptr)) return {};
  if (PEM_write_bio_PUBKEY(bio.get(), public_key_) != 1) {
    OXEL_LOG_ERROR("PEM_write_bio_PUBKEY() failed");
    return {};
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into the string before the
  // BIO goes.
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(length));
}

// Expects kBlockSize bytes of input. On entry text_length is the room in text; on success it
// becomes the length of the recovered data, and on failure it keeps its value. The private key
// undoes encryption with the public key, while the public key recovers what was signed with the
// private one.
bool AsymmetricEncryption::Decrypt(const uint8_t* cipher_text, uint8_t* text, size_t& text_length,
                                   const KeyPair& key_pair, KeyType key_type) {
  constexpr size_t cipher_text_length = kBlockSize;
  if (OXEL_CHECK_FAILED(cipher_text == nullptr)) return false;
  if (OXEL_CHECK_FAILED(text == nullptr)) return false;
  if (OXEL_CHECK_FAILED(text_length == 0)) return false;
  EVP_PKEY* key = key_type == kPrivateKey ? key_pair.GetPrivateKey() : key_pair.GetPublicKey();
  if (OXEL_CHECK_FAILED(key == nullptr)) return false;
  const size_t encryption_block_length = static_cast<size_t>(EVP_PKEY_get_size(key));
  // The padding takes at least 11 bytes, so a 256-byte block holds at most 245 bytes of data, yet
  // room for the whole block is demanded.
  if (OXEL_CHECK_FAILED(text_length < encryption_block_length)) return false;
  if (OXEL_CHECK_FAILED(cipher_text_length != encryption_block_length)) return false;

  const PkeyContext context(EVP_PKEY_CTX_new(key, nullptr));
  size_t result = text_length;
  // Stays 0 when the context could not be made, which leads to the common failure path below.
  int status = 0;
  if (context) {
    if (key_type == kPrivateKey) {
      status = EVP_PKEY_decrypt_init(context.get()) > 0 &&
                       EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0
                   ? EVP_PKEY_decrypt(context.get(), text, &result, cipher_text, cipher_text_length)
                   : 0;
    } else {
      // With no digest set on the context, the recovered content comes back whole once the padding
      // is removed.
      status = EVP_PKEY_verify_recover_init(context.get()) > 0 &&
                       EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0
                   ? EVP_PKEY_verify_recover(context.get(), text, &result, cipher_text, cipher_text_length)
                   : 0;
    }
  }
  // An empty result counts as a failure too, so a true return means at least one byte in text.
  const long long decrypted_length = status > 0 ? static_cast<long long>(result) : -1;
  if (decrypted_length <= 0) {
    // OpenSSL queues errors per thread; left there, they could be taken for the failure of a later
    // call.
    ERR_clear_error();
    // The line names the failed result as the check on the decrypted length.
    OXEL_LOG_ERROR("checks failed ['text_length <= 0']");
    return false;
  }
  text_length = static_cast<size_t>(decrypted_length);
  return true;
}

}  // namespace oxel::secure
