#pragma once

// The matching engine's side of the transport, for tests: the server half of the handshake (service id
// in; session key, signed with the server's private key, out; login in; salt out; password digest in,
// checked; ready out) and the packet framing both ways, written apart from the gateway's own writer and
// reader so that a fault in those cannot hide behind a matching fault here.
//
// The peer speaks through an IPeerChannel and is fed the bytes it receives, so the same protocol half
// runs over in-memory pipes or a socket. One fault switch per handshake and framing fault makes it
// misbehave on purpose.
//
// Thread safety: one thread at a time.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxel/core/encryption.h"

namespace oxel::peers {

// The CRC of transport packets by the byte-table rule (reflected polynomial 0xEDB88320, start 0, no final
// inversion), one byte at a time: the reference the gateway's fast routine is measured against.
uint32_t ReferenceCrc32(const void* data, size_t size);

// An RSA-2048 key of the peer, made at run time.
class PeerRsaKey {
 public:
  ~PeerRsaKey();
  PeerRsaKey(const PeerRsaKey&) = delete;
  PeerRsaKey& operator=(const PeerRsaKey&) = delete;

  // Null when OpenSSL cannot make a key.
  static std::shared_ptr<PeerRsaKey> Generate(unsigned bits = 2048);
  // The public half as PEM text (SubjectPublicKeyInfo), as the gateway's trusted-key setting takes it.
  std::string PublicKeyPem() const;
  // PKCS#1 v1.5 private-key operation on `data` (the signature form the handshake uses).
  std::vector<uint8_t> Sign(const uint8_t* data, size_t size) const;
  EVP_PKEY* Get() const { return key_; }

 private:
  explicit PeerRsaKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

// Where the peer writes, and how it hangs up.
class IPeerChannel {
 public:
  virtual ~IPeerChannel() = default;
  virtual void Write(const uint8_t* bytes, size_t count) = 0;
  virtual void Close() = 0;
};

enum class EngineFault {
  kNone,
  // Handshake content.
  kWrongSignature,                    // session key signed with a key the gateway does not trust
  kSignatureOverOtherBytes,           // the trusted key signs the digest of other bytes
  kSessionKeyOneByteShort,            // 523-byte session key payload
  kSessionKeyOneByteLong,             // 525-byte session key payload
  kSessionKeyForAnotherClient,        // key and salt encrypted to a key other than the client's
  kAuthenticationWithoutEncryption,   // authentication_required set, encryption_required clear
  kSaltOneByteShort,                  // 19-byte salt payload
  kSaltWithZeroByte,                  // a zero among the 16 salt bytes
  kZeroHashes,                        // number_of_hashes 0
  kTooManyHashes,                     // number_of_hashes above the client's cap
  kReadyWithPayload,                  // kReady with one byte
  kDataBeforeReady,                   // a kData packet in place of kReady
  // Framing.
  kBadCrc,                            // the session key packet's crc off by one bit
  kSequenceGap,                       // the second packet skips a sequence number
  kWrongHeaderVersion,                // header_version 2 on the session key packet
  kInvalidCommand,                    // command 9 in place of the session key
  kOversizedPlainLength,              // plain header announcing kMaxDataSize + 1 bytes
  kOversizedEncryptedLength,          // encrypted header announcing kMaxEncryptedDataSize + 1 bytes
  kShortEncryptedPayload,             // an encrypted payload of 16 bytes (an IV only)
  kPlainPacketInEncryptedSession,     // the salt sent unencrypted after keying
  // Abrupt close, in every state of the handshake.
  kCloseOnServiceId,                  // as soon as the service id arrives
  kCloseInsideSessionKey,             // after the first half of the session key packet
  kCloseAfterSessionKey,
  kCloseOnLogin,
  kCloseAfterSalt,
  kCloseOnPassword,
  kCloseAfterReady,
};

struct EngineTransportPeerOptions {
  std::shared_ptr<PeerRsaKey> server_key;     // signs the session key; its public half is the trusted key
  std::shared_ptr<PeerRsaKey> untrusted_key;  // used by kWrongSignature and kSessionKeyForAnotherClient
  uint32_t service_id = 1;
  bool authentication_required = true;
  bool encryption_required = true;
  bool compression_enabled = true;
  int32_t heartbeat_interval_seconds = 0;
  int32_t max_missed_heartbeats_allowed = 0;
  std::string login = "gateway";
  std::string password = "secret";
  uint32_t number_of_hashes = 1000;
  // Every write split into pieces of at most this many bytes (0: whole).
  size_t write_chunk_size = 0;
  // All packets of one reaction written in one piece; with a heartbeat before the session key and the
  // data packets right behind kReady. Data sent from outside a reaction goes out at once.
  bool coalesce_writes = false;
  // Data packets the peer sends right after kReady.
  std::vector<std::vector<uint8_t>> data_after_ready;
  EngineFault fault = EngineFault::kNone;
  // Scripted runs: once the handshake reaches this state (an EngineTransportPeer::State value) the peer
  // answers nothing more by itself, and the script sends what it wants with SendCommand
  // (kAwaitServiceId: silent from the start).
  std::optional<int> silent_from_state;
};

class EngineTransportPeer {
 public:
  enum class State { kAwaitServiceId, kAwaitLogin, kAwaitPassword, kReady, kClosed };

