/*
 * Plays the server side of a framed, sequence-numbered packet protocol over an IPeerChannel.
 * Incoming bytes collect in inbound_, ParsePackets checks, decrypts and decompresses whole
 * packets, and OnPacket acts on them by state: service id, then optionally login and password,
 * then data. Outgoing packets are compressed, encrypted and checksummed in SendPacket, numbered in
 * SendFramed and buffered in pending_ until Flush. One options_.fault value can make the peer
 * depart from the protocol at a chosen point. Nothing here locks, so the caller must serialise
 * calls, and OnOpen has to run at the start of each connection.
 */
#include "oxel/peers/engine_transport_peer.h"

#include <lz4.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>

namespace oxel::peers {
namespace {

// The limits of the packet table, restated here rather than taken from the gateway's headers.
constexpr size_t kPacketHeaderSize = 32;
constexpr uint32_t kMaxPlainSize = 1048576;
// Exceeds the plain limit by 32 bytes, the same headroom SendPacket gives its cipher buffer.
constexpr uint32_t kMaxEncryptedSize = 1048608;
// kHeartbeat and kData double as the bounds of the range check in ParsePackets, so a new command
// must extend that check too.
constexpr uint32_t kHeartbeat = 1, kServiceId = 2, kSessionKey = 3, kLogin = 4, kSalt = 5, kPassword = 6, kReady = 7,
                   kData = 8;
constexpr uint32_t kEncrypted = 1, kCompressed = 2;
constexpr uint32_t kClientHashCap = 1000000;

// Little-endian whatever the host order: 0x12345678 is stored as 78 56 34 12.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get32(const uint8_t* at) {
  // Each byte is widened to unsigned before the shift; shifting a promoted int by 24 could run
  // into its sign bit.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
uint64_t Get64(const uint8_t* at) { return Get32(at) | static_cast<uint64_t>(Get32(at + 4)) << 32; }

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // Divides by the reflected CRC-32 polynomial, one bit per step. For n = 0x80, seven shifts
    // leave 1 and the eighth step yields 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::vector<uint8_t> Sha256(const void* data, size_t size) {
  std::vector<uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::vector<uint8_t> EncryptTo(EVP_PKEY* key, const uint8_t* data, size_t size) {
  // The result is as long as the key's modulus, 256 bytes for a 2048-bit key. Any failing step
  // gives an empty vector, which OnServiceId catches by its size check.
  std::vector<uint8_t> out(EVP_PKEY_get_size(key));
  size_t length = out.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = context != nullptr && EVP_PKEY_encrypt_init(context) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_encrypt(context, out.data(), &length, data, size) > 0;
  EVP_PKEY_CTX_free(context);
  if (!ok) return {};
  out.resize(length);
  return out;
}

}  // namespace

uint32_t ReferenceCrc32(const void* data, size_t size) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  // Starts at 0 and has no final inversion, unlike the common CRC-32, so library results will not
  // match. Empty input and runs of zero bytes give 0, and the single byte 0x80 gives 0xEDB88320.
  uint32_t crc = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = (crc >> 8) ^ table[(crc ^ bytes[i]) & 0xFF];
  return crc;
}

// ----- keys -----

PeerRsaKey::~PeerRsaKey() { EVP_PKEY_free(key_); }

// The returned object owns the key and frees it; a failed generation gives nullptr. The handshake
// needs 256-byte results, so keys used there must have 2048 bits.
std::shared_ptr<PeerRsaKey> PeerRsaKey::Generate(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (key == nullptr) return nullptr;
  return std::shared_ptr<PeerRsaKey>(new PeerRsaKey(key));
}

std::string PeerRsaKey::PublicKeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key_) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied before BIO_free. On failure the string
    // stays empty.
    if (length > 0) pem.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return pem;
}

std::vector<uint8_t> PeerRsaKey::Sign(const uint8_t* data, size_t size) const {
  std::vector<uint8_t> out(EVP_PKEY_get_size(key_));
  size_t length = out.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_, nullptr);
  // No digest type is set on the context, so the bytes are padded and signed as given, without a
  // digest identifier. The caller passes a finished SHA-256 digest.
  const bool ok = context != nullptr && EVP_PKEY_sign_init(context) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_sign(context, out.data(), &length, data, size) > 0;
  EVP_PKEY_CTX_free(context);
  if (!ok) return {};
  out.resize(length);
  return out;
}

// ----- peer -----

