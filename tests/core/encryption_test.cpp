/*
 * Checks an AES-128-CFB wrapper whose key is the MD5 digest of a phrase followed by a salt. A
 * message is a 16-byte IV and then a cipher text as long as the text. Keying draws a random IV,
 * after which each message takes the last 16 bytes of the one before; decryption reads the IV from
 * the message itself, so sender and receiver need to share just the phrase and the salt. Length
 * arguments go in as the room available and come out as the bytes written. The tests cover
 * refusals with their log lines, round trips, chaining and exchange with the openssl tool.
 */
#include "oxel/core/encryption.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "oxel/core/base64.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::secure {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kPhrase[] = "twenty-char-phrase!!";
// Must stay Encryption::kSaltSize characters long, because the token test cuts the salt off the
// front of a token by that size.
constexpr char kSalt[] = "0123456789abcdef";

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The high half of a byte comes first, so 0x0c becomes "0c" as digests are usually written.
std::string Hex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0x0F]);
  }
  return hex;
}

Encryption& Keyed(Encryption& encryption, std::string_view phrase = kPhrase, std::string_view salt = kSalt) {
  EXPECT_TRUE(encryption.SetKey(phrase, salt));
  return encryption;
}

// Offers exactly the room that Encrypt demands, 32 bytes more than the text, and then cuts the
// buffer to what was written. "hello" gets 37 bytes and comes back as 21.
Bytes EncryptAll(Encryption& encryption, const Bytes& text) {
  Bytes message(text.size() + 32);
  size_t length = message.size();
  EXPECT_TRUE(encryption.Encrypt(text.data(), text.size(), message.data(), length));
  message.resize(length);
  return message;
}

// Decrypts from a heap copy of exactly the message's size, so that any read beyond it is caught.
bool DecryptExact(Encryption& encryption, const Bytes& message, Bytes& text) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[message.size()]);
  std::copy(message.begin(), message.end(), exact.get());
  // Decrypt demands 16 bytes more than the message, although the text it yields is 16 bytes
  // shorter.
  text.assign(message.size() + 16, 0);
  size_t length = text.size();
  const bool decrypted = encryption.Decrypt(exact.get(), message.size(), text.data(), length);
  // A refusal leaves the text empty, so a test cannot mistake the zero filling for a result.
  text.resize(decrypted ? length : 0);
  return decrypted;
}

TEST(Encryption, StringToKeyIsTheMd5DigestOfTheText) {
  struct Case { const char* text; const char* md5; };
  const Case cases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const auto& c : cases) {
    uint8_t key[Encryption::kKeySize] = {};
    ASSERT_TRUE(Encryption::StringToKey(c.text, key, sizeof(key))) << c.text;
    EXPECT_EQ(Hex(key, sizeof(key)), c.md5) << c.text;
  }
}

TEST(Encryption, StringToKeyRefusesAnEmptyTextAndAShortBuffer) {
  testing::ScopedLogCapture capture;
  uint8_t key[Encryption::kKeySize] = {};
  EXPECT_FALSE(Encryption::StringToKey("", key, sizeof(key)));
  // The quoted part is the condition that was true when the call was refused, not the requirement.
  EXPECT_TRUE(capture->Contains("checks failed ['str.empty()']"));
  EXPECT_FALSE(Encryption::StringToKey("abc", nullptr, sizeof(key)));
  EXPECT_FALSE(Encryption::StringToKey("abc", key, sizeof(key) - 1));
  // A null buffer and a short one meet in the same condition, hence two lines alike.
  EXPECT_EQ(capture->Count("checks failed ['!buffer || buffer_size < sizeof(key_)']"), 2u);
}

