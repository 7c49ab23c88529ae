#include "https_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::testing {
namespace {

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

std::unique_ptr<BIO, Free> memory(const std::string& pem) {
  return std::unique_ptr<BIO, Free>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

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

TestHttpsServer::TestHttpsServer(const CertificateAndKey& identity, Handler handler,
                                 std::chrono::seconds keep_alive) {
  std::unique_ptr<X509, Free> cert(
      PEM_read_bio_X509(memory(identity.cert_pem).get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Free> key(
      PEM_read_bio_PrivateKey(memory(identity.key_pem).get(), nullptr, nullptr, nullptr));
  server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server_->is_valid()) throw std::runtime_error("invalid test server identity");
  server_->set_keep_alive_timeout(keep_alive.count());
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  server_->Get(".*", [this, handler = std::move(handler)](const httplib::Request& request,
                                                          httplib::Response& response) {
    {
      std::lock_guard guard(lock_);
      seen_.push_back({request.method, request.target, request.get_param_value("hostname"),
                       request.get_header_value("Authorization"),
                       request.get_header_value("User-Agent"), request.remote_port});
    }
    handler(request, response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TestHttpsServer::~TestHttpsServer() {
  server_->stop();
  thread_.join();
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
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
