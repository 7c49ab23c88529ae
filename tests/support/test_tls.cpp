/*
 * Makes test certificates in memory with OpenSSL: a self-signed authority and the server
 * certificates it signs. Both take the same path: a new key, an unsigned certificate from
 * make_cert, its extensions, the signature, then PEM text. The signature covers the extensions, so
 * it must come after the last of them.
 */
#include "test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "core/openssl_ptr.hpp"

namespace velmora::testing {
namespace {

using Key = OpenSslPtr<EVP_PKEY>;
using Cert = OpenSslPtr<X509>;

// Turns OpenSSL's return codes into exceptions that name the failed step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

template <typename Write>
std::string to_pem(Write write) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  check(write(bio.get()) == 1, "PEM output");
  char* data = nullptr;
  // The data still belongs to the BIO and has no terminating zero, so it is copied by size before
  // the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Builds the extension from OpenSSL's configuration syntax. X509_add_ext stores a copy, so ext is
// still freed here. The public key must already be set, since the value "hash" is computed from
// it.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  OpenSslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Times are offsets in seconds from now: -3600 means an hour ago. A null issuer makes the
// certificate name itself as issuer.
Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, long not_before,
               long not_after) {
  // Shared by all authorities in the process, so no two certificates get the same serial number.
  static long serial = 1;
  Cert cert(X509_new());
  check(cert != nullptr, "allocation");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The issuer name is copied, so the subject must be complete by now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

// Defined here to keep OpenSSL types out of the header.
struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& name, std::chrono::seconds lifetime)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert =
      make_cert(name, keys_->key.get(), nullptr, -3600, static_cast<long>(lifetime.count()));
  X509* cert = keys_->cert.get();
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing");
  self_.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  self_.key_pem = to_pem([&](BIO* bio) {
    // No cipher is given, so the key is written unencrypted.
    return PEM_write_bio_PrivateKey(bio, keys_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Defaulted here, where Keys is complete, as unique_ptr needs for deleting it.
TestCa::~TestCa() = default;

CertificateAndKey TestCa::issue(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses,
                                std::chrono::seconds not_before,
                                std::chrono::seconds not_after) const {
  Key key = new_key();
  // With both lists empty, at(0) throws std::out_of_range.
  const std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  Cert cert =
      make_cert(common_name, key.get(), keys_->cert.get(), static_cast<long>(not_before.count()),
                static_cast<long>(not_after.count()));
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "CA:FALSE");
  add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  // Signed with the authority's key, not the new one; this ties the certificate to the root that
  // clients trust.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing");
  CertificateAndKey out;
  out.cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  out.key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace velmora::testing
