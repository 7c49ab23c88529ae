#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_tls.hpp"

namespace httplib {
struct Request;
struct Response;
class SSLServer;
}  // namespace httplib

namespace velmora::testing {

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string hostname_param;
  std::string authorization;
  std::string user_agent;
  int remote_port = -1;  // tells connections apart
};

// A real HTTPS server on 127.0.0.1 with a certificate of the test's choosing.
class TestHttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Stopping waits for open kept-alive connections, at most keep_alive: tests that keep a
  // client beyond the server's life should keep it short.
  // address: the loopback address to listen on ("127.0.0.1" or "::1"); port 0 takes any free one.
  TestHttpsServer(const CertificateAndKey& identity, Handler handler,
                  std::chrono::seconds keep_alive = std::chrono::seconds(2),
                  const std::string& address = "127.0.0.1", int port = 0);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<SeenRequest> requests() const;

  // A handler that answers every request with this status and body.
  static Handler reply(int status, std::string body);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::string host_;  // as a URL writes it
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// One port on both loopback addresses, 127.0.0.1 and ::1, each with a server of its own, so
// that a test sees which family each request came over. Its URL names "localhost", which
// libcurl looks up as both addresses without asking the system (whose hosts file may have
// no IPv6 line). A null handler leaves that family without a listener: connections to it are
// refused, as they are where the service cannot be reached over that family.
class DualStackHttpsServer {
 public:
  using Handler = TestHttpsServer::Handler;
  DualStackHttpsServer(const CertificateAndKey& identity, Handler ipv4, Handler ipv6);

  // Whether this machine can listen on ::1 at all (a container may have IPv6 switched off).
  static bool ipv6_loopback_available();

  std::string url(const std::string& path = "/") const;
  std::vector<SeenRequest> ipv4_requests() const;
  std::vector<SeenRequest> ipv6_requests() const;

 private:
  std::unique_ptr<TestHttpsServer> ipv6_;
  std::unique_ptr<TestHttpsServer> ipv4_;
  int port_ = 0;
};

// A loopback port that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TLS server on 127.0.0.1 that answers every request head with fixed bytes instead of
// speaking HTTP itself: for replies that no HTTP server library sends. One connection at a time.
class RawTlsServer {
 public:
  // close_after: end the connection after the answer; otherwise answer every further request
  // head on it and keep it until the client closes it.
  RawTlsServer(const CertificateAndKey& identity, std::string answer, bool close_after);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  std::string url(const std::string& path = "/") const;
  int connections() const;
  // Waits at most limit until the client has closed a connection that the server kept.
  bool wait_for_client_close(std::chrono::milliseconds limit) const;

  struct Tls;

 private:
  void serve(int fd);
  bool wait_readable(int fd) const;

  std::unique_ptr<Tls> tls_;
  std::string answer_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  int connections_ = 0;
  int client_closes_ = 0;
  std::thread thread_;
};

// A loopback port where nothing listens.
int closed_port();

}  // namespace velmora::testing