  EngineTransportPeer(EngineTransportPeerOptions options, IPeerChannel& channel);
  ~EngineTransportPeer();

  // Takes effect from the next OnOpen.
  void SetOptions(EngineTransportPeerOptions options) { options_ = std::move(options); }
  // A new connection: sequence numbers start at 1 both ways.
  void OnOpen();
  // Bytes from the client, cut anywhere.
  void OnBytes(const uint8_t* bytes, size_t count);
  // With coalesce_writes, what is sent from HoldWrites until the matching ReleaseWrites leaves in one
  // write at its end (OnBytes holds its own reaction's packets so), as the answers to one read that
  // the server sends after OnBytes.
  void HoldWrites();
  void ReleaseWrites();
  void OnClose();

  // A data packet to the client with the session's switches. False before kReady.
  bool SendData(const std::vector<uint8_t>& payload);
  bool SendHeartbeat();
  // Any packet, framed by the session's rules (sequence, checksum, and encryption and compression when
  // asked); for tests and fuzzing that script the server's messages themselves.
  void SendCommand(uint32_t command, std::vector<uint8_t> payload, bool encrypt, bool compress);
  // Bytes as they are, outside any packet.
  void SendRawBytes(const std::vector<uint8_t>& bytes);
  bool IsKeyed() const { return keyed_; }

  State GetState() const { return state_; }
  // Why the peer ended the connection (empty while it has not).
  const std::string& GetRefusal() const { return refusal_; }
  const std::string& GetClientLogin() const { return client_login_; }
  const std::vector<std::vector<uint8_t>>& GetReceivedData() const { return received_data_; }
  size_t GetReceivedHeartbeats() const { return received_heartbeats_; }
  // Forgets the data received so far (long runs that only count).
  void ClearReceivedData() { received_data_.clear(); }

 private:
  struct Header {
    uint64_t sequence_number = 0;
    uint32_t data_size = 0;
    uint32_t crc = 0;
    uint32_t command = 0;
    uint32_t header_version = 1;
    uint32_t flags = 0;
  };

  void Refuse(const std::string& why);
  bool ParsePackets();
  bool OnPacket(uint32_t command, const std::vector<uint8_t>& payload);
  bool OnServiceId(const std::vector<uint8_t>& payload);
  bool OnLogin(const std::vector<uint8_t>& payload);
  bool OnPassword(const std::vector<uint8_t>& payload);
  void SendSalt();
  void SendReady();
  // Frames `payload` as one packet; `encrypt`/`compress` as the session asks.
  void SendPacket(uint32_t command, std::vector<uint8_t> payload, bool encrypt, bool compress);
  void SendFramed(Header header, const std::vector<uint8_t>& body);
  void Emit(const std::vector<uint8_t>& bytes);
  void Flush();

  EngineTransportPeerOptions options_;
  int reactions_ = 0;  // HoldWrites not yet released: coalesced packets wait for the last release
  IPeerChannel& channel_;
  State state_ = State::kAwaitServiceId;
  secure::Encryption encryption_;
  bool keyed_ = false;
  uint64_t next_sequence_number_ = 1;
  uint64_t expected_sequence_number_ = 1;
  size_t packets_sent_ = 0;
  std::vector<uint8_t> inbound_;
  std::vector<uint8_t> pending_;
  std::string salt_;
  std::string refusal_;
  std::string client_login_;
  std::vector<std::vector<uint8_t>> received_data_;
  size_t received_heartbeats_ = 0;
  EVP_PKEY* client_key_ = nullptr;
  std::string client_key_pem_;
};

}  // namespace oxel::peers
