// The root table: a root is parsed only when a chain asks for its subject, a root that only
// shares the subject's hash never answers for it, and every root still anchors a chain.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/openssl_ptr.hpp"
#include "core/trust_roots.hpp"
#include "core/update.hpp"
#include "https_server.hpp"
#include "test_service.hpp"

namespace velmora {
namespace {

using testing::account;
using testing::make_test_client;
using testing::TestCa;
using testing::TestHttpsServer;

using Store = OpenSslPtr<X509_STORE>;

// Two subjects as TestCa writes them (CN only) whose X509_NAME_hash_ex values are equal: found
// by trying names in turn until two hashes met.
constexpr const char* kCollidingA = "Velmora Collision 48678";
constexpr const char* kCollidingB = "Velmora Collision 58424";

OpenSslPtr<X509_NAME> subject(const std::string& common_name) {
  OpenSslPtr<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return name;
}

OpenSslPtr<X509> certificate(const std::string& pem) {
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return OpenSslPtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string table_of(const std::string& pem) {
  Expected<std::string> table = make_root_table(pem);
  EXPECT_TRUE(table.has_value()) << table.error();
  return table.value_or("");
}

// What the store answers when a chain asks for this subject: the common name of the root
// found, or "" for none. Goes through OpenSSL as a verification does.
std::string ask(X509_STORE* store, const X509_NAME* name) {
  OpenSslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
  OpenSslPtr<X509_OBJECT> found(X509_OBJECT_new());
  if (!context || !found || X509_STORE_CTX_init(context.get(), store, nullptr, nullptr) != 1) {
    ADD_FAILURE() << "no verification context";
    return "";
  }
  if (X509_STORE_CTX_get_by_subject(context.get(), X509_LU_X509, name, found.get()) != 1) return "";
  X509* root = X509_OBJECT_get0_X509(found.get());
  if (!root || X509_NAME_cmp(X509_get_subject_name(root), name) != 0) {
    ADD_FAILURE() << "a root answered for a subject not its own";
    return "?";
  }
  char common_name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(root), NID_commonName, common_name,
                            sizeof common_name);
  return common_name;
}

// How many certificates the store holds (its cache).
int store_size(X509_STORE* store) {
  X509_STORE_lock(store);
  const int size = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  X509_STORE_unlock(store);
  return size;
}

// 143 roots of no use to the test beside the shared test CA: a table the size of a public
// bundle (Debian's has 144), the needed root in its middle.
const std::string& large_bundle() {
  static const std::string bundle = [] {
    std::string pem;
    for (int i = 0; i < 143; ++i) {
      if (i == 71) pem += testing::shared_test_ca().cert_pem();
      pem += TestCa("Velmora Filler Root " + std::to_string(i)).cert_pem();
    }
    return pem;
  }();
  return bundle;
}

TEST(RootTable, ATransferParsesOnlyTheRootItsChainNeeds) {
  const std::string table = table_of(large_bundle());
  ASSERT_TRUE(is_root_table(table));
  // Each reply closes its connection, so the second transfer verifies a chain again.
  TestHttpsServer server(testing::shared_loopback_identity(),
                         [](const httplib::Request&, httplib::Response& response) {
                           response.set_header("Connection", "close");
                           response.set_content("good 192.0.2.1", "text/plain");
                         });
  auto client = make_test_client(table);
  const std::size_t before = roots_parsed();
  const auto first = update_hosts(*client, account({"a"}), server.url());
  ASSERT_TRUE(first.at(0).ok) << first[0].message;
  EXPECT_EQ(roots_parsed() - before, 1u) << "only the test CA, of 144 roots";
  const auto second = update_hosts(*client, account({"a"}), server.url());
  ASSERT_TRUE(second.at(0).ok) << second[0].message;
  EXPECT_EQ(roots_parsed() - before, 1u) << "the store keeps the root it parsed";
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port) << "two connections, two verifications";
}

TEST(RootTable, EveryRootAnchorsAChainAndNothingElseDoes) {
  const TestCa first("First Root"), last("Last Root"), outsider("Not Built In");
  const TestCa collider(kCollidingB);  // shares its subject's hash with a built-in root
  const std::string bundle = first.cert_pem() + "\n" + testing::shared_test_ca().cert_pem() +
                             TestCa(kCollidingA).cert_pem() + large_bundle() + last.cert_pem();
  const std::string table = table_of(bundle);
  struct Case {
    const char* name;
    const TestCa* issuer;
    bool trusted;
  };
  const Case cases[] = {
      {"first root", &first, true},
      {"a root in the middle", &testing::shared_test_ca(), true},
      {"last root", &last, true},
      {"a root not built in", &outsider, false},
      {"a root whose subject only hashes like a built-in one's", &collider, false},
  };
  // The table as built in, and a PEM bundle as the tests hand over, which becomes one.
  for (const std::string* roots : {&table, &bundle}) {
    for (const Case& c : cases) {
      TestHttpsServer server(c.issuer->issue_for_loopback(), TestHttpsServer::reply(200, "good"));
      auto client = make_test_client(*roots);  // gone before the server, which then stops at once
      const auto results = update_hosts(*client, account({"a"}), server.url());
      EXPECT_EQ(results.at(0).ok, c.trusted)
          << c.name << (roots == &table ? " (table)" : " (PEM)") << ": " << results[0].message;
    }
  }
}

TEST(RootTable, NeverConsultsTheSystemStore) {
  // OpenSSL's default store follows these variables; the built-in roots must be all there is,
  // whether they come as a bundle or as a built table.
  const TestCa system_ca("Stands In For A System Root");
  const std::string bundle = ::testing::TempDir() + "/velmora-table-system-roots.pem";
  { std::ofstream(bundle) << system_ca.cert_pem(); }
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", ::testing::TempDir().c_str(), 1);
  TestHttpsServer server(system_ca.issue_for_loopback(), TestHttpsServer::reply(200, "good"));
  struct Case {
    const char* name;
    std::string roots;
  };
  const Case cases[] = {
      {.name = "the test CA's bundle", .roots = testing::shared_test_ca().cert_pem()},
      {.name = "a table of many roots", .roots = table_of(large_bundle())},
  };
  for (const Case& c : cases) {
    auto client = make_test_client(c.roots);
    const auto results = update_hosts(*client, account({"a"}), server.url());
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_FALSE(results[0].ok) << c.name << ": " << results[0].message;
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(server.requests().empty());
}

TEST(RootTable, ARootSharingOnlyTheHashNeverAnswersForTheSubject) {
  const auto a = subject(kCollidingA), b = subject(kCollidingB);
  ASSERT_EQ(X509_NAME_hash_ex(a.get(), nullptr, nullptr, nullptr),
            X509_NAME_hash_ex(b.get(), nullptr, nullptr, nullptr))
      << "the two names no longer collide: find another pair";
  ASSERT_NE(X509_NAME_cmp(a.get(), b.get()), 0);

  const TestCa root_a(kCollidingA), root_b(kCollidingB);
  struct Case {
    const char* name;
    std::string bundle;
    const char* for_a;  // the root found for each subject, "" for none
    const char* for_b;
  };
  const Case cases[] = {
      {"only A built in", root_a.cert_pem(), kCollidingA, ""},
      {"only B built in", root_b.cert_pem(), "", kCollidingB},
      {"both, A first", root_a.cert_pem() + root_b.cert_pem(), kCollidingA, kCollidingB},
      {"both, B first", root_b.cert_pem() + root_a.cert_pem(), kCollidingA, kCollidingB},
  };
  for (const Case& c : cases) {
    for (const bool b_first : {false, true}) {
      const Store store(new_root_store(table_of(c.bundle)));
      ASSERT_NE(store, nullptr) << c.name;
      if (b_first) {
        EXPECT_EQ(ask(store.get(), b.get()), c.for_b) << c.name;
      }
      EXPECT_EQ(ask(store.get(), a.get()), c.for_a) << c.name;
      EXPECT_EQ(ask(store.get(), b.get()), c.for_b) << c.name << (b_first ? ", again" : "");
      EXPECT_EQ(ask(store.get(), a.get()), c.for_a) << c.name << ", again";
    }
  }
}

TEST(RootTable, RootsWithOneSubjectAreAllInTheStoreOnceOneIsAskedFor) {
  // A renewed root keeps its name and changes its key; verification picks among the store's
  // roots of that name, so the first question brings in every one of them.
  const TestCa old_root("Velmora Renewed Root"), new_root("Velmora Renewed Root");
  const Store store(
      new_root_store(table_of(TestCa("Velmora Other Root").cert_pem() + old_root.cert_pem() +
                              large_bundle() + new_root.cert_pem())));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store_size(store.get()), 0) << "nothing parsed before a chain asks";
  const std::size_t before = roots_parsed();
  EXPECT_EQ(ask(store.get(), subject("Velmora Renewed Root").get()), "Velmora Renewed Root");
  EXPECT_EQ(roots_parsed() - before, 2u);
  ASSERT_EQ(store_size(store.get()), 2);
  std::set<std::string> kept;
  X509_STORE_lock(store.get());
  for (X509_OBJECT* object : {sk_X509_OBJECT_value(X509_STORE_get0_objects(store.get()), 0),
                              sk_X509_OBJECT_value(X509_STORE_get0_objects(store.get()), 1)}) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(X509_OBJECT_get0_X509(object), &der);
    kept.emplace(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  X509_STORE_unlock(store.get());
  std::set<std::string> expected;
  for (const TestCa* root : {&old_root, &new_root}) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate(root->cert_pem()).get(), &der);
    expected.emplace(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  EXPECT_EQ(kept, expected);
}

TEST(RootTable, ConnectionsAskingAtOnceParseEachRootOnce) {
  constexpr int kRoots = 8, kThreads = 6, kRounds = 20;
  std::string bundle;
  for (int i = 0; i < kRoots; ++i) {
    bundle += TestCa("Velmora Busy Root " + std::to_string(i)).cert_pem();
  }
  const std::string table = table_of(bundle + large_bundle());
  // A fresh store each round, its threads let go at once: they meet in the lookup, each asking
  // for every root in another order.
  for (int round = 0; round < kRounds; ++round) {
    const Store store(new_root_store(table));
    ASSERT_NE(store, nullptr);
    const std::size_t before = roots_parsed();
    std::atomic<int> wrong{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int k = 0; k < kRoots; ++k) {
          const std::string name = "Velmora Busy Root " + std::to_string((t + k) % kRoots);
          if (ask(store.get(), subject(name).get()) != name) ++wrong;
          if (!ask(store.get(), subject("Velmora Absent Root").get()).empty()) ++wrong;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_EQ(roots_parsed() - before, static_cast<std::size_t>(kRoots)) << "round " << round;
    EXPECT_EQ(store_size(store.get()), kRoots) << "round " << round;
  }
}

TEST(RootTable, MalformedTablesAndBundlesAreRefused) {
  const std::string good = table_of(TestCa("One").cert_pem() + TestCa("Two").cert_pem());
  ASSERT_TRUE(is_root_table(good));
  const auto patched = [&](std::size_t at, std::uint32_t value) {
    std::string table = good;
    for (std::size_t i = 0; i < 4; ++i) table[at + i] = static_cast<char>(value >> (8 * i));
    return table;
  };
  const std::size_t entries = 16;
  struct Case {
    const char* name;
    std::string roots;
    bool holds;     // holds_roots
    bool readable;  // new_root_store makes a store
  };
  const Case cases[] = {
      {"a good table", good, true, true},
      {"a PEM bundle", TestCa("Three").cert_pem(), true, true},
      {"nothing", "", false, false},
      {"a PEM bundle of broken base64",
       "-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----\n", true, false},
      {"the header cut short", good.substr(0, 12), false, false},
      {"another version", patched(8, 2), false, false},
      {"more entries than fit", patched(12, 1000), false, false},
      {"no entries", patched(12, 0), false, true},
      {"a certificate beyond the end", patched(entries + 4, 1u << 30), true, false},
      {"a certificate of no length", patched(entries + 8, 0), true, false},
      {"hashes out of order", patched(entries + 12, 0), true, false},
      {"the certificates cut short", good.substr(0, good.size() - 1), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_roots(c.roots), c.holds) << c.name;
    const Store store(new_root_store(c.roots));
    EXPECT_EQ(store != nullptr, c.readable) << c.name;
  }
}

TEST(RootTable, UnreadableRootsFailEveryTransferAlike) {
  TestHttpsServer server(testing::shared_loopback_identity(), TestHttpsServer::reply(200, "good"));
  auto client = make_test_client("-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----\n");
  const std::string url = server.url();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HttpResult result = client->get({url, "t", {}}).get();
    ASSERT_FALSE(result.has_value()) << attempt;
    EXPECT_EQ(result.error().text, "error sending request for url (" + url +
                                       "): the built-in root certificates cannot be read")
        << attempt;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velmora
