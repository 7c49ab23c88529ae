#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace velmora {

// Trust roots as the program carries them: the certificates of a PEM bundle in DER, in a table
// ordered by the hash of their subject name (X509_NAME_hash_ex). Parsing a whole public bundle
// costs tens of milliseconds of CPU and keeps every root in memory, though a chain needs one: a
// store made from a table parses only the roots whose subject a chain asks for.
//
// Layout, integers little-endian: the 8 bytes of kRootTableMagic, the version (u32, 1), the
// count (u32), then count entries of hash, offset and length (u32 each, offsets counted from
// the end of the entries), then the certificates (i2d_X509_AUX), one after another.
inline constexpr std::string_view kRootTableMagic{"VLMROOTS", 8};

// The table of every certificate in a PEM bundle, as PEM_X509_INFO_read_bio reads it; a
// certificate found twice is kept once. Fails when the bundle cannot be read.
Expected<std::string> make_root_table(std::string_view pem);

// True for a table as make_root_table makes it; its entries are checked by new_root_store.
bool is_root_table(std::string_view bytes);

// True when `roots` (a table or a PEM bundle) holds at least one root, as far as can be told
// without parsing a certificate.
bool holds_roots(std::string_view roots);

// A store that trusts exactly the roots given: a table, or a PEM bundle, which is turned into
// one first (every certificate parsed once). The store finds a root when a chain asks for its
// subject, parses it then and keeps it, so that its own cache answers the next time. Null
// when the roots cannot be read. The caller owns the store (X509_STORE_free); connections on
// any thread may share it.
X509_STORE* new_root_store(std::string roots);

// How many roots all stores of this process have parsed from their tables so far: tests and
// benchmarks watch it.
std::size_t roots_parsed();

}  // namespace velmora
