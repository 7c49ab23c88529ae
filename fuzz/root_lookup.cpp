// The trust roots' lookup asked for a subject name read from the input as DER, as OpenSSL asks
// it for the issuer names of a peer's chain. The table holds roots made at start, two of them
// with subjects that share their hash with names not in the table.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/openssl_ptr.hpp"
#include "core/trust_roots.hpp"

namespace {

using namespace velmora;

using Name = OpenSslPtr<X509_NAME>;

Name name_of(const std::vector<std::pair<const char*, const char*>>& entries) {
  Name name(X509_NAME_new());
  FUZZ_CHECK(name != nullptr);
  for (const auto& [field, value] : entries) {
    FUZZ_CHECK(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value), -1, -1,
                                          0) == 1);
  }
  return name;
}

// A self-signed root with this subject, in DER.
std::string root_der(const X509_NAME* subject) {
  OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  OpenSslPtr<X509> cert(X509_new());
  FUZZ_CHECK(key && cert);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), subject);
  FUZZ_CHECK(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  FUZZ_CHECK(length > 0);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string pem_of(const std::string& der) {
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()));
  encoded.resize(static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < encoded.size(); at += 64) pem += encoded.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

struct Roots {
  std::vector<Name> subjects;  // of the roots in the table
  std::string table;
};

const Roots& roots() {
  static const Roots made = [] {
    Roots r;
    r.subjects.push_back(name_of({{"CN", "Velmora Fuzz Root"}}));
    // Its hash is that of "Velmora Collision 58424", which is not in the table.
    r.subjects.push_back(name_of({{"CN", "Velmora Collision 48678"}}));
    r.subjects.push_back(
        name_of({{"C", "DE"}, {"O", "Velmora \xC3\x9C"}, {"CN", "Velmora  Fuzz   Root 2"}}));
    r.subjects.push_back(name_of({{"CN", "Velmora Renewed Root"}}));
    r.subjects.push_back(name_of({{"CN", "Velmora Renewed Root"}}));  // another key
    std::string pem;
    for (const Name& subject : r.subjects) pem += pem_of(root_der(subject.get()));
    Expected<std::string> table = make_root_table(pem);
    FUZZ_CHECK(table.has_value());
    r.table = std::move(*table);
    return r;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Roots& built_in = roots();
  const unsigned char* in = data;
  const Name name(d2i_X509_NAME(nullptr, &in, static_cast<long>(size)));
  if (!name) return 0;

  // A fresh store, so that every input reaches the lookup rather than the store's cache.
  const OpenSslPtr<X509_STORE> store(new_root_store(built_in.table));
  const OpenSslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
  FUZZ_CHECK(store && context);
  FUZZ_CHECK(X509_STORE_CTX_init(context.get(), store.get(), nullptr, nullptr) == 1);
  bool known = false;
  for (const Name& subject : built_in.subjects) {
    known = known || X509_NAME_cmp(subject.get(), name.get()) == 0;
  }

  const std::size_t before = roots_parsed();
  for (int round = 0; round < 2; ++round) {
    const OpenSslPtr<X509_OBJECT> found(X509_OBJECT_new());
    FUZZ_CHECK(found != nullptr);
    const int answered =
        X509_STORE_CTX_get_by_subject(context.get(), X509_LU_X509, name.get(), found.get());
    // Only a root of the table, and only one whose subject is the name asked for.
    FUZZ_CHECK((answered == 1) == known);
    if (answered == 1) {
      X509* root = X509_OBJECT_get0_X509(found.get());
      FUZZ_CHECK(root != nullptr);
      FUZZ_CHECK(X509_NAME_cmp(X509_get_subject_name(root), name.get()) == 0);
    }
  }
  // Each root at most once, though asked twice.
  FUZZ_CHECK(roots_parsed() - before <= built_in.subjects.size());
  return 0;
}