TEST(Encryption, SetKeyRefusesEmptyTextsAndLeavesTheObjectUnkeyed) {
  testing::ScopedLogCapture capture;
  Encryption encryption;
  EXPECT_FALSE(encryption.IsInitialised());
  EXPECT_FALSE(encryption.SetKey("", kSalt));
  EXPECT_TRUE(capture->Contains("checks failed ['key.empty()']"));
  EXPECT_FALSE(encryption.SetKey(kPhrase, ""));
  EXPECT_TRUE(capture->Contains("checks failed ['salt.empty()']"));
  // Two refused calls must not leave half a key behind: the object counts as keyed only after the
  // complete call below.
  EXPECT_FALSE(encryption.IsInitialised());
  EXPECT_TRUE(encryption.SetKey(kPhrase, kSalt));
  EXPECT_TRUE(encryption.IsInitialised());
}

TEST(Encryption, MessageIsTheIvThenACipherTextAsLongAsTheTextAndChainsTheNextIv) {
  Encryption encryption;
  Keyed(encryption);
  const Bytes first = EncryptAll(encryption, ToBytes("hello"));
  // 16 bytes of IV and 5 of cipher text, since CFB mode adds no padding. The second text has 39
  // characters, which gives 55 bytes.
  ASSERT_EQ(first.size(), 21u);
  const Bytes second = EncryptAll(encryption, ToBytes("a longer second message of 40 bytes...."));
  ASSERT_EQ(second.size(), 16u + 39u);
  // The next message's IV is the previous message's last 16 bytes (here bytes 5 to 20).
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 16), Bytes(first.begin() + 5, first.end()));
  // The second message ends in more than 16 bytes of cipher text, so this IV is cipher text
  // throughout. After "hello" it was made of eleven bytes of the old IV and the five bytes of
  // cipher text.
  const Bytes third = EncryptAll(encryption, ToBytes("x"));
  EXPECT_EQ(Bytes(third.begin(), third.begin() + 16), Bytes(second.end() - 16, second.end()));
}

// Both objects have the same phrase and salt and so the same key, which leaves the IV as the one
// source of difference between the messages.
TEST(Encryption, EveryKeyingDrawsAFreshIv) {
  Encryption a, b;
  Keyed(a);
  Keyed(b);
  const Bytes from_a = EncryptAll(a, ToBytes("same text"));
  const Bytes from_b = EncryptAll(b, ToBytes("same text"));
  EXPECT_NE(Bytes(from_a.begin(), from_a.begin() + 16), Bytes(from_b.begin(), from_b.begin() + 16));
  EXPECT_NE(from_a, from_b);
}

TEST(Encryption, EncryptNeedsRoomForTheTextPlus32Bytes) {
  testing::ScopedLogCapture capture;
  Encryption encryption;
  Keyed(encryption);
  // Ten bytes of text: 41 bytes of room are refused and 42 accepted, of which 26 are used. The
  // refused call must leave the length as the caller set it.
  const Bytes text = ToBytes("0123456789");
  Bytes out(text.size() + 32);
  size_t room = text.size() + 31;
  EXPECT_FALSE(encryption.Encrypt(text.data(), text.size(), out.data(), room));
  EXPECT_TRUE(capture->Contains(
      "checks failed ['static_cast<size_t>(max_cipher_text_length) + sizeof(iv_) > cipher_text_length']"));
  EXPECT_EQ(room, text.size() + 31);
  room = text.size() + 32;
  EXPECT_TRUE(encryption.Encrypt(text.data(), text.size(), out.data(), room));
  EXPECT_EQ(room, text.size() + 16);
}

TEST(Encryption, DecryptNeedsRoomForTheMessagePlus16Bytes) {
  testing::ScopedLogCapture capture;
  Encryption encryption;
  Keyed(encryption);
  // A message of 26 bytes: 41 bytes of room are refused and 42 accepted, and the text is 10 bytes
  // long again.
  const Bytes message = EncryptAll(encryption, ToBytes("0123456789"));
  Bytes out(message.size() + 16);
  size_t room = message.size() + 15;
  EXPECT_FALSE(encryption.Decrypt(message.data(), message.size(), out.data(), room));
  EXPECT_TRUE(capture->Contains("checks failed ['static_cast<size_t>(max_text_length) > text_length']"));
  room = message.size() + 16;
  EXPECT_TRUE(encryption.Decrypt(message.data(), message.size(), out.data(), room));
  EXPECT_EQ(room, message.size() - 16);
}

