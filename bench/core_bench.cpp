// Request building, reply interpretation and one warm update cycle beside a bare libcurl
// request of the same URL; a cold cycle with the full public roots beside one root; peak memory
// of a cycle against an endless reply.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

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

// Every reply closes its connection, so each cycle pays a whole TLS handshake: the cost that
// every scheduled cycle pays once idle connections have been closed.
struct ClosingService {
  testing::TestCa ca{"Velmora Bench CA"};
  testing::TestHttpsServer server{ca.issue_for_loopback(),
                                  [](const httplib::Request&, httplib::Response& response) {
                                    response.set_header("Connection", "close");
                                    response.set_content("good 192.0.2.1\n", "text/plain");
                                  }};
};

std::string read_file(const char* path) {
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

// Process CPU time of a cold cycle with the default roots (the Debian bundle, with the bench CA
// added so that the handshake succeeds) and with the bench CA alone, alternated in one loop.
void BM_ColdCycleDefaultRootsOverOneRoot(benchmark::State& state) {
  ClosingService service;
  const std::string bundle = read_file("/etc/ssl/certs/ca-certificates.crt");
  if (bundle.empty()) {
    state.SkipWithError("no /etc/ssl/certs/ca-certificates.crt");
    return;
  }
  auto full = std::move(HttpClient::create({bundle + service.ca.cert_pem()}).value());
  auto one = std::move(HttpClient::create({service.ca.cert_pem()}).value());
  const Config config{{"a.velmora.example"}, "user", "pass", 5, ""};
  const std::string url = service.server.url();
  // The first transfer of each client builds its certificate store.
  double first_full = process_cpu_ms();
  update_hosts(*full, config, url);
  first_full = process_cpu_ms() - first_full;
  double first_one = process_cpu_ms();
  update_hosts(*one, config, url);
  first_one = process_cpu_ms() - first_one;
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
  std::set<int> ports;
  for (const auto& seen : service.server.requests()) ports.insert(seen.remote_port);
  state.counters["connections_per_cycle"] = static_cast<double>(ports.size()) / (2 * n + 2);
  state.counters["default_roots_cpu_ms"] = full_ms / n;
  state.counters["one_root_cpu_ms"] = one_ms / n;
  state.counters["ratio"] = full_ms / one_ms;
  state.counters["first_cycle_default_roots_cpu_ms"] = first_full;
  state.counters["first_cycle_one_root_cpu_ms"] = first_one;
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

BENCHMARK_MAIN();