EngineTransportPeer::EngineTransportPeer(EngineTransportPeerOptions options, IPeerChannel& channel)
    : options_(std::move(options)), channel_(channel) {}

EngineTransportPeer::~EngineTransportPeer() { EVP_PKEY_free(client_key_); }

// Makes the peer usable for another connection. The parsed client key and its text are kept, so
// that OnServiceId can skip parsing when the same client returns.
void EngineTransportPeer::OnOpen() {
  state_ = State::kAwaitServiceId;
  next_sequence_number_ = 1;
  expected_sequence_number_ = 1;
  packets_sent_ = 0;
  keyed_ = false;
  inbound_.clear();
  pending_.clear();
  refusal_.clear();
  client_login_.clear();
  received_data_.clear();
  received_heartbeats_ = 0;
}

// Changes only the state, so the refusal, received data and counters can still be read afterwards.
void EngineTransportPeer::OnClose() { state_ = State::kClosed; }

// Also used for scripted closes. The first reason wins, because a closed peer returns early.
// Flushing comes before the state change so that packets already queued, such as a session key,
// still reach the client.
void EngineTransportPeer::Refuse(const std::string& why) {
  if (state_ == State::kClosed) return;
  refusal_ = why;
  Flush();
  state_ = State::kClosed;
  channel_.Close();
}

void EngineTransportPeer::OnBytes(const uint8_t* bytes, size_t count) {
  if (state_ == State::kClosed) return;
  inbound_.insert(inbound_.end(), bytes, bytes + count);
  // With coalesce_writes, the replies to all packets of this read wait for the release below and
  // leave together.
  HoldWrites();
  ParsePackets();
  ReleaseWrites();
}

void EngineTransportPeer::HoldWrites() { ++reactions_; }

void EngineTransportPeer::ReleaseWrites() {
  // Holds nest, and only the outermost release flushes: after two holds the first release writes
  // nothing. A release without a hold has no effect, and a closed peer writes nothing more.
  if (reactions_ > 0 && --reactions_ == 0 && state_ != State::kClosed) Flush();
}

bool EngineTransportPeer::ParsePackets() {
  // The packets of one read are taken from the front and the bytes they held dropped once, at the end:
  // dropping each packet's bytes as it is read would move the rest of a large read once per packet.
  size_t at = 0;
  // The destructor drops the consumed bytes on every return path. Until then inbound_ must not
  // change, since packet points into it.
  struct DropRead {
    std::vector<uint8_t>& inbound;
    size_t& at;
    ~DropRead() { inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(at)); }
  } drop_read{inbound_, at};
  while (state_ != State::kClosed && inbound_.size() - at >= kPacketHeaderSize) {
    const uint8_t* const packet = inbound_.data() + at;
    Header header;
    header.sequence_number = Get64(&packet[0]);
    header.data_size = Get32(&packet[8]);
    header.crc = Get32(&packet[12]);
    header.command = Get32(&packet[16]);
    header.header_version = Get32(&packet[20]);
    header.flags = Get32(&packet[24]);
    // Numbers start at 1 and must rise by exactly one, so a lost, repeated or reordered packet
    // ends the connection.
    if (header.sequence_number != expected_sequence_number_) {
      Refuse("sequence number " + std::to_string(header.sequence_number) + ", expected " +
             std::to_string(expected_sequence_number_));
      return false;
    }
    if (header.header_version != 1) return Refuse("header version"), false;
    if (header.command < kHeartbeat || header.command > kData) return Refuse("command"), false;
    const uint32_t limit = (header.flags & kEncrypted) ? kMaxEncryptedSize : kMaxPlainSize;
    if (header.data_size > limit) return Refuse("data size"), false;
    // Waits for the rest without moving at, so the header is read again on the next call. With
    // data_size 480, 512 bytes are needed. The checks above have already run, so a bad header is
    // refused without waiting for its body.
    if (inbound_.size() - at < kPacketHeaderSize + header.data_size) return true;

    std::vector<uint8_t> payload(packet + kPacketHeaderSize, packet + kPacketHeaderSize + header.data_size);
    at += kPacketHeaderSize + header.data_size;
    ++expected_sequence_number_;
    // Covers the payload as it travelled, so it is checked before decryption and decompression. An
    // empty payload must carry 0.
    const uint32_t crc = payload.empty() ? 0 : ReferenceCrc32(payload.data(), payload.size());
    if (crc != header.crc) return Refuse("crc"), false;
    // Once the key is set even heartbeats must carry the encrypted flag; an empty payload needs
    // the flag but has nothing to decrypt.
    if (keyed_ && (header.flags & kEncrypted) == 0) return Refuse("plain packet in an encrypted session"), false;
    if ((header.flags & kEncrypted) && !payload.empty()) {
      if (payload.size() <= 16) return Refuse("short encrypted payload"), false;
      std::vector<uint8_t> plain(payload.size() + 16);
      // Goes in as the buffer's capacity and comes back as the plain length, hence the resize.
      size_t length = plain.size();
      if (!encryption_.Decrypt(payload.data(), payload.size(), plain.data(), length)) return Refuse("decrypt"), false;
      plain.resize(length);
      payload.swap(plain);
    }
    if (header.flags & kCompressed) {
      if (payload.size() <= 4) return Refuse("compressed payload too short"), false;
      // A compressed payload is a 4-byte original size followed by an LZ4 block. The size is
      // checked before it is used to allocate, and the block must then unpack to exactly that many
      // bytes.
      const uint32_t original = Get32(payload.data());
      if (original == 0 || original > kMaxPlainSize) return Refuse("compressed size"), false;
      std::vector<uint8_t> plain(original);
      const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 4),
                                             reinterpret_cast<char*>(plain.data()),
                                             static_cast<int>(payload.size() - 4), static_cast<int>(original));
      if (result != static_cast<int>(original)) return Refuse("decompress"), false;
      payload.swap(plain);
    }
    if (!OnPacket(header.command, payload)) return false;
  }
  return true;
}

