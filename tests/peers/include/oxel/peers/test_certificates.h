#pragma once

// Certificates made at run time for TLS tests: a certificate authority and the server certificates it
// signs (EC P-256 keys, SHA-256 signatures, valid from one hour ago for one day).

#include <string>
#include <vector>

namespace oxel::peers {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  // A self-signed CA certificate with `common_name`.
  explicit TestCertificateAuthority(const std::string& common_name);

  bool IsValid() const { return !ca_.certificate_pem.empty(); }
  const std::string& CertificatePem() const { return ca_.certificate_pem; }

  // A server certificate for the given DNS names and IP addresses (subject alternative names),
  // signed by this CA; empty texts on failure.
  TestCertificate Issue(const std::string& common_name, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses) const;

  // Writes the CA certificate as PEM to `path`; false on failure.
  bool WriteCertificateFile(const std::string& path) const;

 private:
  TestCertificate ca_;
};

}  // namespace oxel::peers
