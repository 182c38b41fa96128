/*
 * Checks that an RSA key pair can be exported as PEM text, rebuilt from its public key, and used
 * to decrypt blocks or recover signed data. The tests draw on the shared pairs from Keys, and
 * EncryptTo makes cipher blocks with OpenSSL directly. Decrypt takes the room in the output buffer
 * through its length argument and hands back the size of the text there, so the length has to be
 * set again after a successful call.
 */
#include "oxel/transport/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "oxel/support/capturing_logger.h"
#include "transport_test_keys.h"

namespace oxel::secure {
namespace {

using sockets::transport_testing::Keys;

// Encrypts into a buffer of one key-sized block. The length goes in as capacity and comes out as
// bytes written. The padding takes at least eleven bytes, so the text must be that much shorter
// than the key.
std::vector<uint8_t> EncryptTo(EVP_PKEY* key, const std::vector<uint8_t>& text) {
  std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t length = out.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_GT(EVP_PKEY_encrypt_init(context), 0);
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), 0);
  EXPECT_GT(EVP_PKEY_encrypt(context, out.data(), &length, text.data(), text.size()), 0);
  EVP_PKEY_CTX_free(context);
  out.resize(length);
  return out;
}

TEST(KeyPair, AGeneratedPairHasBothKeysAndAPemPublicKeyThatFitsTheServiceIdField) {
  const auto& pair = Keys().client;
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->GetPublicKey(), nullptr);
  EXPECT_NE(pair->GetPrivateKey(), nullptr);
  const std::string pem = pair->PublicKeyToString();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_LT(pem.size(), 472u);
}

TEST(KeyPair, APairMadeFromAPublicKeyGivesBackTheSameTextAndHasNoPrivateKey) {
  const std::string pem = Keys().client->PublicKeyToString();
  const auto copy = KeyPair::CreateFromPublicKey(pem);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->PublicKeyToString(), pem);
  EXPECT_EQ(copy->GetPrivateKey(), nullptr);
}

TEST(KeyPair, RefusesTextThatIsNotAPublicKey) {
  oxel::testing::ScopedLogCapture capture;
  EXPECT_FALSE(KeyPair::CreateFromPublicKey(""));
  EXPECT_TRUE(capture->Contains("checks failed ['public_key.empty()']"));
  // The text is not empty, so it passes the first check and fails in the PEM reader instead.
  EXPECT_FALSE(KeyPair::CreateFromPublicKey("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"));
  EXPECT_TRUE(capture->Contains("PEM_read_bio_PUBKEY() failed"));
}

TEST(AsymmetricEncryption, DecryptsWithThePrivateKeyAndRecoversSignaturesWithThePublicKey) {
  const auto& pair = Keys().client;
  const std::vector<uint8_t> secret(32, 0x42);
  const auto cipher = EncryptTo(pair->GetPublicKey(), secret);
  uint8_t text[256];
  size_t length = sizeof(text);
  ASSERT_TRUE(AsymmetricEncryption::Decrypt(cipher.data(), text, length, *pair, AsymmetricEncryption::kPrivateKey));
  EXPECT_EQ(std::vector<uint8_t>(text, text + length), secret);

  const auto signature = Keys().server->Sign(secret.data(), secret.size());
  // The first call left 32 here, which is less than the 256-byte block and would be refused.
  length = sizeof(text);
  ASSERT_TRUE(AsymmetricEncryption::Decrypt(signature.data(), text, length, *Keys().trusted_server,
                                            AsymmetricEncryption::kPublicKey));
  // The public half gives back the 32 signed bytes themselves, not a digest of them.
  EXPECT_EQ(std::vector<uint8_t>(text, text + length), secret);
}

TEST(AsymmetricEncryption, RefusesWithTheCheckThatFailed) {
  oxel::testing::ScopedLogCapture capture;
  const auto& pair = Keys().client;
  const auto cipher = EncryptTo(pair->GetPublicKey(), std::vector<uint8_t>(32, 1));
  uint8_t text[256];
  size_t length = sizeof(text);

  EXPECT_FALSE(AsymmetricEncryption::Decrypt(cipher.data(), text, length, *Keys().trusted_server,
                                             AsymmetricEncryption::kPrivateKey));
  EXPECT_TRUE(capture->Contains("checks failed ['key == nullptr']"));

  // One byte short of a block is refused although the text inside has just 32 bytes: the room is
  // measured against the block, not the result.
  length = 255;
  EXPECT_FALSE(AsymmetricEncryption::Decrypt(cipher.data(), text, length, *pair, AsymmetricEncryption::kPrivateKey));
  EXPECT_TRUE(capture->Contains("checks failed ['text_length < encryption_block_length']"));

  // A 1024-bit key works on 128-byte blocks, so the block made for the client key does not match
  // its size.
  const auto small = peers::PeerRsaKey::Generate(1024);
  const auto small_pair = KeyPair::CreateFromPublicKey(small->PublicKeyPem());
  length = sizeof(text);
  EXPECT_FALSE(AsymmetricEncryption::Decrypt(cipher.data(), text, length, *small_pair,
                                             AsymmetricEncryption::kPublicKey));
  EXPECT_TRUE(capture->Contains("checks failed ['cipher_text_length != encryption_block_length']"));

  // A block made for another key: no length is reported.
  const auto foreign = EncryptTo(Keys().server->Get(), std::vector<uint8_t>(32, 1));
  length = sizeof(text);
  EXPECT_FALSE(AsymmetricEncryption::Decrypt(foreign.data(), text, length, *pair, AsymmetricEncryption::kPrivateKey));
  EXPECT_EQ(length, sizeof(text));
  EXPECT_TRUE(capture->Contains("checks failed ['text_length <= 0']"));

  length = 0;
  EXPECT_FALSE(AsymmetricEncryption::Decrypt(cipher.data(), text, length, *pair, AsymmetricEncryption::kPrivateKey));
  EXPECT_TRUE(capture->Contains("checks failed ['text_length == 0']"));
}

}  // namespace
}  // namespace oxel::secure