TEST(Encryption, RefusesBadArgumentsWithTheirCheckLines) {
  Encryption keyed;
  Keyed(keyed);
  Encryption unkeyed;
  uint8_t buffer[64] = {};
  // A limit applied after the cut would see an ordinary 8 and let the call through.
  const size_t kHuge = static_cast<size_t>(1) << 32 | 8;  // 8 once cut to 32 bits
  struct Case {
    const char* line;
    Encryption* encryption;
    bool encrypt;
    const void* in;
    size_t in_length;
    void* out;
    size_t room;
  };
  // The huge lengths paired with 64 bytes of room break the room rule too, yet the length line is
  // the one expected, which pins the order of the checks. The unkeyed cases have sufficient room,
  // so nothing but the missing key can refuse them. A parameter such as cipher_text is the output
  // of Encrypt but the input of Decrypt.
  const Case cases[] = {
      {"checks failed ['text == nullptr']", &keyed, true, nullptr, 8, buffer, 64},
      {"checks failed ['text_length == 0']", &keyed, true, buffer, 0, buffer, 64},
      {"checks failed ['text_length > kMaxTextLength']", &keyed, true, buffer, kHuge, buffer, 64},
      {"checks failed ['text_length > kMaxTextLength']", &keyed, true, buffer, SIZE_MAX, buffer, SIZE_MAX},
      {"checks failed ['cipher_text == nullptr']", &keyed, true, buffer, 8, nullptr, 64},
      {"checks failed ['!initialised_']", &unkeyed, true, buffer, 8, buffer + 16, 40},
      {"checks failed ['cipher_text == nullptr']", &keyed, false, nullptr, 32, buffer, 64},
      {"checks failed ['cipher_text_length == 0']", &keyed, false, buffer, 0, buffer, 64},
      {"checks failed ['cipher_text_length > kMaxMessageLength']", &keyed, false, buffer, kHuge, buffer, 64},
      {"checks failed ['cipher_text_length > kMaxMessageLength']", &keyed, false, buffer, SIZE_MAX, buffer,
       SIZE_MAX},
      {"checks failed ['text == nullptr']", &keyed, false, buffer, 32, nullptr, 64},
      {"checks failed ['!initialised_']", &unkeyed, false, buffer, 32, buffer + 16, 48},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count of one below covers this call alone and shows
    // that checking stops at the first failure.
    testing::ScopedLogCapture capture;
    size_t room = c.room;
    const bool done = c.encrypt ? c.encryption->Encrypt(c.in, c.in_length, c.out, room)
                                : c.encryption->Decrypt(c.in, c.in_length, c.out, room);
    EXPECT_FALSE(done) << c.line;
    EXPECT_EQ(room, c.room) << c.line;
    EXPECT_EQ(capture->Texts().size(), 1u) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
  }
}

TEST(Encryption, RoundTripsTextsOfEveryShape) {
  Encryption sender, receiver;
  Keyed(sender);
  Keyed(receiver);
  // Lengths on both sides of the 16-byte block and of its double, then two longer texts. One
  // receiver reads them all, although the sender's IV changes from message to message.
  for (size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 65536u}) {
    Bytes text(length);
    // The cast wraps at 256, and adding the length makes the texts start with different bytes.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(i * 7 + length);
    const Bytes message = EncryptAll(sender, text);
    ASSERT_EQ(message.size(), length + 16);
    Bytes decrypted;
    ASSERT_TRUE(DecryptExact(receiver, message, decrypted)) << length;
    EXPECT_EQ(decrypted, text) << length;
  }
}

