/*
 * Keeps a list of remote endpoints in memory and mirrors it in the "Stp" array of a configuration
 * document. The constructor registers one callback that fills the list from the document and one
 * that writes it back. Adding and removing change the list first, then save, and put the old list
 * back when the save fails. Passwords are plain in the list and encrypted in the document, under a
 * key made from the endpoint's resolved address and target id, so load and save must arrive at the
 * same two values.
 */
#include "oxel/config_store/data_collector_configuration.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "oxel/config_store/local_configuration.h"
#include "oxel/core/base64.h"
#include "oxel/core/encryption.h"
#include "oxel/core/logger.h"
#include "oxel/core/random.h"

namespace oxel::ecn {
namespace {

constexpr char kStp[] = "Stp";
constexpr char kTargetId[] = "TargetId";
constexpr char kRemoteHost[] = "RemoteHost";
constexpr char kRemotePort[] = "RemotePort";
// Holds the encrypted form. LoadStpEndpoints prefers it to the plain text under kToken, and
// SaveStpEndpoints writes only this one.
constexpr char kPassword[] = "Password";
constexpr char kToken[] = "Token";

// The encrypted part of a stored password is decrypted into this many bytes; the decryption needs
// 16 bytes of room beyond the part it reads.
constexpr size_t kDecryptionBufferSize = 1024;
constexpr size_t kSaltSize = secure::Encryption::kSaltSize;

// The IV size is 16, so the longest password is 992 bytes: 992 + 32 = 1024. Changing one of these
// constants alone stops the build here.
static_assert(DataCollectorConfiguration::kMaxStpPasswordSize + 2 * secure::Encryption::kIvSize ==
                  kDecryptionBufferSize,
              "the longest password must read back into the decryption buffer");

// "Stp.<index>.": the element itself under the document's path rules.
std::string ElementPath(uint64_t index) { return std::string(kStp) + "." + std::to_string(index) + "."; }

std::string KeyPhrase(const std::string& address_text, uint64_t target_id) {
  return address_text + std::to_string(target_id);
}

void LogCannotLoad(const char* key) {
  log::Log(log::Severity::kFatal, "Invalid configuration: cannot load '%s' parameter", key);
}

// A salt of random bytes, none of them zero.
bool MakeSalt(std::string& salt) {
  uint8_t bytes[kSaltSize];
  salt.clear();
  // A zero byte ends the salt in the stored buffer, so a zero inside it would cut it short on
  // reading. If one drawn byte is zero, the first round ends one byte short, and the second draws
  // a full batch but takes only its first nonzero byte.
  while (salt.size() < kSaltSize) {
    if (!secure::SecureRandom::Get(bytes, sizeof(bytes))) return false;
    for (uint8_t byte : bytes)
      if (byte != 0 && salt.size() < kSaltSize) salt.push_back(static_cast<char>(byte));
  }
  return true;
}

}  // namespace

// The macro receives the condition that must not hold, so a branch is taken when its argument is
// true. Target id 0 is refused because GetStpEndpoints reports it for an empty list.
bool StpEndpoint::IsValid() const {
  if (OXEL_CHECK_FAILED(ip_endpoint.IsUnspecified())) return false;
  if (OXEL_CHECK_FAILED(!target_id)) return false;
  if (OXEL_CHECK_FAILED(password.empty())) return false;
  return true;
}

DataCollectorConfiguration::DataCollectorConfiguration() {
  OnLoadConfiguration([this](configuration::ILocalConfiguration& configuration) {
    if (LoadStpEndpoints(configuration)) return true;
    OXEL_LOG_ERROR("LoadStpEndpoints() failed");
    return false;
  });
  OnSaveConfiguration([this](configuration::ILocalConfiguration& configuration) {
    if (SaveStpEndpoints(configuration)) return true;
    OXEL_LOG_ERROR("SaveStpEndpoints() failed");
    return false;
  });
}

DataCollectorConfiguration::~DataCollectorConfiguration() = default;

// Only adds: an endpoint whose target id is already listed is refused, not replaced, so the old
// one has to be removed first.
bool DataCollectorConfiguration::SetStpEndpoint(const StpEndpoint& stp_endpoint) {
  if (OXEL_CHECK_FAILED(!stp_endpoint.IsValid())) return false;
  const bool exists = std::any_of(stp_ip_endpoints_.cbegin(), stp_ip_endpoints_.cend(),
                                  [&](const StpEndpoint& other) { return other.target_id == stp_endpoint.target_id; });
  if (exists) {
    OXEL_LOG_ERROR("STP endpoint with target id #%llu already exists",
                   static_cast<unsigned long long>(stp_endpoint.target_id));
    return false;
  }
  // SaveStpEndpoints writes from the list, so the endpoint must be in it before the save. Being
  // last, it can be taken out again with pop_back().
  stp_ip_endpoints_.push_back(stp_endpoint);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    stp_ip_endpoints_.pop_back();
    return false;
  }
  return true;
}

