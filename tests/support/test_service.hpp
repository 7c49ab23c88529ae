#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/app.hpp"
#include "https_server.hpp"
#include "recording_shell.hpp"
#include "temp_home.hpp"

namespace velmora::testing {

const TestCa& shared_test_ca();
const CertificateAndKey& shared_loopback_identity();

// A client that trusts the given roots only (by default the shared test CA).
std::unique_ptr<HttpClient> make_test_client(
    std::string roots = shared_test_ca().cert_pem(),
    std::chrono::milliseconds timeout = std::chrono::seconds(5),
    std::chrono::seconds idle = std::chrono::seconds(10));

// Settings for an account with these host names.
Config account(std::vector<std::string> hosts, std::string login = "user",
               std::string password = "pass");

// A whole application around a recording shell, talking to a real HTTPS stand-in of the
// service. Replies come from a script; once it runs out, every host gets "good".
class TestApp {
 public:
  explicit TestApp(Config initial,
                   Timing timing = {std::chrono::milliseconds(200), std::chrono::hours(24)});
  ~TestApp();

  // The next reply bodies of the update endpoint, in order; kCutReply for a reply whose
  // connection ends inside its body (a transport failure).
  void script_reply(std::string body);
  static constexpr const char* kCutReply = "\x01cut";
  // Holds the next update requests until release() (bounded, so a broken test still ends).
  void hold_requests();
  void release();
  void set_manifest(int status, std::string body);
  // How long the update endpoint takes to answer.
  void set_reply_delay(std::chrono::milliseconds delay);

  std::vector<SeenRequest> update_requests() const;
  // When each update request reached the service, taken before it is answered.
  std::vector<std::chrono::steady_clock::time_point> update_arrivals() const;
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Service;
  TestApp(std::pair<Publisher<Config>, Subscription<Config>> channel, Timing timing);
  std::unique_ptr<Service> service_;

  // Declared in this order so that, on destruction, the workers finish first, then the client
  // closes its connections, and only then the server stops.
 public:
  TempHome home;
  std::unique_ptr<TestHttpsServer> server;
  RecordingShell shell;
  AppState state;
  Subscription<Config> config_rx;
  LaunchAtLogin autostart;
  WorkerPool workers{2};
  App app;
};

}  // namespace velmora::testing