bool EngineTransportPeer::OnPacket(uint32_t command, const std::vector<uint8_t>& payload) {
  // Handled before the state switch, so heartbeats are accepted during the handshake and also
  // while the peer is silent.
  if (command == kHeartbeat) {
    ++received_heartbeats_;
    return true;
  }
  // From the given state on, packets are taken without an answer or a state change, though data is
  // still recorded. The test compares numeric values, so it depends on the order of the State
  // enumerators.
  if (options_.silent_from_state && static_cast<int>(state_) >= *options_.silent_from_state) {
    if (command == kData) received_data_.push_back(payload);
    return true;
  }
  switch (state_) {
    case State::kAwaitServiceId:
      if (command == kServiceId) return OnServiceId(payload);
      break;
    case State::kAwaitLogin:
      if (command == kLogin) return OnLogin(payload);
      break;
    case State::kAwaitPassword:
      if (command == kPassword) return OnPassword(payload);
      break;
    case State::kReady:
      // Empty data falls through to the refusal below, just as SendData declines to send it.
      if (command == kData && !payload.empty()) {
        received_data_.push_back(payload);
        return true;
      }
      break;
    case State::kClosed:
      return false;
  }
  Refuse("unexpected command " + std::to_string(command));
  return false;
}

bool EngineTransportPeer::OnServiceId(const std::vector<uint8_t>& payload) {
  // The layout is 4 bytes of service id, 4 of version and 472 of key text, 480 in total.
  if (payload.size() != 480) return Refuse("service id size"), false;
  if (Get32(&payload[0]) != options_.service_id) return Refuse("service id"), false;
  if (Get32(&payload[4]) != 100) return Refuse("protocol version"), false;
  const auto* pem = reinterpret_cast<const char*>(&payload[8]);
  // A result of 472 means there is no terminating zero within the field, and 0 means the text is
  // empty; both are refused.
  const size_t pem_length = strnlen(pem, 472);
  if (pem_length == 0 || pem_length == 472) return Refuse("client key text"), false;
  // Parsing a PEM key is slow in OpenSSL 3; a client that reconnects sends the same text again.
  if (client_key_ == nullptr || client_key_pem_ != std::string_view(pem, pem_length)) {
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(pem_length));
    EVP_PKEY_free(client_key_);
    client_key_ = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    client_key_pem_.assign(pem, pem_length);
  }
  if (client_key_ == nullptr) return Refuse("client key"), false;
  if (options_.fault == EngineFault::kCloseOnServiceId) return Refuse("closing on the service id"), false;

  // The first 16 bytes become the key and the last 16 the salt given to SetKey. The client gets
  // them encrypted to its own key, with a signature over their SHA-256 digest.
  uint8_t key_and_salt[32];
  RAND_bytes(key_and_salt, sizeof(key_and_salt));
  // This fault and kWrongSignature dereference untrusted_key, so the options must supply it when
  // either is chosen.
  EVP_PKEY* encrypt_to = options_.fault == EngineFault::kSessionKeyForAnotherClient ? options_.untrusted_key->Get()
                                                                                     : client_key_;
  const auto encrypted = EncryptTo(encrypt_to, key_and_salt, sizeof(key_and_salt));
  auto digest = Sha256(key_and_salt, sizeof(key_and_salt));
  // Flips one bit before signing: the signature is genuine, but for a digest that does not match
  // the session key.
  if (options_.fault == EngineFault::kSignatureOverOtherBytes) digest[0] ^= 0x80;
  const PeerRsaKey& signer =
      options_.fault == EngineFault::kWrongSignature ? *options_.untrusted_key : *options_.server_key;
  const auto signature = signer.Sign(digest.data(), digest.size());
  if (encrypted.size() != 256 || signature.size() != 256) return Refuse("peer key operations failed"), false;

  const bool authentication =
      options_.authentication_required || options_.fault == EngineFault::kAuthenticationWithoutEncryption;
  const bool encryption =
      options_.encryption_required && options_.fault != EngineFault::kAuthenticationWithoutEncryption;
  // Bytes 0 to 255 hold the encrypted key, 256 to 511 the signature, 512 to 514 the three
  // switches, and 516 and 520 the heartbeat settings. Byte 515 stays zero.
  std::vector<uint8_t> session_key(524, 0);
  std::memcpy(&session_key[0], encrypted.data(), 256);
  std::memcpy(&session_key[256], signature.data(), 256);
  session_key[512] = authentication ? 1 : 0;
  session_key[513] = encryption ? 1 : 0;
  session_key[514] = options_.compression_enabled ? 1 : 0;
  Put32(&session_key[516], static_cast<uint32_t>(options_.heartbeat_interval_seconds));
  Put32(&session_key[520], static_cast<uint32_t>(options_.max_missed_heartbeats_allowed));
  // The length is changed before SendPacket computes size and checksum, so the packet is framed
  // correctly and only its payload length is off.
  if (options_.fault == EngineFault::kSessionKeyOneByteShort) session_key.resize(523);
  if (options_.fault == EngineFault::kSessionKeyOneByteLong) session_key.resize(525);

  // Puts a second packet in front of the session key in the same buffer, so the client may find
  // two packets in one read.
  if (options_.coalesce_writes) SendPacket(kHeartbeat, {}, false, false);
  // The session key itself goes out plain, since the client cannot decrypt before it has it.
  // keyed_ is set only afterwards and governs the packets that follow.
  SendPacket(kSessionKey, std::move(session_key), false, false);
  if (state_ == State::kClosed) return false;
  if (encryption) {
    encryption_.SetKey(std::string_view(reinterpret_cast<const char*>(key_and_salt), 16),
                       std::string_view(reinterpret_cast<const char*>(key_and_salt) + 16, 16));
    keyed_ = true;
  }
  if (options_.fault == EngineFault::kCloseAfterSessionKey) return Refuse("closing after the session key"), false;
  if (authentication) {
    state_ = State::kAwaitLogin;
  } else {
    SendReady();
  }
  return state_ != State::kClosed;
}

