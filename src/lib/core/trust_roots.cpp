#include "core/trust_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/openssl_ptr.hpp"

namespace velmora {
namespace {

constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;  // magic, version, count
constexpr std::size_t kEntrySize = 12;   // hash, offset, length

std::atomic<std::size_t> parsed_total{0};

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

void append_u32(std::string& out, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The number of entries of a table whose header and entry list fit in `bytes`.
std::optional<std::size_t> entry_count(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || !bytes.starts_with(kRootTableMagic) ||
      read_u32(bytes, 8) != kVersion) {
    return std::nullopt;
  }
  const std::size_t count = read_u32(bytes, 12);
  if (count > (bytes.size() - kHeaderSize) / kEntrySize) return std::nullopt;
  return count;
}

// Leaves OpenSSL's error queue of the calling thread as it was: libcurl reads that queue to
// describe a failed handshake, and what a lookup tried is no part of that.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The state of one store's lookup: the table, and the roots parsed from it so far.
class RootLookup {
 public:
  // Null when an entry lies outside the table or the entries are out of order.
  static std::unique_ptr<RootLookup> over(std::string table) {
    const std::optional<std::size_t> count = entry_count(table);
    if (!count) return nullptr;
    std::unique_ptr<RootLookup> lookup(new RootLookup(std::move(table), *count));
    const std::uint64_t area = lookup->der_.size();
    for (std::size_t i = 0; i < *count; ++i) {
      const std::uint64_t end = std::uint64_t{lookup->offset(i)} + lookup->length(i);
      if (lookup->length(i) == 0 || end > area) return nullptr;
      if (i > 0 && lookup->hash_of(i) < lookup->hash_of(i - 1)) return nullptr;
    }
    return lookup;
  }

  RootLookup(const RootLookup&) = delete;
  RootLookup& operator=(const RootLookup&) = delete;
  ~RootLookup() {
    for (X509* cert : parsed_) X509_free(cert);
  }

  // The roots whose subject hashes as `name` does are parsed (once each) and added to the
  // store; `ret` then borrows the store's reference to the one whose subject is `name`, as
  // OpenSSL's own lookups do. A root that only shares the hash is kept in the store (it is
  // trusted all the same) but never answers for `name`.
  bool find(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    const ErrorMark mark;
    int hashed = 0;
    const auto hash =
        static_cast<std::uint32_t>(X509_NAME_hash_ex(name, nullptr, nullptr, &hashed));
    if (!hashed) return false;
    X509* found = nullptr;
    // Connections verifying at once may ask for the same root: each is parsed and added once.
    const std::lock_guard lock(mutex_);
    for (std::size_t i = first_with(hash); i < count_ && hash_of(i) == hash; ++i) {
      if (!tried_[i]) {
        tried_[i] = true;
        parsed_[i] = parse(i);
        // From now on the store's cache answers for this subject before any lookup is asked.
        if (parsed_[i] && X509_STORE_add_cert(store, parsed_[i]) != 1) {
          X509_free(parsed_[i]);
          parsed_[i] = nullptr;
          tried_[i] = false;
        }
      }
      if (!found && parsed_[i] && X509_NAME_cmp(X509_get_subject_name(parsed_[i]), name) == 0) {
        found = parsed_[i];
      }
    }
    if (!found || X509_OBJECT_set1_X509(ret, found) != 1) return false;
    X509_free(found);  // this lookup and the store keep theirs
    return true;
  }

 private:
  RootLookup(std::string table, std::size_t count)
      : table_(std::move(table)),
        count_(count),
        der_(std::string_view(table_).substr(kHeaderSize + count * kEntrySize)),
        parsed_(count, nullptr),
        tried_(count, false) {}

  std::uint32_t hash_of(std::size_t i) const {
    return read_u32(table_, kHeaderSize + i * kEntrySize);
  }
  std::uint32_t offset(std::size_t i) const {
    return read_u32(table_, kHeaderSize + i * kEntrySize + 4);
  }
  std::uint32_t length(std::size_t i) const {
    return read_u32(table_, kHeaderSize + i * kEntrySize + 8);
  }

  std::size_t first_with(std::uint32_t hash) const {
    std::size_t low = 0, high = count_;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (hash_of(middle) < hash) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }

  X509* parse(std::size_t i) const {
    parsed_total.fetch_add(1, std::memory_order_relaxed);
    const auto* der = reinterpret_cast<const unsigned char*>(der_.data() + offset(i));
    return d2i_X509_AUX(nullptr, &der, static_cast<long>(length(i)));
  }

  const std::string table_;  // never changes, so read without the lock
  const std::size_t count_;
  const std::string_view der_;
  std::mutex mutex_;
  std::vector<X509*> parsed_;  // guarded by mutex_; one reference each
  std::vector<bool> tried_;    // guarded by mutex_
};

int find_roots(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
               X509_OBJECT* ret) {
  auto* self = static_cast<RootLookup*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || !self || !name || !ret) return 0;
  return self->find(X509_LOOKUP_get_store(lookup), name, ret) ? 1 : 0;
}

void free_lookup(X509_LOOKUP* lookup) {
  delete static_cast<RootLookup*>(X509_LOOKUP_get_method_data(lookup));
}

// One method for every store of the process; it lives as long as the process.
X509_LOOKUP_METHOD* root_table_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("velmora root table");
    if (made && (X509_LOOKUP_meth_set_get_by_subject(made, &find_roots) != 1 ||
                 X509_LOOKUP_meth_set_free(made, &free_lookup) != 1)) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

}  // namespace

Expected<std::string> make_root_table(std::string_view pem) {
  const ErrorMark mark;
  if (pem.size() > INT_MAX) return failure("the root certificates are too large");
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return failure("out of memory");
  OpenSslPtr<STACK_OF(X509_INFO)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return failure("the root certificates cannot be read");
  struct Root {
    std::uint32_t hash;
    std::string der;
  };
  std::vector<Root> roots;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (!cert) continue;
    int hashed = 0;
    const auto hash = static_cast<std::uint32_t>(
        X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &hashed));
    const int length = i2d_X509_AUX(cert, nullptr);
    if (!hashed || length <= 0) return failure("a root certificate cannot be encoded");
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509_AUX(cert, &out) != length) return failure("a root certificate cannot be encoded");
    roots.push_back({hash, std::move(der)});
  }
  std::stable_sort(roots.begin(), roots.end(),
                   [](const Root& a, const Root& b) { return a.hash < b.hash; });
  // A bundle that lists a root twice: the store would keep it once too.
  std::vector<Root> unique;
  for (Root& root : roots) {
    const bool seen = std::any_of(unique.rbegin(), unique.rend(), [&](const Root& kept) {
      return kept.hash == root.hash && kept.der == root.der;
    });
    if (!seen) unique.push_back(std::move(root));
  }
  std::string table(kRootTableMagic);
  append_u32(table, kVersion);
  append_u32(table, static_cast<std::uint32_t>(unique.size()));
  std::size_t offset = 0;
  for (const Root& root : unique) {
    if (offset + root.der.size() > UINT32_MAX)
      return failure("the root certificates are too large");
    append_u32(table, root.hash);
    append_u32(table, static_cast<std::uint32_t>(offset));
    append_u32(table, static_cast<std::uint32_t>(root.der.size()));
    offset += root.der.size();
  }
  for (const Root& root : unique) table += root.der;
  return table;
}

bool is_root_table(std::string_view bytes) {
  return entry_count(bytes).has_value();
}

bool holds_roots(std::string_view roots) {
  if (const std::optional<std::size_t> count = entry_count(roots)) return *count > 0;
  return roots.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
}

X509_STORE* new_root_store(std::string roots) {
  if (!is_root_table(roots)) {
    // A broken table is no bundle, and what holds no certificate at all trusts nothing.
    if (roots.starts_with(kRootTableMagic) || !holds_roots(roots)) return nullptr;
    Expected<std::string> table = make_root_table(roots);
    if (!table) return nullptr;
    roots = std::move(*table);
  }
  std::unique_ptr<RootLookup> lookup = RootLookup::over(std::move(roots));
  X509_LOOKUP_METHOD* method = root_table_method();
  if (!lookup || !method) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_LOOKUP* added = X509_STORE_add_lookup(store, method);
  if (!added) {
    X509_STORE_free(store);
    return nullptr;
  }
  RootLookup* state = lookup.release();  // owned by the store's lookup from here (free_lookup)
  if (X509_LOOKUP_set_method_data(added, state) != 1) {
    delete state;
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

std::size_t roots_parsed() {
  return parsed_total.load(std::memory_order_relaxed);
}

}  // namespace velmora
