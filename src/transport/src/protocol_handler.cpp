/*
 * Runs the client's side of the session handshake as a state machine whose state is the command
 * expected next. OnPacketRead() matches an incoming packet against that state and passes it to the
 * delegate registered for its command. The client moves from service id to session key, then
 * either straight to ready or through login, salt and password, and ends in the data state. What a
 * session remembers lives in the holder, and sending goes through the connection. A step that
 * fails returns false up to the dispatcher or Init(), which sets the state to 0.
 */
#include "oxel/transport/protocol_handler.h"

#include <openssl/crypto.h>

#include <cstring>

#include "oxel/core/hash.h"
#include "oxel/core/logger.h"
#include "oxel/platform/countof.h"
#include "oxel/transport/transport_limits.h"

// The client steps' lines end with the local and the remote endpoint; the dispatcher's name the login,
// then the remote and the local endpoint.
#define OXEL_CLIENT_ERROR(text, ...)                                                                          \
  OXEL_LOG_ERROR(text " [%s -> %s, service id = %u]" __VA_OPT__(, ) __VA_ARGS__,                            \
                 connection.GetLocalEndpoint().c_str(), connection.GetRemoteEndpoint().c_str(), \
                 holder.GetServiceId())
// Takes holder and connection from the scope it is used in, so both names must exist there. The
// text has to be a string literal, since the endpoint part is joined to it at compile time.
#define OXEL_DISPATCH_ERROR(text)                                                                              \
  OXEL_LOG_ERROR(text " [login '%s', %s -> %s, service id = %u]", holder.GetLogin().c_str(),                  \
                 connection.GetRemoteEndpoint().c_str(), connection.GetLocalEndpoint().c_str(), holder.GetServiceId())

namespace oxel::sockets {
namespace {

constexpr uint32_t StateOf(PacketCommand command) { return static_cast<uint32_t>(command); }

}  // namespace

// ----- dispatcher -----

void ProtocolHandlerBase::AddReadDelegate(PacketCommand command, OnReadDelegate on_read_delegate) {
  // A second delegate for the same command replaces the first; an empty one is refused, so an
  // empty slot means that the command has no handler.
  if (OXEL_CHECK_FAILED(!on_read_delegate)) return;
  const size_t index = static_cast<size_t>(command);
  if (OXEL_CHECK_FAILED(index >= on_read_delegates_.size())) return;
  on_read_delegates_[index] = std::move(on_read_delegate);
}

bool ProtocolHandlerBase::OnPacketRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                       PacketCommand command, uint32_t flags, const uint8_t* data, uint32_t size) {
  // A heartbeat is let through in any state and leaves the state alone when it succeeds, so it may
  // arrive between handshake steps. kInvalid is refused even if the state has the same number.
  const bool expected = command == PacketCommand::kHeartbeat ||
                        (command != PacketCommand::kInvalid && StateOf(command) == holder.GetState());
  if (!expected) {
    OXEL_DISPATCH_ERROR("invalid protocol command");
    holder.SetState(0);
    return false;
  }
  // The sender's flag must not decide whether a packet of a keyed session is trusted: anyone on the
  // path could otherwise slip plain packets into it.
  if (holder.IsEncryptionEnabled() && (flags & kPacketEncrypted) == 0) {
    OXEL_DISPATCH_ERROR("unencrypted packet in an encrypted session");
    holder.SetState(0);
    return false;
  }
  // A delegate sets the next state itself; on success nothing is changed here, which is how kData
  // stays in force for packet after packet.
  if (!CallOnReadDelegate(holder, connection, command, data, size)) {
    holder.SetState(0);
    return false;
  }
  return true;
}

bool ProtocolHandlerBase::CallOnReadDelegate(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                             PacketCommand command, const uint8_t* data, uint32_t size) {
  const size_t index = static_cast<size_t>(command);
  if (index >= on_read_delegates_.size()) {
    OXEL_DISPATCH_ERROR("invalid protocol command - out of range");
    return false;
  }
  if (!on_read_delegates_[index]) {
    OXEL_DISPATCH_ERROR("unexpected protocol command");
    return false;
  }
  return on_read_delegates_[index](holder, connection, data, size);
}

// ----- client -----

