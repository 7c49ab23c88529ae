// Request building, reply interpretation and one warm update cycle beside a bare libcurl
// request of the same URL; the first transfer of a new client and later cold cycles (a new TLS
// connection each) with the built-in roots beside one root; peak memory of a cycle against an
// endless reply.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/trust_roots.hpp"
#include "core/update.hpp"
#include "https_server.hpp"

namespace velmora {
namespace {

std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < count; ++i)
    list.push_back("host-" + std::to_string(i) + ".velmora.example");
  return list;
}

std::string reply_body(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i)
    body += i % 2 ? "nochg 192.0.2.1\r\n" : "good 192.0.2.1\n";
  return body;
}

void BM_BuildRequest(benchmark::State& state) {
  const auto hosts = names(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        build_update_url("https://update.velmora.example/", prepare_hosts(hosts)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildRequest)->Arg(1)->Arg(100)->Arg(10000);

void BM_InterpretReply(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto hosts = names(count);
  const std::string body = reply_body(count);
  for (auto _ : state) benchmark::DoNotOptimize(interpret_reply(body, hosts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InterpretReply)->Arg(1)->Arg(100)->Arg(10000);

struct LocalService {
  testing::TestCa ca{"Velmora Bench CA"};
  testing::TestHttpsServer server{ca.issue_for_loopback(),
                                  testing::TestHttpsServer::reply(200, "good 192.0.2.1\n"),
                                  std::chrono::seconds(30)};
};

LocalService& service() {
  static LocalService instance;
  return instance;
}

std::unique_ptr<HttpClient> client() {
  auto built = HttpClient::create({service().ca.cert_pem()});
  return std::move(built.value());
}

void BM_UpdateHostsWarm(benchmark::State& state) {
  auto http = client();
  const Config config{{"a.velmora.example"}, "user", "pass", 5, ""};
  update_hosts(*http, config, service().server.url());  // warms the connection
  for (auto _ : state)
    benchmark::DoNotOptimize(update_hosts(*http, config, service().server.url()));
}
BENCHMARK(BM_UpdateHostsWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same GET through one reused easy handle: the floor that the client's design adds to.
class BareCurl {
 public:
  BareCurl() {
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_CAINFO_BLOB, &roots_);
    curl_easy_setopt(easy_.get(), CURLOPT_USERPWD, "user:pass");
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(
        easy_.get(), CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    fetch();  // warms the connection
  }
  const std::string& fetch() {
    body_.clear();
    curl_easy_perform(easy_.get());
    return body_;
  }

 private:
  struct Cleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  std::string url_ = service().server.url("/?hostname=a.velmora.example");
  const std::string& pem_ = service().ca.cert_pem();
  curl_blob roots_{const_cast<char*>(pem_.data()), pem_.size(), CURL_BLOB_COPY};
  std::string body_;
  std::unique_ptr<CURL, Cleanup> easy_{curl_easy_init()};
};

void BM_BareCurlWarm(benchmark::State& state) {
  BareCurl bare;
  for (auto _ : state) benchmark::DoNotOptimize(bare.fetch());
}
BENCHMARK(BM_BareCurlWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both in one loop, so their ratio comes from the same conditions.
void BM_UpdateCycleOverBareCurl(benchmark::State& state) {
  auto http = client();
  const Config config{{"a.velmora.example"}, "user", "pass", 5, ""};
  update_hosts(*http, config, service().server.url());
  BareCurl bare;
  std::chrono::nanoseconds ours{0}, floor{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(update_hosts(*http, config, service().server.url()));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bare.fetch());
    const auto t2 = std::chrono::steady_clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(floor.count());
}
BENCHMARK(BM_UpdateCycleOverBareCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// This program started again (--serve CERT KEY) as an HTTPS server whose every reply closes its
// connection: each transfer pays a whole handshake, and the server's CPU time is not this
// process's, which then measures the client alone.
class ServerProcess {
 public:
  explicit ServerProcess(const testing::CertificateAndKey& identity) {
    char folder[] = "/tmp/velmora-bench-XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    cert_ = folder_ + "/server.pem";
    key_ = folder_ + "/server.key";
    std::ofstream(cert_) << identity.cert_pem;
    std::ofstream(key_) << identity.key_pem;
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string self = "/proc/self/exe", serve = "--serve";
    char* argv[] = {self.data(), serve.data(), cert_.data(), key_.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    char line[32] = {};
    const ssize_t got = read(from_child[0], line, sizeof line - 1);
    close(from_child[0]);
    port_ = got > 0 ? std::atoi(line) : 0;
  }
  ~ServerProcess() {
    if (stdin_ >= 0) close(stdin_);  // the server ends when its input does
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::remove(cert_.c_str());
    std::remove(key_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string folder_, cert_, key_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

int serve(const char* cert, const char* key) {
  testing::TestHttpsServer server({read_file(cert), read_file(key)},
                                  [](const httplib::Request&, httplib::Response& response) {
                                    response.set_header("Connection", "close");
                                    response.set_content("good 192.0.2.1\n", "text/plain");
                                  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  char ignored[64];
  while (read(0, ignored, sizeof ignored) > 0) {
  }
  return 0;
}

// The roots as the program is built with them (VELMORA_TRUST_ROOTS, here with the bench CA
// added so that the handshake succeeds) and the bench CA alone, both as the tables the build
// makes; the tables are made before anything is measured, as the build makes them.
struct RootTables {
  testing::TestCa ca{"Velmora Bench CA"};
  std::string default_pem, default_roots, one_root;
  std::size_t default_count = 0;
  std::string error;

  RootTables() {
    const std::string bundle = read_file(VELMORA_TRUST_ROOTS);
    if (bundle.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      error = std::string("no certificates in ") + VELMORA_TRUST_ROOTS;
      return;
    }
    default_pem = bundle + ca.cert_pem();
    default_roots = make_root_table(default_pem).value_or("");
    one_root = make_root_table(ca.cert_pem()).value_or("");
    std::size_t at = 0;
    while ((at = bundle.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
      ++default_count;
      ++at;
    }
    ++default_count;  // the bench CA
  }
};

// What the first transfer cost before roots were parsed on demand: the whole bundle read into
// one store.
double whole_bundle_parse_ms(const std::string& pem) {
  const double t0 = process_cpu_ms();
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    if (X509* cert = sk_X509_INFO_value(infos, i)->x509) X509_STORE_add_cert(store, cert);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  const double spent = process_cpu_ms() - t0;
  X509_STORE_free(store);
  return spent;
}

// A server process that the tables' test CA vouches for; null, with the benchmark skipped, when
// the tables or the server cannot be had.
std::unique_ptr<ServerProcess> start_server(benchmark::State& state, const RootTables& roots) {
  if (!roots.error.empty()) {
    state.SkipWithError(roots.error.c_str());
    return nullptr;
  }
  auto server = std::make_unique<ServerProcess>(roots.ca.issue_for_loopback());
  if (!server->running()) {
    state.SkipWithError("the server process did not start");
    return nullptr;
  }
  return server;
}

// CPU time of the whole process for the first transfer of a new client (its certificate store
// is made then), with the default roots and with one root, alternated on new clients. The
// server runs in another process, so the time is the client's alone.
void BM_FirstTransferDefaultRootsOverOneRoot(benchmark::State& state) {
  RootTables roots;
  const std::unique_ptr<ServerProcess> started = start_server(state, roots);
  if (!started) return;
  const ServerProcess& server = *started;
  const Config config{{"a.velmora.example"}, "user", "pass", 5, ""};
  const auto first_transfer = [&](const std::string& table, bool& ok) {
    auto http = std::move(HttpClient::create({table}).value());
    const double t0 = process_cpu_ms();
    const auto results = update_hosts(*http, config, server.url());
    const double spent = process_cpu_ms() - t0;
    ok = ok && results.at(0).ok;
    return spent;
  };
  double default_ms = 0, one_ms = 0;
  std::size_t parsed = 0;
  bool ok = true;
  for (auto _ : state) {
    const std::size_t before = roots_parsed();
    default_ms += first_transfer(roots.default_roots, ok);
    parsed += roots_parsed() - before;
    one_ms += first_transfer(roots.one_root, ok);
  }
  if (!ok) state.SkipWithError("a transfer failed");
  const auto n = static_cast<double>(state.iterations());
  state.counters["default_roots"] = static_cast<double>(roots.default_count);
  state.counters["whole_bundle_parse_cpu_ms"] = whole_bundle_parse_ms(roots.default_pem);
  state.counters["default_roots_first_transfer_cpu_ms"] = default_ms / n;
  state.counters["one_root_first_transfer_cpu_ms"] = one_ms / n;
  state.counters["ratio"] = default_ms / one_ms;
  state.counters["roots_parsed_per_first_transfer"] = static_cast<double>(parsed) / n;
}
BENCHMARK(BM_FirstTransferDefaultRootsOverOneRoot)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

// Later cycles of the same two clients: each still pays a handshake, but the store is made.
void BM_ColdCycleDefaultRootsOverOneRoot(benchmark::State& state) {
  RootTables roots;
  const std::unique_ptr<ServerProcess> started = start_server(state, roots);
  if (!started) return;
  const ServerProcess& server = *started;
  auto full = std::move(HttpClient::create({roots.default_roots}).value());
  auto one = std::move(HttpClient::create({roots.one_root}).value());
  const Config config{{"a.velmora.example"}, "user", "pass", 5, ""};
  const std::string url = server.url();
  update_hosts(*full, config, url);
  update_hosts(*one, config, url);
  double full_ms = 0, one_ms = 0;
  for (auto _ : state) {
    const double t0 = process_cpu_ms();
    benchmark::DoNotOptimize(update_hosts(*full, config, url));
    const double t1 = process_cpu_ms();
    benchmark::DoNotOptimize(update_hosts(*one, config, url));
    const double t2 = process_cpu_ms();
    full_ms += t1 - t0;
    one_ms += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["default_roots_cpu_ms"] = full_ms / n;
  state.counters["one_root_cpu_ms"] = one_ms / n;
  state.counters["ratio"] = full_ms / one_ms;
}
BENCHMARK(BM_ColdCycleDefaultRootsOverOneRoot)->Unit(benchmark::kMillisecond)->UseRealTime();

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts a new peak at the present resident size.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Peak resident memory of the whole process (this bench and its in-process server) during one
// cycle with a normal reply and during one whose service sends 200 MB.
void BM_PeakMemoryWithAHugeReply(benchmark::State& state) {
  constexpr std::size_t kHuge = 200u << 20;
  testing::TestHttpsServer huge(service().ca.issue_for_loopback(), [](const httplib::Request&,
                                                                      httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      if (offset >= kHuge) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
  auto http = client();
  const Config config{{"a.velmora.example"}, "user", "pass", 5, ""};
  update_hosts(*http, config, service().server.url());  // builds the store and warms up
  update_hosts(*http, config, huge.url());
  long normal = 0, flooded = 0;
  for (auto _ : state) {
    reset_peak_rss();
    benchmark::DoNotOptimize(update_hosts(*http, config, service().server.url()));
    normal = peak_rss_kib();
    reset_peak_rss();
    benchmark::DoNotOptimize(update_hosts(*http, config, huge.url()));
    flooded = peak_rss_kib();
  }
  state.counters["normal_cycle_peak_KiB"] = static_cast<double>(normal);
  state.counters["huge_reply_peak_KiB"] = static_cast<double>(flooded);
  state.counters["difference_KiB"] = static_cast<double>(flooded - normal);
}
BENCHMARK(BM_PeakMemoryWithAHugeReply)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") return velmora::serve(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
