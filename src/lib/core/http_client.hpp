#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.hpp"

namespace velmora {

// The longest URL an error text quotes whole, in bytes: the update URL holds every host name.
inline constexpr std::size_t kUrlShownInErrors = 4096;

// The address family a request may use.
enum class IpFamily : std::uint8_t {
  Any,   // whichever the system's look-up and connection attempts give
  Ipv4,  // only IPv4 addresses are looked up and connected to
  Ipv6,  // only IPv6 ones
};

// "IPv4", "IPv6"; empty for Any.
std::string_view ip_family_label(IpFamily family);

struct HttpRequest {
  std::string url;
  std::string user_agent;
  // Login and password, sent byte for byte (a NUL included), and only to the host, port and
  // scheme of url.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // A longer body is not kept: the response then comes back with body_complete false. Replies
  // come from the network, so a body never gets to claim memory without bound.
  std::size_t max_body = 1 << 20;
  // An error text quotes url whole up to this many bytes; a longer one is cut there (at a
  // character's start) and ends in "…". Every error text is made here, so the tooltip and the
  // page show the same one.
  std::size_t url_shown_in_errors = kUrlShownInErrors;
  // Any leaves libcurl's default untouched; a family holds the look-up, the connection and the
  // choice of a kept-alive connection to it.
  IpFamily family = IpFamily::Any;
};

struct HttpResponse {
  long status = 0;
  std::string body;           // raw bytes as received
  bool body_complete = true;  // false when the head arrived but the body failed or was too long
};

// Why a request got no reply, for callers that say it in words of their own.
enum class TransportFailure : std::uint8_t {
  Timeout,   // no whole reply within the total time-out
  Connect,   // no connection: refused, unreachable, no route
  Resolve,   // the host name (or the proxy's) could not be looked up
  Tls,       // the TLS handshake or the certificate check failed
  Redirect,  // a redirect that was refused or went on too long
  Cut,       // the connection broke before the reply's head was whole
  Garbled,   // what came back was not an HTTP reply
  Request,   // the request could not be built or sent (or the client was shut down)
  NoRoute,   // held to one family, the service has no address of it or none can be reached
};

struct HttpError {
  TransportFailure kind = TransportFailure::Request;
  std::string text;   // one line in English with the URL: what the tooltip and the page show
  std::string cause;  // the same reason without the URL
  std::chrono::milliseconds timeout{0};  // the total time a request had
  IpFamily family = IpFamily::Any;       // the family the request was held to

  bool operator==(const HttpError&) const = default;
};

// A response, or why there is none.
using HttpResult = tl::expected<HttpResponse, HttpError>;

struct HttpClientOptions {
  // The only certificates trusted: a root table (core/trust_roots.hpp; the program's is made
  // at build time), whose roots are parsed as chains ask for them, or a PEM bundle.
  std::string trust_roots;
  std::chrono::milliseconds total_timeout{15000};
  std::chrono::seconds idle_timeout{10};  // kept-alive connections close this long after last use
};

// One client for the whole process. A single network thread drives every transfer, so
// requests from any thread run concurrently and share kept-alive connections. Redirects are
// followed, at most 10, to https only and within the host and port of the request: only the
// host a request was made for answers it, so a redirect to another host or port ends it with
// "error following redirect for url (URL): redirect to another host or port refused (ORIGIN)".
class HttpClient {
 public:
  // Yields the client, or the reason it could not be built.
  static Expected<std::unique_ptr<HttpClient>> create(HttpClientOptions options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  std::future<HttpResult> get(HttpRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