ProtocolHandlerClient::ProtocolHandlerClient(ClientSessionPolicy policy) : policy_(policy) {
  using namespace std::placeholders;
  // Each delegate holds this handler's raw pointer, so the handler must outlive its use and stay
  // at one address; a copy would still call into the original.
  AddReadDelegate(PacketCommand::kSessionKey, std::bind(&ProtocolHandlerClient::OnSessionKeyRead, this, _1, _2, _3, _4));
  AddReadDelegate(PacketCommand::kSalt, std::bind(&ProtocolHandlerClient::OnSaltRead, this, _1, _2, _3, _4));
  AddReadDelegate(PacketCommand::kReady, std::bind(&ProtocolHandlerClient::OnReadyRead, this, _1, _2, _3, _4));
  AddReadDelegate(PacketCommand::kData, std::bind(&ProtocolHandlerClient::OnDataRead, this, _1, _2, _3, _4));
  AddReadDelegate(PacketCommand::kHeartbeat, std::bind(&ProtocolHandlerClient::OnHeartbeatRead, this, _1, _2, _3, _4));
}

bool ProtocolHandlerClient::Init(IProtocolDataHolder& holder, ITcpTransportConnection& connection) {
  if (!SendServiceId(holder, connection)) {
    OXEL_CLIENT_ERROR("SendServiceId() failed");
    holder.SetState(0);
    return false;
  }
  return true;
}

bool ProtocolHandlerClient::SendServiceId(IProtocolDataHolder& holder, ITcpTransportConnection& connection) {
  // The state is set before the packet goes out, so that an answer arriving at once already finds
  // kSessionKey expected. Init() takes it back to 0 if anything below fails.
  holder.SetState(StateOf(PacketCommand::kSessionKey));
  ServiceIdData service_id_data{};
  service_id_data.protocol_version = transport::kProtocolVersion;
  service_id_data.service_id = holder.GetServiceId();
  if (OXEL_CHECK_FAILED(service_id_data.service_id == transport::kInvalidServiceId ||
                        service_id_data.service_id > transport::kMaxServiceId)) {
    return false;
  }
  const auto client_key_pair = holder.GetClientKeyPair();
  const auto server_key_pair = holder.GetServerKeyPair();
  // The server's key is not sent, but without it the answer could not be verified, so the
  // handshake stops here rather than one step later.
  if (OXEL_CHECK_FAILED(!client_key_pair)) return false;
  if (OXEL_CHECK_FAILED(!server_key_pair)) return false;
  const std::string client_public_key = client_key_pair->PublicKeyToString();
  if (OXEL_CHECK_FAILED(client_public_key.empty())) return false;
  // The structure starts zeroed and the key must be shorter than its field, so at least one zero
  // byte ends it for the reader.
  if (OXEL_CHECK_FAILED(client_public_key.size() >= _countof(service_id_data.client_public_key))) return false;
  std::memcpy(service_id_data.client_public_key, client_public_key.data(), client_public_key.size());
  if (!connection.SendPacket(PacketCommand::kServiceId, &service_id_data, sizeof(service_id_data))) {
    OXEL_CLIENT_ERROR("Send() failed");
    return false;
  }
  return true;
}

// Keys the session first, then picks the path: without authentication the next packet must be
// kReady, otherwise the login goes out and SendLogin() moves the state to kSalt.
bool ProtocolHandlerClient::OnSessionKeyRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                             const uint8_t* data, uint32_t size) {
  if (!ProcessSessionKeyData(holder, connection, data, size)) {
    OXEL_CLIENT_ERROR("ProcessSessionKeyData() failed");
    return false;
  }
  if (!holder.IsAuthenticationRequired()) {
    holder.SetState(StateOf(PacketCommand::kReady));
    return true;
  }
  if (!SendLogin(holder, connection)) {
    OXEL_CLIENT_ERROR("SendLogin() failed");
    return false;
  }
  return true;
}

