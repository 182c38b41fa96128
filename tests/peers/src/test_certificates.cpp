/*
 * Creates a certificate authority and server certificates signed by it, all as PEM text made with
 * OpenSSL. The constructor generates a key, signs its own certificate and stores both; Issue
 * parses them back, makes a fresh key for the server and signs its certificate with the
 * authority's key. Failures do not throw: the constructor stores nothing and Issue returns an
 * empty result.
 */
#include "oxel/peers/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace oxel::peers {
namespace {

// One deleter with an overload per OpenSSL type, so that each early return below releases what was
// made so far.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertificatePtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Shared by the whole process and atomic, so certificates get different serial numbers even when
// authorities have the same name.
std::atomic<long> g_serial{1};

KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

std::string ToPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied before it is freed.
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted and can be loaded without a password.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// For a self-signed certificate the issuer is the certificate itself. The value "hash" is computed
// from the public key, which must therefore be set already. X509_add_ext stores a copy, so the
// local extension is still freed here.
bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Fills in what both kinds of certificate share. The issuer, the extensions and the signature are
// left to the caller. The certificate takes its own reference to the key.
CertificatePtr NewCertificate(const std::string& common_name, EVP_PKEY* key) {
  CertificatePtr certificate(X509_new());
  if (!certificate) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), g_serial++);
  // Starting an hour in the past tolerates a clock that is slightly behind; the whole period is 25
  // hours.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return certificate;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name) {
  KeyPtr key = MakeKey();
  if (!key) return;
  CertificatePtr certificate = NewCertificate(common_name, key.get());
  if (!certificate) return;
  // Issuer and subject are the same, which makes this a self-signed root.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  if (!AddExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash"))
    return;
  // Signing comes after the extensions, because the signature covers them and a later change would
  // invalidate it.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return;
  ca_.private_key_pem = ToPem(key.get());
  ca_.certificate_pem = ToPem(certificate.get());
}

TestCertificate TestCertificateAuthority::Issue(const std::string& common_name,
                                                const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) const {
  if (!IsValid()) return {};
  BioPtr ca_certificate_bio(BIO_new_mem_buf(ca_.certificate_pem.data(), static_cast<int>(ca_.certificate_pem.size())));
  BioPtr ca_key_bio(BIO_new_mem_buf(ca_.private_key_pem.data(), static_cast<int>(ca_.private_key_pem.size())));
  CertificatePtr ca_certificate(PEM_read_bio_X509(ca_certificate_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr ca_key(PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca_certificate || !ca_key) return {};

  KeyPtr key = MakeKey();
  if (!key) return {};
  CertificatePtr certificate = NewCertificate(common_name, key.get());
  if (!certificate) return {};
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca_certificate.get()));
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "DNS:" + name in optimised builds.
  std::string alternative_names;
  const auto add_name = [&](const char* kind, const std::string& name) {
    if (!alternative_names.empty()) alternative_names += ',';
    alternative_names += kind;
    alternative_names += name;
  };
  for (const std::string& name : dns_names) add_name("DNS:", name);
  for (const std::string& ip : ip_addresses) add_name("IP:", ip);
  // The certificate cannot sign others and is meant for servers only. Without any names the
  // alternative-name extension is left out.
  if (!AddExtension(certificate.get(), ca_certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(certificate.get(), ca_certificate.get(), NID_ext_key_usage, "serverAuth") ||
      (!alternative_names.empty() &&
       !AddExtension(certificate.get(), ca_certificate.get(), NID_subject_alt_name, alternative_names)))
    return {};
  // Signed with the authority's key, while the new key is returned for the server to use.
  if (X509_sign(certificate.get(), ca_key.get(), EVP_sha256()) == 0) return {};
  return {ToPem(certificate.get()), ToPem(key.get())};
}

bool TestCertificateAuthority::WriteCertificateFile(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << ca_.certificate_pem;
  // If the file cannot be opened, the insertion does nothing and the stream converts to false.
  return static_cast<bool>(file);
}

}  // namespace oxel::peers