// Preparing the next message, once or more, after a message or a keying, changes nothing of what is
// sent: each message still carries the IV it was encrypted under and chains the next.
TEST(Encryption, PreparingTheNextMessageChangesNoMessage) {
  Encryption sender, receiver;
  Keyed(sender);
  Keyed(receiver);
  // Prepares straight after keying, when there is no earlier message to chain from.
  sender.PrepareNextMessage();
  Bytes previous;
  int round = 0;
  for (size_t length : {1u, 15u, 16u, 17u, 33u, 5u, 1000u, 2u}) {
    Bytes text(length);
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(i * 13 + length);
    const Bytes message = EncryptAll(sender, text);
    Bytes decrypted;
    ASSERT_TRUE(DecryptExact(receiver, message, decrypted)) << length;
    EXPECT_EQ(decrypted, text) << length;
    // Skipped for the first message and for the first after a new keying, whose IV is drawn afresh
    // and has no predecessor to match.
    if (!previous.empty()) {
      EXPECT_EQ(Bytes(message.begin(), message.begin() + 16), Bytes(previous.end() - 16, previous.end())) << length;
    }
    previous = message;
    // Gives none, one or two calls in turn, so messages are sent after no preparation, after one
    // and after a repeated one.
    for (int i = 0; i < round % 3; ++i) sender.PrepareNextMessage();
    // The receiver is not keyed again: the phrase and salt are the same, so its key still fits the
    // messages that follow.
    if (++round == 4) {
      Keyed(sender);  // a new key and IV: what was prepared before goes
      previous.clear();
    }
  }
}

TEST(Encryption, AnyObjectKeyedWithTheSamePhraseAndSaltDecrypts) {
  Encryption sender;
  Keyed(sender);
  const Bytes text = ToBytes("{\"MessageHeader\":\"gw\",\"Webhook\":\"https://example.invalid/hook\"}");
  const Bytes message = EncryptAll(sender, text);
  // The receiver has chained its own IV forward; its IV plays no part in decryption.
  Encryption receiver;
  Keyed(receiver);
  // Moves the receiver's chain away from its starting point, which would spoil the next step if
  // decryption used the object's own IV.
  EncryptAll(receiver, ToBytes("moves the receiver's own IV"));
  Bytes decrypted;
  ASSERT_TRUE(DecryptExact(receiver, message, decrypted));
  EXPECT_EQ(decrypted, text);
  // Decrypting does not move the sender's chain either.
  ASSERT_TRUE(DecryptExact(sender, message, decrypted));
  // The sender has just decrypted a message, yet its next IV must still be the tail of the last
  // message it encrypted.
  const Bytes next = EncryptAll(sender, ToBytes("next"));
  EXPECT_EQ(Bytes(next.begin(), next.begin() + 16), Bytes(message.end() - 16, message.end()));
}

// CFB carries neither padding nor a check value, so a wrong key yields a text of the right length
// and a result of true. A caller has to judge the content to notice.
TEST(Encryption, AnotherSaltOrPhraseReadsSomethingElseWithoutNoticing) {
  Encryption sender;
  Keyed(sender);
  const Bytes text = ToBytes("secret password");
  const Bytes message = EncryptAll(sender, text);
  // The first salt differs from kSalt in the case of its last letter alone, and the second pair
  // changes just the phrase, so both inputs are shown to matter.
  for (auto [phrase, salt] : {std::pair{kPhrase, "0123456789abcdeF"}, std::pair{"another phrase......", kSalt}}) {
    Encryption other;
    Keyed(other, phrase, salt);
    Bytes decrypted;
    ASSERT_TRUE(DecryptExact(other, message, decrypted));
    EXPECT_EQ(decrypted.size(), text.size());
    EXPECT_NE(decrypted, text);
  }
}

TEST(Encryption, ReKeyingReplacesTheKey) {
  Encryption encryption;
  Keyed(encryption);
  const Bytes text = ToBytes("under the first key");
  const Bytes old_message = EncryptAll(encryption, text);
  Keyed(encryption, kPhrase, "fedcba9876543210");
  Bytes decrypted;
  ASSERT_TRUE(DecryptExact(encryption, old_message, decrypted));
  EXPECT_NE(decrypted, text);
  // Shows that the new key comes from the new salt: an object that has known no other key reads
  // what the re-keyed one writes.
  Encryption second_key;
  Keyed(second_key, kPhrase, "fedcba9876543210");
  ASSERT_TRUE(DecryptExact(second_key, EncryptAll(encryption, text), decrypted));
  EXPECT_EQ(decrypted, text);
}