bool EngineTransportPeer::OnLogin(const std::vector<uint8_t>& payload) {
  // The last byte must be zero so that the assign below stops inside the payload; a login can thus
  // have at most 31 characters.
  if (payload.size() != 32 || payload[31] != 0) return Refuse("login size"), false;
  client_login_.assign(reinterpret_cast<const char*>(payload.data()));
  if (options_.fault == EngineFault::kCloseOnLogin) return Refuse("closing on the login"), false;
  if (client_login_ != options_.login) return Refuse("unknown login"), false;
  SendSalt();
  return state_ != State::kClosed;
}

void EngineTransportPeer::SendSalt() {
  std::vector<uint8_t> salt(20);
  RAND_bytes(salt.data(), 16);
  // Zero bytes are replaced so that an ordinary salt contains none; kSaltWithZeroByte then puts
  // one back on purpose.
  for (size_t i = 0; i < 16; ++i) {
    if (salt[i] == 0) salt[i] = 0x5A;
  }
  if (options_.fault == EngineFault::kSaltWithZeroByte) salt[7] = 0;
  uint32_t hashes = options_.number_of_hashes;
  if (options_.fault == EngineFault::kZeroHashes) hashes = 0;
  if (options_.fault == EngineFault::kTooManyHashes) hashes = kClientHashCap + 1;
  Put32(&salt[16], hashes);
  // Stored with an explicit length, which keeps a zero byte, and before the salt may be shortened,
  // so OnPassword has all 16 bytes.
  salt_.assign(reinterpret_cast<const char*>(salt.data()), 16);
  if (options_.fault == EngineFault::kSaltOneByteShort) salt.resize(19);
  const bool encrypt = keyed_ && options_.fault != EngineFault::kPlainPacketInEncryptedSession;
  SendPacket(kSalt, std::move(salt), encrypt, options_.compression_enabled);
  if (state_ == State::kClosed) return;
  state_ = State::kAwaitPassword;
  if (options_.fault == EngineFault::kCloseAfterSalt) Refuse("closing after the salt");
}