// Nothing of the packet reaches the holder until the server's signature is verified and the policy
// has accepted the kind of session asked for.
bool ProtocolHandlerClient::ProcessSessionKeyData(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                                  const uint8_t* data, uint32_t data_size) {
  if (data == nullptr || data_size != sizeof(SessionKeyData)) {
    OXEL_CLIENT_ERROR("checks failed [data == nullptr || data_size != sizeof(SessionKeyData)]");
    return false;
  }
  SessionKeyData session_key_data;
  // Copied out because a byte pointer promises no alignment for the structure; the exact size
  // check above makes the copy fill it completely.
  std::memcpy(&session_key_data, data, sizeof(session_key_data));
  // Authentication sends a login and a password digest, so it is accepted only together with
  // encryption.
  if (!session_key_data.encryption_required && session_key_data.authentication_required) {
    OXEL_CLIENT_ERROR(
        "checks failed [!session_key_data.encryption_required && session_key_data.authentication_required]");
    return false;
  }

  // The server proves its identity whether or not it wants the session encrypted: a plain session
  // would otherwise let anyone who answers on the engine's address send fills.
  std::string session_key;
  std::string session_salt;
  if (!SessionKeyData::get_session_key_and_salt(session_key_data, session_key, session_salt,
                                                holder.GetClientKeyPair(), holder.GetServerKeyPair()) ||
      session_key.size() != transport::kSessionKeySize || session_salt.size() != secure::Encryption::kSaltSize) {
    OXEL_CLIENT_ERROR("failed to extract session key and/or salt");
    return false;
  }
  // The key and salt are already in hand at this point, so this early return has to wipe them
  // itself.
  if (!session_key_data.encryption_required && !policy_.plain_session_allowed) {
    OXEL_CLIENT_ERROR("the server asks for an unencrypted session, which is not allowed for this engine");
    OPENSSL_cleanse(session_key.data(), session_key.size());
    OPENSSL_cleanse(session_salt.data(), session_salt.size());
    return false;
  }

  holder.SetHeartbeatOptions(session_key_data.heartbeat_interval_seconds,
                             session_key_data.max_missed_heartbeats_allowed);
  holder.SetCompressionEnabled(session_key_data.compression_enabled != 0);
  bool keyed = true;
  if (session_key_data.encryption_required) {
    {
      // The lock spans both the keying and the raising of the encryption flag inside
      // SetSessionKey(), so a writer that takes the same lock works wholly before or wholly after
      // the change.
      const auto writer_lock = connection.LockPacketWriter();
      keyed = holder.SetSessionKey(session_key, session_salt);
    }
    if (!keyed) {
      OXEL_CLIENT_ERROR("failed to extract session key and/or salt");
    } else {
      // Needed only in this branch: a plain session that asks for authentication was refused
      // above.
      holder.SetAuthenticationRequired(session_key_data.authentication_required != 0);
    }
  }
  OPENSSL_cleanse(session_key.data(), session_key.size());
  OPENSSL_cleanse(session_salt.data(), session_salt.size());
  return keyed;
}

bool ProtocolHandlerClient::SendLogin(IProtocolDataHolder& holder, ITcpTransportConnection& connection) {
  std::string login;
  std::string password;
  // The connection supplies the credentials, which are checked here because the holder's setters
  // return nothing and would drop a bad value unnoticed.
  connection.OnPassword(login, password);
  const bool sizes_valid = !login.empty() && login.size() < transport::kMaxLoginSize && !password.empty() &&
                           password.size() < transport::kPasswordMaxLength;
  if (!sizes_valid) {
    OXEL_CLIENT_ERROR("invalid login or password size");
    OPENSSL_cleanse(password.data(), password.size());
    return false;
  }
  // ProtocolDataHolder takes a login and password only while its own are empty, so it needs a
  // Reset() between sessions; otherwise SendPassword() would hash the earlier password.
  holder.SetLogin(login);
  holder.SetPassword(password);
  OPENSSL_cleanse(password.data(), password.size());

  LoginData login_data{};
  std::memcpy(login_data.login, login.data(), login.size());
  holder.SetState(StateOf(PacketCommand::kSalt));
  if (!connection.SendPacket(PacketCommand::kLogin, &login_data, sizeof(login_data))) {
    OXEL_CLIENT_ERROR("Send() failed");
    return false;
  }
  return true;
}

bool ProtocolHandlerClient::OnSaltRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                       const uint8_t* data, uint32_t size) {
  std::string salt;
  uint32_t number_of_hashes = 0;
  if (!ProcessSaltData(holder, connection, data, size, salt, number_of_hashes)) {
    OXEL_LOG_ERROR("ProcessSaltData() failed");
    return false;
  }
  if (!SendPassword(holder, connection, salt, number_of_hashes)) {
    OXEL_LOG_ERROR("SendPassword() failed");
    return false;
  }
  return true;
}

