// Request building, reply interpretation and one warm update cycle beside a bare libcurl
// request of the same URL.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>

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
  return std::move(std::get<0>(built));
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

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
