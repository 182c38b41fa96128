#pragma once

// The STP endpoints of the data-collector side: remote peers named by a target id, with the host,
// port and password used to reach them, kept in the "Stp" array of the configuration document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oxel/config_store/configuration_base.h"
#include "oxel/transport/ip_address.h"

namespace oxel::configuration {
class ILocalConfiguration;
}  // namespace oxel::configuration

namespace oxel::ecn {

// One STP peer. `password` is plain text and lives in memory only: the document holds it encrypted,
// and it is never logged.
struct StpEndpoint {
  sockets::IpEndpoint ip_endpoint;  // the resolved address of `remote_host` and the configured port
  uint64_t target_id = 0;           // names the peer; 0 is no peer
  std::string password;
  std::string remote_host;  // the host text exactly as configured

  // True for an IPv4 or IPv6 address, a target id and a password; the first failed check is logged.
  bool IsValid() const;
};

// The STP endpoints of a configuration model. Interfaces that extend it inherit it virtually, so that
// a model deriving from DataCollectorConfiguration implements them with its operations.
class IDataCollectorConfiguration {
 public:
  virtual ~IDataCollectorConfiguration() = default;
  // Appends a valid endpoint whose target id is new, and saves. False (logged) when the endpoint is
  // refused or the save fails; the list is then unchanged.
  virtual bool SetStpEndpoint(const StpEndpoint& stp_endpoint) = 0;
  // Removes the endpoint with `target_id` and saves; a failed save puts it back (logged).
  virtual void RemoveStpEndpoint(uint64_t target_id) = 0;
  // A copy of the list in its order; `last_target_id` gets the last endpoint's target id, 0 when empty.
  virtual std::vector<StpEndpoint> GetStpEndpoints(uint64_t& last_target_id) const = 0;
  // Empties the list, and saves when `save` is set; a failed save restores the list and gives false.
  virtual bool RemoveStpEndpoints(bool save) = 0;
};

// Keeps the STP endpoints in the "Stp" array of the document, as the first load and save actions of
// the model. In the document each endpoint is an object {"TargetId", "RemoteHost", "RemotePort",
// "Password"}: the password is the base64 text of a salt (no zero byte), one zero byte, and the
// encryption (secure::Encryption) of the password under the key phrase "<resolved address text><target
// id in decimal>" and that salt. An element written with a plain "Token" instead of "Password" still
// loads, and is rewritten encrypted at the next save.
//
// The key phrase is made of values the document itself holds (the host resolves to the address), so
// the encryption keeps the password out of plain sight but is no protection against a reader of the
// file. A host that comes to resolve to another address decrypts to other bytes without an error.
//
// Thread safety: none; callers serialise every call (the owner's lock guards it).
class DataCollectorConfiguration : public virtual IDataCollectorConfiguration, public ConfigurationBase {
 public:
  // Longest password that the stored format can carry: the encrypted part (16-byte IV and a cipher
  // text as long as the password) is read back into 1024 bytes with 16 bytes of room to spare.
  static constexpr size_t kMaxStpPasswordSize = 992;

  // Registers LoadStpEndpoints, then SaveStpEndpoints, with the configuration base.
  DataCollectorConfiguration();
  ~DataCollectorConfiguration() override;

  bool SetStpEndpoint(const StpEndpoint& stp_endpoint) override;
  void RemoveStpEndpoint(uint64_t target_id) override;
  std::vector<StpEndpoint> GetStpEndpoints(uint64_t& last_target_id) const override;
  bool RemoveStpEndpoints(bool save) override;

  // The load action: replaces the list with the "Stp" array of `configuration` (no array, no
  // endpoints). Stops at the first bad element (logged) with false; the elements before it stay.
  bool LoadStpEndpoints(configuration::ILocalConfiguration& configuration);
  // The save action, inside the open save transaction: writes the "Stp" array, nothing when the list is
  // empty. False (logged) on the first change that fails, or for a password that cannot be encrypted.
  bool SaveStpEndpoints(configuration::ILocalConfiguration& configuration);

  // The plain password of a stored "Password" text, for the endpoint's target id and the text of its
  // resolved address; empty (logged) when the text cannot be decrypted.
  static std::string DecryptStpPassword(const std::string& encrypted_password, uint64_t target_id,
                                        const std::string& address_text);
  // The stored "Password" text of `password`, under a fresh random salt. Empty (logged) for a password
  // longer than kMaxStpPasswordSize or empty, or when the encryption fails.
  static std::string EncryptStpPassword(const std::string& password, uint64_t target_id,
                                        const std::string& address_text);

 protected:
  // For a model that copies another one's state: takes `other`'s endpoints, nothing else.
  void CopyStpEndpointsFrom(const DataCollectorConfiguration& other) { stp_ip_endpoints_ = other.stp_ip_endpoints_; }

 private:
  std::vector<StpEndpoint> stp_ip_endpoints_;
};

}  // namespace oxel::ecn