bool EngineTransportPeer::OnPassword(const std::vector<uint8_t>& payload) {
  if (payload.size() != 32) return Refuse("password digest size"), false;
  if (options_.fault == EngineFault::kCloseOnPassword) return Refuse("closing on the password"), false;
  const std::string text = options_.password + salt_;
  std::vector<uint8_t> digest = Sha256(text.data(), text.size());
  // The first hash covers password and salt, and each further one the previous 32-byte digest.
  // With number_of_hashes 3 the loop runs twice, for three hashes in all; 0 and 1 both mean a
  // single hash.
  for (uint32_t round = 1; round < options_.number_of_hashes; ++round) digest = Sha256(digest.data(), digest.size());
  if (digest != payload) return Refuse("password digest does not match"), false;
  SendReady();
  return state_ != State::kClosed;
}

void EngineTransportPeer::SendReady() {
  // Sends data in place of the ready packet and leaves the state as it was, so SendData keeps
  // returning false.
  if (options_.fault == EngineFault::kDataBeforeReady) {
    SendPacket(kData, {1, 2, 3}, keyed_, options_.compression_enabled);
    return;
  }
  std::vector<uint8_t> payload;
  if (options_.fault == EngineFault::kReadyWithPayload) payload.push_back(1);
  SendPacket(kReady, std::move(payload), keyed_, options_.compression_enabled);
  if (state_ == State::kClosed) return;
  // Must precede the loop below, because SendData sends only in kReady.
  state_ = State::kReady;
  for (const auto& data : options_.data_after_ready) SendData(data);
  if (options_.fault == EngineFault::kCloseAfterReady) Refuse("closing after ready");
}

bool EngineTransportPeer::SendData(const std::vector<uint8_t>& payload) {
  if (state_ != State::kReady || payload.empty()) return false;
  SendPacket(kData, payload, keyed_, options_.compression_enabled);
  // Without coalesce_writes, Emit has already written the packet. With it, the packet goes out now
  // unless a hold is active, in which case the outermost release sends it.
  if (!options_.coalesce_writes || reactions_ == 0) Flush();
  return true;
}

bool EngineTransportPeer::SendHeartbeat() {
  if (state_ == State::kClosed) return false;
  SendPacket(kHeartbeat, {}, keyed_, false);
  // Flushes even during a hold, so packets queued earlier leave with the heartbeat.
  Flush();
  return true;
}

// Checks no state, so a caller can send any command at any point of the session, with flags of its
// choice.
void EngineTransportPeer::SendCommand(uint32_t command, std::vector<uint8_t> payload, bool encrypt, bool compress) {
  SendPacket(command, std::move(payload), encrypt, compress);
  Flush();
}

void EngineTransportPeer::SendRawBytes(const std::vector<uint8_t>& bytes) {
  // Skips framing, so the bytes use up no sequence number.
  Emit(bytes);
  Flush();
}

void EngineTransportPeer::SendPacket(uint32_t command, std::vector<uint8_t> payload, bool encrypt, bool compress) {
  Header header;
  if (compress && payload.size() > 1) {
    std::vector<uint8_t> compressed(4 + LZ4_compressBound(static_cast<int>(payload.size())));
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                          reinterpret_cast<char*>(compressed.data() + 4),
                                          static_cast<int>(payload.size()), static_cast<int>(compressed.size() - 4));
    // Compression is kept only if it saves space including the 4-byte size. For 100 bytes, a
    // 95-byte block is used (99 in total), while a 96-byte block is discarded and the payload goes
    // uncompressed without the flag.
    if (size > 0 && static_cast<size_t>(size) + 4 < payload.size()) {
      Put32(compressed.data(), static_cast<uint32_t>(payload.size()));
      compressed.resize(static_cast<size_t>(size) + 4);
      payload.swap(compressed);
      header.flags |= kCompressed;
    }
  }
  if (encrypt) {
    // Set for empty payloads too, matching the receiving rule that a keyed session carries no
    // unflagged packets.
    header.flags |= kEncrypted;
    if (!payload.empty()) {
      std::vector<uint8_t> cipher(payload.size() + 32);
      size_t length = cipher.size();
      encryption_.Encrypt(payload.data(), payload.size(), cipher.data(), length);
      cipher.resize(length);
      payload.swap(cipher);
    }
  }
  header.command = command;
  header.data_size = static_cast<uint32_t>(payload.size());
  header.crc = payload.empty() ? 0 : ReferenceCrc32(payload.data(), payload.size());
  SendFramed(header, payload);
}

