/*
 * Servers on loopback ports for tests of an HTTPS client. TestHttpsServer runs httplib on a thread
 * of its own and records each GET before its handler answers; DualStackHttpsServer joins two of
 * these on one port number. RawTlsServer drives OpenSSL directly to send fixed bytes, and
 * SilentServer only listens. Ports are bound in the constructors, so a URL can be used as soon as
 * its server exists. What the server threads record is shared with the test under a lock.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/openssl_ptr.hpp"

namespace velmora::testing {
namespace {

// The BIO reads straight from pem without copying it, so pem must outlive the BIO.
OpenSslPtr<BIO> memory(const std::string& pem) {
  return OpenSslPtr<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The port is left at 0, so the system picks a free one, and getsockname then reads it back. The
// caller owns the returned socket, which is bound but not yet listening.
int bind_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// An IPv6 address goes into brackets, "::1" becoming "[::1]", so that a URL can tell its colons
// from the one before the port.
TestHttpsServer::TestHttpsServer(const CertificateAndKey& identity, Handler handler,
                                 std::chrono::seconds keep_alive, const std::string& address,
                                 int port)
    : host_(address.find(':') == std::string::npos ? address : "[" + address + "]") {
  OpenSslPtr<X509> cert(
      PEM_read_bio_X509(memory(identity.cert_pem).get(), nullptr, nullptr, nullptr));
  OpenSslPtr<EVP_PKEY> key(
      PEM_read_bio_PrivateKey(memory(identity.key_pem).get(), nullptr, nullptr, nullptr));
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server_->is_valid()) throw std::runtime_error("invalid test server identity");
  server_->set_keep_alive_timeout(keep_alive.count());
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  server_->Get(".*", [this, handler = std::move(handler)](const httplib::Request& request,
                                                          httplib::Response& response) {
    {
      // The lock covers only the recording, so a slow handler does not hold up requests().
      // Recording first means that a test which has its reply also finds the request.
      std::lock_guard guard(lock_);
      seen_.push_back({request.method, request.target, request.get_param_value("hostname"),
                       request.get_header_value("Authorization"),
                       request.get_header_value("User-Agent"), request.remote_port});
    }
    handler(request, response);
  });
  // Either way a failure leaves a port that is not above 0, which the next check turns into an
  // exception.
  port_ = port == 0 ? server_->bind_to_any_port(address)
                    : (server_->bind_to_port(address, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server to " + host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 times 10 ms, 5 s in all, for the new thread to start serving.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestHttpsServer::~TestHttpsServer() {
  // Must come before the join, since the thread stays in listen_after_bind until the server is
  // stopped.
  server_->stop();
  thread_.join();
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestHttpsServer::requests() const {
  std::lock_guard guard(lock_);
  return seen_;
}

TestHttpsServer::Handler TestHttpsServer::reply(int status, std::string body) {
  return [status, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, "text/plain");
  };
}

DualStackHttpsServer::DualStackHttpsServer(const CertificateAndKey& identity, Handler ipv4,
                                           Handler ipv6) {
  // The IPv6 port is taken first and the same one sought on IPv4; another process may hold
  // it there, so a few ports are tried.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    // 0 lets the IPv4 server take any free port when no IPv6 port was found first.
    int candidate = 0;
    std::unique_ptr<TestHttpsServer> six;
    if (ipv6) {
      // Outside the try below: a failure on ::1 ends the constructor, and only a clash on IPv4
      // leads to another attempt.
      six = std::make_unique<TestHttpsServer>(identity, ipv6, std::chrono::seconds(2), "::1");
      candidate = six->port();
    } else if (ipv6_loopback_available()) {
      // A port free on ::1, closed there once this probe is gone.
      const TestHttpsServer probe(identity, TestHttpsServer::reply(500, ""),
                                  std::chrono::seconds(2), "::1");
      candidate = probe.port();
    }
    // Without ::1 at all, any IPv4 port will do: nothing can answer over IPv6 anyway.
    try {
      if (ipv4) {
        ipv4_ = std::make_unique<TestHttpsServer>(identity, ipv4, std::chrono::seconds(2),
                                                  "127.0.0.1", candidate);
        candidate = ipv4_->port();
      }
    } catch (const std::runtime_error&) {
      // Leaving this round destroys six and frees its port; port_ is still 0, so the loop goes on.
      continue;
    }
    ipv6_ = std::move(six);
    port_ = candidate;
  }
  if (port_ == 0) throw std::runtime_error("no port free on both loopback addresses");
}

bool DualStackHttpsServer::ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Binding is the real test, as an IPv6 socket can be created even where ::1 has no interface.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

std::string DualStackHttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> DualStackHttpsServer::ipv4_requests() const {
  return ipv4_ ? ipv4_->requests() : std::vector<SeenRequest>{};
}

std::vector<SeenRequest> DualStackHttpsServer::ipv6_requests() const {
  return ipv6_ ? ipv6_->requests() : std::vector<SeenRequest>{};
}

struct RawTlsServer::Tls {
  OpenSslPtr<SSL_CTX> context{SSL_CTX_new(TLS_server_method())};
};

RawTlsServer::RawTlsServer(const CertificateAndKey& identity, std::string answer, bool close_after)
    : tls_(std::make_unique<Tls>()), answer_(std::move(answer)), close_after_(close_after) {
  OpenSslPtr<X509> cert(
      PEM_read_bio_X509(memory(identity.cert_pem).get(), nullptr, nullptr, nullptr));
  OpenSslPtr<EVP_PKEY> key(
      PEM_read_bio_PrivateKey(memory(identity.key_pem).get(), nullptr, nullptr, nullptr));
  // The context takes its own references to certificate and key, so the local pointers may free
  // theirs. The pipe is made last, once the identity has been accepted.
  if (!tls_->context || SSL_CTX_use_certificate(tls_->context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->context.get(), key.get()) != 1 || ::pipe(stop_) != 0) {
    throw std::runtime_error("cannot set up the raw TLS server");
  }
  fd_ = bind_loopback(&port_);
  ::listen(fd_, 16);
  // Started last, because the thread uses the socket, the pipe and the context at once.
  thread_ = std::thread([this] {
    while (wait_readable(fd_)) {
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) serve(connection);
    }
  });
}

RawTlsServer::~RawTlsServer() {
  // The byte is never read, so the pipe stays readable and every later wait_readable also returns
  // false, both in serve and in the accept loop. The descriptors are closed only after the join,
  // as the thread polls them until then.
  [[maybe_unused]] const auto written = ::write(stop_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

// False once the server is stopping.
bool RawTlsServer::wait_readable(int fd) const {
  pollfd watched[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  // Polls again when interrupted, for instance by a signal.
  while (::poll(watched, 2, -1) < 0) {
  }
  // Stopping wins even if fd has data as well.
  return (watched[1].revents & POLLIN) == 0;
}

void RawTlsServer::serve(int fd) {
  {
    // Counted before the handshake, so connections whose handshake fails count too.
    std::lock_guard guard(lock_);
    ++connections_;
  }
  OpenSslPtr<SSL> ssl(SSL_new(tls_->context.get()));
  // SSL_set_fd does not hand over the descriptor; serve closes it itself.
  SSL_set_fd(ssl.get(), fd);
  bool closed_by_client = false;
  if (SSL_accept(ssl.get()) == 1) {
    std::string received;
    char buffer[4096];
    for (;;) {
      // OpenSSL may already hold decrypted bytes that poll cannot see, and polling the socket for
      // them could wait forever. A break here means the server is stopping, so it does not count
      // as a close by the client.
      if (SSL_pending(ssl.get()) == 0 && !wait_readable(fd)) break;
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) {
        closed_by_client = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = received.find("\r\n\r\n");
      // A head may arrive in several reads; the bytes are gathered until the blank line shows up.
      if (head_end == std::string::npos) continue;
      // Bytes after the blank line stay as the beginning of the next head.
      received.erase(0, head_end + 4);
      SSL_write(ssl.get(), answer_.data(), static_cast<int>(answer_.size()));
      if (close_after_) {
        // Sends the TLS close notice, so the client sees a proper end and not a cut connection.
        SSL_shutdown(ssl.get());
        break;
      }
    }
  }
  ::close(fd);
  std::lock_guard guard(lock_);
  if (closed_by_client && !close_after_) ++client_closes_;
  changed_.notify_all();
}

std::string RawTlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int RawTlsServer::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

bool RawTlsServer::wait_for_client_close(std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  // The count is tested before waiting, so a close that came earlier also satisfies the call.
  return changed_.wait_for(guard, limit, [&] { return client_closes_ > 0; });
}

// Nothing ever calls accept: the system completes the TCP connection from the listen queue, and
// the client then waits for a TLS answer that does not come.
SilentServer::SilentServer() {
  fd_ = bind_loopback(&port_);
  ::listen(fd_, 16);
}

SilentServer::~SilentServer() {
  ::close(fd_);
}

std::string SilentServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int closed_port() {
  int port = 0;
  const int fd = bind_loopback(&port);
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

}  // namespace velmora::testing