// A failure shows only in the log; the list is then as it was before the call.
void DataCollectorConfiguration::RemoveStpEndpoint(uint64_t target_id) {
  if (OXEL_CHECK_FAILED(!target_id)) return;
  const auto iter = std::find_if(stp_ip_endpoints_.cbegin(), stp_ip_endpoints_.cend(),
                                 [&](const StpEndpoint& endpoint) { return endpoint.target_id == target_id; });
  if (OXEL_CHECK_FAILED(iter == stp_ip_endpoints_.cend())) return;
  // The whole list is copied because a rollback must also restore the order, which decides the
  // last target id in GetStpEndpoints.
  std::vector<StpEndpoint> previous = stp_ip_endpoints_;
  stp_ip_endpoints_.erase(iter);
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    stp_ip_endpoints_ = std::move(previous);
  }
}

// The last id belongs to the last list entry and is not the greatest: ids 7 and 3 in that order
// give 3.
std::vector<StpEndpoint> DataCollectorConfiguration::GetStpEndpoints(uint64_t& last_target_id) const {
  last_target_id = stp_ip_endpoints_.empty() ? 0 : stp_ip_endpoints_.back().target_id;
  return stp_ip_endpoints_;
}

// With save false only the list in memory is emptied; the document is not written.
bool DataCollectorConfiguration::RemoveStpEndpoints(bool save) {
  std::vector<StpEndpoint> previous = std::move(stp_ip_endpoints_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  stp_ip_endpoints_.clear();
  if (!save) return true;
  if (!SaveConfiguration()) {
    OXEL_LOG_ERROR("SaveConfiguration() failed");
    stp_ip_endpoints_ = std::move(previous);
    return false;
  }
  return true;
}

// A document without the array is valid and means no endpoints. Otherwise one bad element fails
// the whole load.
bool DataCollectorConfiguration::LoadStpEndpoints(configuration::ILocalConfiguration& configuration) {
  stp_ip_endpoints_.clear();
  if (!configuration.ParameterExists("", kStp)) return true;

  uint64_t count = 0;
  if (!configuration.GetArraySize(kStp, count)) {
    log::Log(log::Severity::kFatal, "Invalid configuration: cannot get the number of STP endpoints");
    return false;
  }

  for (uint64_t index = 0; index < count; ++index) {
    const std::string path = ElementPath(index);

    std::string remote_host;
    if (!configuration.GetStringParameter(path, kRemoteHost, remote_host)) {
      LogCannotLoad(kRemoteHost);
      return false;
    }
    const std::vector<sockets::IpAddress> addresses =
        sockets::IpAddress::FromDnsLookupMultiple(remote_host.c_str(), sockets::IpFamily::kIPv4);
    // A failed lookup is mapped to Invalid() so that the single test below covers it too; this
    // relies on Invalid() counting as unspecified.
    const sockets::IpAddress address = addresses.empty() ? sockets::IpAddress::Invalid() : addresses.front();
    if (address.IsUnspecified()) {
      log::Log(log::Severity::kFatal, "Invalid configuration: invalid '%s' parameter [%s]", kRemoteHost,
               remote_host.c_str());
      return false;
    }

    uint64_t port = 0;
    if (!configuration.GetUIntParameter(path, kRemotePort, port)) {
      LogCannotLoad(kRemotePort);
      return false;
    }
    // The range is checked at 64 bits, because the cast to 16 bits would turn 65616 into 80.
    if (!port || port > sockets::IpEndpoint::kMaxPort) {
      log::Log(log::Severity::kFatal, "Invalid configuration: invalid '%s' parameter [%llu]", kRemotePort,
               static_cast<unsigned long long>(port));
      return false;
    }
    const sockets::IpEndpoint ip_endpoint(address, static_cast<uint16_t>(port));

    uint64_t target_id = 0;
    if (!configuration.GetUIntParameter(path, kTargetId, target_id) || !target_id) {
      LogCannotLoad(kTargetId);
      return false;
    }

    std::string password;
    if (configuration.ParameterExists(path, kPassword)) {
      std::string encrypted_password;
      if (!configuration.GetStringParameter(path, kPassword, encrypted_password) || encrypted_password.empty()) {
        LogCannotLoad(kPassword);
        return false;
      }
      password = DecryptStpPassword(encrypted_password, target_id, address.ToString());
      if (OXEL_CHECK_FAILED(password.empty())) return false;
    } else if (!configuration.GetStringParameter(path, kToken, password) || password.empty()) {
      LogCannotLoad(kToken);
      return false;
    }

    // The host text is kept beside the resolved address so that a save writes the name that was
    // configured. Both strings are moved from here and must not be read afterwards.
    stp_ip_endpoints_.push_back(StpEndpoint{ip_endpoint, target_id, std::move(password), std::move(remote_host)});
    if (OXEL_CHECK_FAILED(!stp_ip_endpoints_.back().IsValid())) {
      stp_ip_endpoints_.pop_back();
      return false;
    }
  }
  return true;
}

// An empty list writes no array at all, which LoadStpEndpoints reads back as no endpoints.
bool DataCollectorConfiguration::SaveStpEndpoints(configuration::ILocalConfiguration& configuration) {
  if (stp_ip_endpoints_.empty()) return true;
  if (!configuration.AddArray("", kStp)) {
    OXEL_LOG_ERROR("AddArray() failed [%s]", kStp);
    return false;
  }

  // Follows the position of the object just appended, so it is right only if the array was empty
  // at the start.
  uint64_t index = 0;
  for (const StpEndpoint& endpoint : stp_ip_endpoints_) {
    if (!configuration.AddObjectToArray(kStp)) {
      OXEL_LOG_ERROR("AddObjectToArray() failed [%s]", kStp);
      return false;
    }
    const std::string path = ElementPath(index++);
    const auto set_uint = [&](const char* key, uint64_t value) {
      if (configuration.SetUIntParameter(path, key, value)) return true;
      OXEL_LOG_ERROR("SetUIntParameter() failed ['%s' parameter at '%s%s']", key, path.c_str(), key);
      return false;
    };
    const auto set_string = [&](const char* key, const std::string& value) {
      if (configuration.SetStringParameter(path, key, value)) return true;
      OXEL_LOG_ERROR("SetStringParameter() failed ['%s' parameter at '%s%s']", key, path.c_str(), key);
      return false;
    };

    if (!set_uint(kTargetId, endpoint.target_id)) return false;
    if (!set_string(kRemoteHost, endpoint.remote_host)) return false;
    if (!set_uint(kRemotePort, endpoint.ip_endpoint.GetPort())) return false;
    // A password that cannot be encrypted fails the save: an empty or unreadable "Password" would
    // make the next load of the whole document fail.
    const std::string encrypted_password =
        EncryptStpPassword(endpoint.password, endpoint.target_id, endpoint.ip_endpoint.GetAddress().ToString());
    if (encrypted_password.empty()) return false;
    if (!set_string(kPassword, encrypted_password)) return false;
  }
  return true;
}

// Takes apart what EncryptStpPassword builds. An empty result means failure, which is unambiguous
// because an empty password is never encrypted.
std::string DataCollectorConfiguration::DecryptStpPassword(const std::string& encrypted_password, uint64_t target_id,
                                                           const std::string& address_text) {
  std::vector<uint8_t> buffer;
  if (!string::base64_decode(encrypted_password, buffer) || buffer.empty()) {
    OXEL_LOG_ERROR("base64_decode() failed");
    return {};
  }
  // The first zero is the separator, as the salt has none; later zeros belong to the message. With
  // a salt of 8 bytes the zero is at index 8 and the message starts at 9.
  const auto iter = std::find(buffer.begin(), buffer.end(), uint8_t{0});
  if (OXEL_CHECK_FAILED(iter == buffer.end())) return {};

  // An empty salt makes the keying fail (logged there), and the decryption below then fails too.
  const std::string salt(buffer.begin(), iter);
  secure::Encryption encryption;
  encryption.SetKey(KeyPhrase(address_text, target_id), salt);

  const size_t encrypted_offset = static_cast<size_t>(iter - buffer.begin()) + 1;
  uint8_t text[kDecryptionBufferSize];
  // Passes the room in and receives the length of the text, which has to be used below since
  // nothing here adds a terminating zero.
  size_t text_length = sizeof(text);
  if (!encryption.Decrypt(buffer.data() + encrypted_offset, buffer.size() - encrypted_offset, text, text_length)) {
    OXEL_LOG_ERROR("Decrypt() failed");
    return {};
  }
  return std::string(reinterpret_cast<const char*>(text), text_length);
}

std::string DataCollectorConfiguration::EncryptStpPassword(const std::string& password, uint64_t target_id,
                                                           const std::string& address_text) {
  if (OXEL_CHECK_FAILED(password.empty())) return {};
  if (OXEL_CHECK_FAILED(password.size() > kMaxStpPasswordSize)) return {};

  std::string salt;
  if (!MakeSalt(salt)) {
    OXEL_LOG_ERROR("SecureRandom::Get() failed");
    return {};
  }
  secure::Encryption encryption;
  if (!encryption.SetKey(KeyPhrase(address_text, target_id), salt)) {
    OXEL_LOG_ERROR("SetKey() failed");
    return {};
  }

  // salt, one zero byte, then the message (IV and cipher text); the encryption asks for 32 bytes of room.
  std::vector<uint8_t> buffer(salt.size() + 1 + password.size() + 2 * secure::Encryption::kIvSize);
  std::copy(salt.begin(), salt.end(), buffer.begin());
  buffer[salt.size()] = 0;
  // Goes in as the room left after salt and separator, password size plus 32 (42 for a password of
  // 10 bytes), and comes back as the length written.
  size_t message_length = buffer.size() - salt.size() - 1;
  if (!encryption.Encrypt(password.data(), password.size(), buffer.data() + salt.size() + 1, message_length)) {
    OXEL_LOG_ERROR("Encrypt() failed");
    return {};
  }
  // The unused room is cut off before encoding; otherwise it would be read back as part of the
  // message.
  buffer.resize(salt.size() + 1 + message_length);
  return string::base64_encode(buffer.data(), buffer.size());
}

}  // namespace oxel::ecn
