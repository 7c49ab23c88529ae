/*
 * Runs the application under test against an HTTPS server in the same process. The server's
 * handler and the test's calls meet in one Service, guarded by its lock: the test sets replies,
 * delays and holds, while the handler counts each update request, wakes waiting tests, waits out a
 * hold and then answers. Certificates are made once per process and shared.
 */
#include "test_service.hpp"

#include <httplib.h>

namespace velmora::testing {

const TestCa& shared_test_ca() {
  static const TestCa ca("Velmora Test CA");
  return ca;
}

// Signed by shared_test_ca(), whose certificate is the default root of make_test_client(), so the
// two work together without further setup.
const CertificateAndKey& shared_loopback_identity() {
  static const CertificateAndKey identity = shared_test_ca().issue_for_loopback();
  return identity;
}

std::unique_ptr<HttpClient> make_test_client(std::string roots, std::chrono::milliseconds timeout,
                                             std::chrono::seconds idle) {
  auto built = HttpClient::create({std::move(roots), timeout, idle});
  // A failed setup becomes an exception that carries the reason.
  if (!built) throw std::runtime_error(built.error());
  return std::move(*built);
}

Config account(std::vector<std::string> hosts, std::string login, std::string password) {
  return Config{std::move(hosts), std::move(login), std::move(password), 5, ""};
}

// Lives on the heap because the server's handler keeps a raw pointer to it. The one condition
// variable serves both directions: an arrival wakes wait_for_requests(), and release() wakes held
// handlers.
struct TestApp::Service {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::deque<std::string> replies;
  bool holding = false;
  std::size_t update_count = 0;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string manifest = "{}";
  int manifest_status = 200;
  std::chrono::milliseconds reply_delay{0};
};

// Delegates so that both ends of one channel are at hand: the publisher goes into state, the
// subscription into config_rx.
TestApp::TestApp(Config initial, Timing timing)
    : TestApp(make_watched(std::move(initial)), timing) {}

// Members are built in the order of their declaration: home redirects HOME before the later
// members exist, and server exists before state asks for its URLs.
TestApp::TestApp(std::pair<Publisher<Config>, Subscription<Config>> channel, Timing timing)
    : service_(std::make_unique<Service>()),
      server(std::make_unique<TestHttpsServer>(
          shared_loopback_identity(),
          [service = service_.get()](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock guard(service->lock);
            // Manifest requests return early: they are not counted, held or delayed, and use up no
            // scripted reply.
            if (request.path == "/client/version.json") {
              response.status = service->manifest_status;
              response.set_content(service->manifest, "application/json");
              return;
            }
            // Counted before the hold, so a test can wait for a request to arrive while its answer
            // is still held back.
            ++service->update_count;
            service->arrivals.push_back(std::chrono::steady_clock::now());
            service->changed.notify_all();
            // Waiting gives up the lock, so the test can still script replies or call release().
            // After 8 seconds the answer goes out even if the hold remains.
            service->changed.wait_for(guard, std::chrono::seconds(8),
                                      [&] { return !service->holding; });
            std::string body;
            // The reply is picked after the hold, so one scripted during it still counts.
            if (!service->replies.empty()) {
              body = std::move(service->replies.front());
              service->replies.pop_front();
              if (body == TestApp::kCutReply) {
                // A head that promises more than the connection then carries.
                response.set_content_provider(
                    100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                      // Sends 4 of the 100 announced bytes; returning false makes httplib abandon
                      // the response.
                      sink.write("good", 4);
                      return false;
                    });
                return;
              }
            } else {
              const std::string names = request.get_param_value("hostname");
              // Host names are separated by commas: "a.example,b.example" has one comma and gets
              // two lines.
              const auto count = std::count(names.begin(), names.end(), ',') + 1;
              for (long i = 0; i < count; ++i) body += "good 192.0.2.1\n";
            }
            response.set_content(body, "text/plain");
            // Copied under the lock, which is then dropped so that the sleep blocks neither other
            // requests nor the test.
            const auto delay = service->reply_delay;
            guard.unlock();
            std::this_thread::sleep_for(delay);
          })),
      state{std::move(channel.first),
            nullptr,
            std::make_shared<VersionSlot>(),
            {server->url("/"), server->url("/client/version.json"),
             "https://velmora.example/download", "velmora.example"}},
      config_rx(std::move(channel.second)),
      autostart(LaunchAtLogin::Kind::XdgAutostart,
                home.path() / ".config/autostart/velmora-client.desktop",
                "/opt/velmora client/bin/velmora-client"),
      app{state, shell, workers, autostart, timing} {
  state.http_client = make_test_client();
}

void TestApp::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard guard(service_->lock);
  service_->reply_delay = delay;
}

void TestApp::set_manifest(int status, std::string body) {
  std::lock_guard guard(service_->lock);
  service_->manifest_status = status;
  service_->manifest = std::move(body);
}

// Runs before any member is destroyed, so workers waiting for a held reply can finish without
// sitting out the hold's limit.
TestApp::~TestApp() {
  release();
}

void TestApp::script_reply(std::string body) {
  std::lock_guard guard(service_->lock);
  service_->replies.push_back(std::move(body));
}

void TestApp::hold_requests() {
  std::lock_guard guard(service_->lock);
  service_->holding = true;
}

void TestApp::release() {
  std::lock_guard guard(service_->lock);
  service_->holding = false;
  service_->changed.notify_all();
}

std::vector<SeenRequest> TestApp::update_requests() const {
  std::vector<SeenRequest> updates;
  for (const SeenRequest& seen : server->requests()) {
    // Update requests go to the root path with a query; rfind from position 0 tests for just that
    // prefix.
    if (seen.target.rfind("/?", 0) == 0) updates.push_back(seen);
  }
  return updates;
}

std::vector<std::chrono::steady_clock::time_point> TestApp::update_arrivals() const {
  std::lock_guard guard(service_->lock);
  return service_->arrivals;
}

// The count runs from construction, not from the previous call, and includes requests still held.
bool TestApp::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(service_->lock);
  return service_->changed.wait_for(guard, limit, [&] { return service_->update_count >= count; });
}

}  // namespace velmora::testing