bool ProtocolHandlerClient::ProcessSaltData(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                            const uint8_t* data, uint32_t data_size, std::string& salt,
                                            uint32_t& number_of_hashes) {
  if (data == nullptr || data_size != sizeof(SaltData)) {
    OXEL_CLIENT_ERROR("checks failed [data == nullptr || data_size != sizeof(SaltData)]");
    return false;
  }
  SaltData salt_data;
  std::memcpy(&salt_data, data, sizeof(salt_data));
  if (salt_data.number_of_hashes == 0) {
    OXEL_CLIENT_ERROR("number of hashes is zero");
    return false;
  }
  // Each round is a SHA-256 on the network thread that also runs the connection's timer work.
  if (salt_data.number_of_hashes > transport::kMaxNumberOfHashes) {
    OXEL_CLIENT_ERROR("number of hashes %u is above the limit of %u", salt_data.number_of_hashes,
                      transport::kMaxNumberOfHashes);
    return false;
  }
  // A zero byte is read as the end of a salt shorter than its field, so the salt must fill the
  // field with non-zero bytes. The outputs are set only after this last check.
  if (std::memchr(salt_data.password_salt, 0, sizeof(salt_data.password_salt)) != nullptr) {
    OXEL_CLIENT_ERROR("invalid salt size");
    return false;
  }
  salt.assign(reinterpret_cast<const char*>(salt_data.password_salt), sizeof(salt_data.password_salt));
  number_of_hashes = salt_data.number_of_hashes;
  return true;
}

// Shows knowledge of the password without sending it: the salt is appended, the text is hashed
// with number_of_hashes rounds, and the digest is sent. The password "abc" gives a text of 3 +
// kSaltSize bytes.
bool ProtocolHandlerClient::SendPassword(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                         const std::string& salt, uint32_t number_of_hashes) {
  holder.SetState(StateOf(PacketCommand::kReady));
  std::string text = holder.GetPassword();
  if (text.empty() || text.size() >= transport::kPasswordMaxLength) {
    OXEL_CLIENT_ERROR("invalid password size");
    OPENSSL_cleanse(text.data(), text.size());
    return false;
  }
  if (salt.size() != secure::Encryption::kSaltSize) {
    OXEL_CLIENT_ERROR("invalid password salt size");
    OPENSSL_cleanse(text.data(), text.size());
    return false;
  }
  if (number_of_hashes == 0) {
    OXEL_CLIENT_ERROR("number of hashes is zero");
    OPENSSL_cleanse(text.data(), text.size());
    return false;
  }
  text += salt;
  uint8_t digest[kPasswordDigestSize];
  const bool hashed = secure::Hash::Get(text.data(), text.size(), digest, number_of_hashes);
  OPENSSL_cleanse(text.data(), text.size());
  if (!hashed) {
    OXEL_CLIENT_ERROR("Hash::Get() failed");
    return false;
  }
  const bool sent = connection.SendPacket(PacketCommand::kPassword, digest, sizeof(digest));
  OPENSSL_cleanse(digest, sizeof(digest));
  if (!sent) {
    OXEL_CLIENT_ERROR("Send() failed");
    return false;
  }
  return true;
}

bool ProtocolHandlerClient::OnReadyRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                        const uint8_t* data, uint32_t size) {
  // A ready packet carries no body, which has to arrive as a null pointer with size 0.
  if (data != nullptr || size != 0) {
    OXEL_CLIENT_ERROR("checks failed [data != nullptr || data_size != 0]");
    return false;
  }
  // The state opens for data before OnReady() runs, and the ready flag goes up only once that
  // callback has returned.
  holder.SetState(StateOf(PacketCommand::kData));
  connection.OnReady();
  holder.SetReady();
  return true;
}

// An empty data packet ends in failure, and so in state 0; a body is passed on without being
// interpreted here.
bool ProtocolHandlerClient::OnDataRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                       const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) {
    OXEL_CLIENT_ERROR("checks failed [data == nullptr || data_size == 0]");
    return false;
  }
  connection.OnDataReceived(data, size);
  return true;
}

bool ProtocolHandlerClient::OnHeartbeatRead(IProtocolDataHolder& holder, ITcpTransportConnection& connection,
                                            const uint8_t* data, uint32_t size) {
  if (data != nullptr || size != 0) {
    OXEL_CLIENT_ERROR("checks failed [data != nullptr || data_size != 0]");
    return false;
  }
  return true;
}

}  // namespace oxel::sockets