void EngineTransportPeer::SendFramed(Header header, const std::vector<uint8_t>& body_in) {
  std::vector<uint8_t> body = body_in;
  bool header_only = false;
  header.sequence_number = next_sequence_number_;
  // Runs after size and checksum are computed, so a fault that edits a field leaves the others as
  // they were unless it updates them itself.
  switch (options_.fault) {
    case EngineFault::kBadCrc:
      if (header.command == kSessionKey) header.crc ^= 1;
      break;
    case EngineFault::kSequenceGap:
      // Hits the second packet sent, which is the session key itself when coalesce_writes puts a
      // heartbeat first. Later numbers continue from the raised one, so the client sees 1, 3, 4.
      if (packets_sent_ == 1) header.sequence_number += 1;
      break;
    case EngineFault::kWrongHeaderVersion:
      if (header.command == kSessionKey) header.header_version = 2;
      break;
    case EngineFault::kInvalidCommand:
      if (header.command == kSessionKey) header.command = 9;
      break;
    case EngineFault::kOversizedPlainLength:
      // Announces one byte over the plain limit and sends only the header, so the client has to
      // judge by the length alone. Clearing the flags makes the plain limit the one that applies.
      if (header.command == kSessionKey) {
        header.data_size = kMaxPlainSize + 1;
        header.flags = 0;
        header_only = true;
      }
      break;
    case EngineFault::kOversizedEncryptedLength:
      if (header.command == kSalt) {
        header.data_size = kMaxEncryptedSize + 1;
        header.flags |= kEncrypted;
        header_only = true;
      }
      break;
    case EngineFault::kShortEncryptedPayload:
      if (header.command == kSalt) {
        // Size and checksum are set to fit the 16-byte body, leaving its shortness as the only
        // thing wrong.
        body.assign(16, 0xA5);
        header.flags = kEncrypted;
        header.data_size = 16;
        header.crc = ReferenceCrc32(body.data(), body.size());
      }
      break;
    default:
      break;
  }
  std::vector<uint8_t> bytes(kPacketHeaderSize + (header_only ? 0 : body.size()));
  Put64(&bytes[0], header.sequence_number);
  Put32(&bytes[8], header.data_size);
  Put32(&bytes[12], header.crc);
  Put32(&bytes[16], header.command);
  Put32(&bytes[20], header.header_version);
  Put32(&bytes[24], header.flags);
  Put32(&bytes[28], 0);
  if (!header_only && !body.empty()) std::memcpy(&bytes[kPacketHeaderSize], body.data(), body.size());
  next_sequence_number_ = header.sequence_number + 1;
  ++packets_sent_;
  if (options_.fault == EngineFault::kCloseInsideSessionKey && header.command == kSessionKey) {
    // A regular session key packet has 32 + 524 = 556 bytes, so 278 are sent before the close.
    bytes.resize(bytes.size() / 2);
    Emit(bytes);
    Refuse("closing inside the session key");
    return;
  }
  Emit(bytes);
}

void EngineTransportPeer::Emit(const std::vector<uint8_t>& bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (!options_.coalesce_writes) Flush();
}

void EngineTransportPeer::Flush() {
  if (pending_.empty()) return;
  // Splitting makes the client cope with partial packets: 70 pending bytes with a chunk size of 32
  // become writes of 32, 32 and 6. Size 0 writes everything in one call.
  const size_t chunk = options_.write_chunk_size == 0 ? pending_.size() : options_.write_chunk_size;
  for (size_t at = 0; at < pending_.size(); at += chunk) {
    channel_.Write(pending_.data() + at, std::min(chunk, pending_.size() - at));
  }
  pending_.clear();
}

}  // namespace oxel::peers