TEST(Encryption, AMessageOfJustAnIvDecryptsToAnEmptyText) {
  Encryption encryption;
  Keyed(encryption);
  const Bytes iv_only(16, 0x5A);
  Bytes decrypted;
  EXPECT_TRUE(DecryptExact(encryption, iv_only, decrypted));
  EXPECT_TRUE(decrypted.empty());
  // Set to 99 so that a length the call fails to write is noticed.
  size_t text_length = 99;
  // This form reports failure with null, so an empty text must still come back as a real pointer
  // with length 0.
  const auto text = encryption.Decrypt(iv_only.data(), iv_only.size(), text_length);
  EXPECT_NE(text, nullptr);
  EXPECT_EQ(text_length, 0u);
}

TEST(Encryption, RefusesAMessageTooShortToHoldItsIv) {
  Encryption encryption;
  Keyed(encryption);
  // Lengths 1 to 15 are not caught by a "checks failed" line; the refusal shows up as a failed
  // decryption step, and that is the line expected.
  for (size_t length = 1; length < 16; ++length) {
    testing::ScopedLogCapture capture;
    Bytes decrypted;
    EXPECT_FALSE(DecryptExact(encryption, Bytes(length, 0x11), decrypted)) << length;
    EXPECT_TRUE(capture->Contains("EVP_DecryptUpdate() failed")) << length;
  }
}

TEST(Encryption, AllocatingDecryptReturnsTheTextOrNull) {
  Encryption encryption;
  Keyed(encryption);
  const Bytes text = ToBytes("allocated");
  const Bytes message = EncryptAll(encryption, text);
  size_t text_length = 0;
  // Here the third argument is output alone, and the returned pointer owns the bytes.
  const auto decrypted = encryption.Decrypt(message.data(), message.size(), text_length);
  ASSERT_NE(decrypted, nullptr);
  EXPECT_EQ(Bytes(decrypted.get(), decrypted.get() + text_length), text);

  struct Case { const void* message; size_t length; const char* line; };
  // In the SIZE_MAX case, adding 16 bytes of room would wrap round to 15, so the limit has to
  // catch the length. The 8-byte message passes the argument checks and fails later, in the
  // decryption itself.
  const Case cases[] = {
      {message.data(), 0, "checks failed ['cipher_text_length == 0']"},
      {nullptr, 32, "checks failed ['cipher_text == nullptr']"},
      {message.data(), 8, "EVP_DecryptUpdate() failed"},
      {message.data(), SIZE_MAX, "checks failed ['cipher_text_length > kMaxMessageLength']"},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    text_length = 99;
    EXPECT_EQ(encryption.Decrypt(c.message, c.length, text_length), nullptr) << c.line;
    // The 99 must be gone: a failure sets the length to 0, so a caller that looks at the length
    // alone sees no text.
    EXPECT_EQ(text_length, 0u) << c.line;
    EXPECT_TRUE(capture->Contains(c.line)) << c.line;
    // A failure leaves two lines, the particular reason and this general one.
    EXPECT_TRUE(capture->Contains("Decrypt() failed")) << c.line;
  }
}

// A token as the Slack and configuration secrets carry it: the salt, then base64 of IV and cipher text.
TEST(Encryption, ServesTheSaltAndBase64TokenForm) {
  const std::string json = "{\"MessageHeader\":\"gateway\",\"Webhook\":\"https://hooks.example.invalid/x\"}";
  Encryption maker;
  Keyed(maker);
  const Bytes message = EncryptAll(maker, ToBytes(json));
  // The salt travels in clear in front, which lets a reader who knows the phrase build the key
  // from the token itself.
  const std::string token = std::string(kSalt) + string::base64_encode(message.data(), message.size());

  // From here on the reader works from the token and the phrase, not from what the maker still
  // holds.
  const std::string salt = token.substr(0, Encryption::kSaltSize);
  std::vector<uint8_t> payload;
  ASSERT_TRUE(string::base64_decode(std::string_view(token).substr(Encryption::kSaltSize), payload));
  Encryption reader;
  Keyed(reader, kPhrase, salt);
  size_t text_length = 0;
  const auto text = reader.Decrypt(payload.data(), payload.size(), text_length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.get()), text_length), json);
}

// Runs the openssl command line tool; false when it fails.
bool RunOpenssl(const std::string& arguments) {
  // The line goes through the shell unquoted, so paths passed in must hold no spaces or shell
  // characters. An exit status of 0 is success, and the tool's own messages are dropped.
  return std::system(("openssl " + arguments + " 2>/dev/null").c_str()) == 0;
}

TEST(Encryption, InteroperatesWithTheOpensslCommandLineTool) {
  // Skipped and not failed where the tool is absent, so the suite still runs on such a machine.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl binary";
  testing::TempDir dir;
  // The key: MD5 of phrase and salt, computed by the tool itself.
  testing::WriteFile(dir.File("phrase"), std::string(kPhrase) + kSalt);
  ASSERT_TRUE(RunOpenssl("dgst -md5 -r -out " + dir.File("md5") + " " + dir.File("phrase")));
  // With -r the digest comes first and the file name after it, so the first 32 characters are the
  // 16 bytes of the key.
  const std::string key_hex = testing::ReadFile(dir.File("md5")).substr(0, 32);
  uint8_t key[Encryption::kKeySize];
  ASSERT_TRUE(Encryption::StringToKey(std::string(kPhrase) + kSalt, key, sizeof(key)));
  ASSERT_EQ(key_hex, Hex(key, sizeof(key)));

  // 67 characters, four blocks and three bytes over, so a cipher text padded to whole blocks would
  // fail the size check below.
  const std::string plain = "a text of some length that is not a multiple of sixteen: 0123456789";
  const std::string iv_hex = "000102030405060708090a0b0c0d0e0f";
  testing::WriteFile(dir.File("plain"), plain);
  ASSERT_TRUE(RunOpenssl("enc -aes-128-cfb -K " + key_hex + " -iv " + iv_hex + " -in " + dir.File("plain") +
                         " -out " + dir.File("theirs")));
  Bytes their_message;
  // The tool takes the IV as an argument and leaves it out of its output, so it is put in front
  // here. These bytes 0 to 15 must agree with iv_hex.
  for (uint8_t i = 0; i < 16; ++i) their_message.push_back(i);
  const std::string their_cipher = testing::ReadFile(dir.File("theirs"));
  ASSERT_EQ(their_cipher.size(), plain.size());
  their_message.insert(their_message.end(), their_cipher.begin(), their_cipher.end());

  Encryption encryption;
  Keyed(encryption);
  Bytes decrypted;
  ASSERT_TRUE(DecryptExact(encryption, their_message, decrypted));
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), plain);

  // Ours, second in a chain so that its IV is a chained one, read by the tool.
  EncryptAll(encryption, ToBytes("first"));
  // The other way round: the IV is cut off the message and handed to the tool as an argument, and
  // the rest becomes its input file.
  const Bytes ours = EncryptAll(encryption, ToBytes(plain));
  testing::WriteFile(dir.File("ours"), std::string(ours.begin() + 16, ours.end()));
  ASSERT_TRUE(RunOpenssl("enc -d -aes-128-cfb -K " + key_hex + " -iv " + Hex(ours.data(), 16) + " -in " +
                         dir.File("ours") + " -out " + dir.File("back")));
  EXPECT_EQ(testing::ReadFile(dir.File("back")), plain);
}

}  // namespace
}  // namespace oxel::secure
