#include "http_client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/openssl_ptr.hpp"
#include "core/trust_roots.hpp"

namespace velmora {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

using CertStore = OpenSslPtr<X509_STORE>;

struct Transfer {
  HttpRequest request;
  std::promise<HttpResult> promise;
  EasyHandle easy;
  HeaderList headers;
  std::string body;
  long requests_sent = 0;   // one per hop that reached a server
  long heads_complete = 0;  // final (non-1xx) response heads read to their blank line
  bool informational = false;
  bool redirecting = false;      // the head being read is a 3xx one
  std::string refused_redirect;  // why a redirect ended the transfer, when one did
  char error[CURL_ERROR_SIZE] = {};
};

bool is_build_code(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
         code == CURLE_BAD_FUNCTION_ARGUMENT;
}

// `text` whole when it has at most `limit` bytes, else its first bytes up to the start of a
// character, followed by an ellipsis.
std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// The URL as error texts quote it.
std::string shown_url(const HttpRequest& request) {
  return shortened(request.url, request.url_shown_in_errors);
}

// A Location comes from the server and may be as long as a header line.
constexpr std::size_t kOriginShownInErrors = 256;

// Where a URL leads: libcurl's own reading of its scheme, host and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default when the URL names none
  bool port_written = false;

  bool operator==(const Origin& other) const {
    return scheme == other.scheme && port == other.port &&
           std::equal(host.begin(), host.end(), other.host.begin(), other.host.end(),
                      [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
  }
  std::string text() const { return scheme + "://" + host + (port_written ? ":" + port : ""); }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The origin of `url`, read relative to `base` when one is given (as a Location is), with the
// flags libcurl itself reads a Location with; nullopt for what does not read as a URL.
std::optional<Origin> origin_of(const char* url, const char* base = nullptr) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  if (base && curl_url_set(parsed.get(), CURLUPART_URL, base, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    return true;
  };
  std::string written;
  if (!part(CURLUPART_SCHEME, 0, origin.scheme) || !part(CURLUPART_HOST, 0, origin.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port)) {
    return std::nullopt;
  }
  origin.port_written = part(CURLUPART_PORT, 0, written);
  return origin;
}

// Credentials go only to the host and port the request was made for, and only that host may
// answer it: a redirect elsewhere ends the transfer, before any connection is made there. True
// when the transfer may go on to `next` (relative to the URL being fetched); a scheme other
// than https is left to libcurl, which refuses it.
bool may_follow(Transfer& transfer, const char* next) {
  char* current = nullptr;
  curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
  const auto home = origin_of(transfer.request.url.c_str());
  const auto there = origin_of(next, current);
  if (!home || !there || there->scheme != "https" || *there == *home) return true;
  transfer.refused_redirect = "redirect to another host or port refused (" +
                              shortened(there->text(), kOriginShownInErrors) + ")";
  return false;
}

TransportFailure failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return TransportFailure::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportFailure::Redirect;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportFailure::Cut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // also "HTTP/0.9 when not allowed": a server sent text
      return TransportFailure::Garbled;
    default:
      break;
  }
  return TransportFailure::Request;
}

// Held to one family, a name without an address of it fails the look-up and an address
// without a way to it fails the connection: the family is out of reach, whichever it was.
bool family_out_of_reach(CURLcode code, const HttpRequest& request) {
  return request.family != IpFamily::Any &&
         (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST);
}

HttpError describe(CURLcode code, const Transfer& transfer) {
  if (!transfer.refused_redirect.empty()) {
    return {TransportFailure::Redirect,
            "error following redirect for url (" + shown_url(transfer.request) +
                "): " + transfer.refused_redirect,
            transfer.refused_redirect,
            {}};
  }
  long redirects = 0;
  if (transfer.easy) curl_easy_getinfo(transfer.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  // A hop that never reached a server failed on its URL: the caller's, or a Location's.
  const bool hop_unsent = transfer.requests_sent <= redirects;
  std::string kind = "error sending request";
  TransportFailure failure = failure_kind(code);
  if (code == CURLE_TOO_MANY_REDIRECTS || (hop_unsent && redirects > 0 && is_build_code(code))) {
    kind = "error following redirect";
    failure = TransportFailure::Redirect;
  } else if (hop_unsent && is_build_code(code)) {
    kind = "builder error";
    failure = TransportFailure::Request;
  }
  if (family_out_of_reach(code, transfer.request)) {
    failure = TransportFailure::NoRoute;
    kind = "no " + std::string(ip_family_label(transfer.request.family)) + " route";
  }
  std::string cause = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
  std::string text = kind + " for url (" + shown_url(transfer.request) + "): " + cause;
  return {failure, std::move(text), std::move(cause), {}};
}

tl::unexpected<HttpError> shut_down(const HttpRequest& request) {
  constexpr std::string_view cause = "the HTTP client was shut down";
  return tl::unexpected(
      HttpError{TransportFailure::Request,
                "error sending request for url (" + shown_url(request) + "): " + std::string(cause),
                std::string(cause),
                {},
                request.family});
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer.request.max_body - transfer.body.size()) {
    std::string().swap(transfer.body);
    return 0;  // anything but length ends the transfer
  }
  transfer.body.append(data, length);
  return length;
}

bool is_location(std::string_view line) {
  constexpr std::string_view name = "location:";
  return line.size() >= name.size() &&
         std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim_header_value(std::string_view value) {
  constexpr std::string_view space = " \t\r\n";
  const std::size_t first = value.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(space) - first + 1);
}

// Tells a reply cut inside its head (a transport failure) from one whose body failed.
std::size_t watch_head(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t blank = line.find(' ');
    const char status =
        blank != std::string_view::npos && blank + 1 < line.size() ? line[blank + 1] : '\0';
    transfer.informational = status == '1';
    transfer.redirecting = status == '3';
  } else if ((line == "\r\n" || line == "\n") && !transfer.informational) {
    ++transfer.heads_complete;
  } else if (transfer.redirecting && is_location(line)) {
    const std::string location(trim_header_value(line.substr(line.find(':') + 1)));
    if (!location.empty() && !may_follow(transfer, location.c_str())) return 0;  // ends it
  }
  return size * count;
}

// Before each request, also those a redirect makes: should a Location have been read
// otherwise than above, no request still goes elsewhere. The first request goes where it was
// asked to: only later hops are looked at.
int count_request(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.requests_sent > 0) {
    char* current = nullptr;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_EFFECTIVE_URL, &current);
    if (current && !may_follow(transfer, current)) return CURL_PREREQFUNC_ABORT;
  }
  ++transfer.requests_sent;
  return CURL_PREREQFUNC_OK;
}

CURLcode use_shared_roots(CURL*, void* ssl_ctx, void* store) {
  if (X509_STORE_up_ref(static_cast<X509_STORE*>(store)) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// One store for every connection: it parses a root only when a chain asks for its subject and
// keeps it for the next connection (trust_roots.hpp).
CertStore parse_roots(std::string roots) {
  CertStore store(new_root_store(std::move(roots)));
  if (!store) return nullptr;
  // libcurl sets this on the store it would have built; keep its verification unchanged.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

std::string basic_authorization(const std::string& login, const std::string& password) {
  const std::string plain = login + ":" + password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Authorization: Basic " + encoded;
}

long ip_resolve(IpFamily family) {
  switch (family) {
    case IpFamily::Ipv4:
      return CURL_IPRESOLVE_V4;
    case IpFamily::Ipv6:
      return CURL_IPRESOLVE_V6;
    case IpFamily::Any:
      break;
  }
  return CURL_IPRESOLVE_WHATEVER;
}

}  // namespace

std::string_view ip_family_label(IpFamily family) {
  switch (family) {
    case IpFamily::Ipv4:
      return "IPv4";
    case IpFamily::Ipv6:
      return "IPv6";
    case IpFamily::Any:
      break;
  }
  return {};
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CertStore roots;                       // network thread only
  MultiHandle multi{curl_multi_init()};  // replaced only by the network thread, under mutex
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
  bool stopping = false;                           // guarded by mutex
  std::list<std::unique_ptr<Transfer>> running;    // network thread only
  // When the connections left by the last transfer are closed; empty while any transfer runs
  // or no connection is left.
  std::optional<std::chrono::steady_clock::time_point> idle_deadline;
  std::thread thread;

  CURLcode configure(Transfer& t) const {
    CURL* easy = t.easy.get();
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_URL, t.request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
    // Only the built-in roots: Debian's libcurl would otherwise also read its compiled-in
    // system folder.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_shared_roots);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots.get()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, t.request.user_agent.c_str());
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &watch_head);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_PREREQFUNCTION, &count_request);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    // A kept-alive connection is reused only when it is of the family asked for.
    if (t.request.family != IpFamily::Any) set(CURLOPT_IPRESOLVE, ip_resolve(t.request.family));
    if (t.request.basic_auth) {
      // CURLOPT_USERNAME and CURLOPT_PASSWORD stop at a NUL byte. libcurl sends a hand-made
      // Authorization header, like its own, only while a redirect stays on the same host,
      // port and scheme.
      const auto& [login, password] = *t.request.basic_auth;
      t.headers.reset(curl_slist_append(nullptr, basic_authorization(login, password).c_str()));
      if (!t.headers) return CURLE_OUT_OF_MEMORY;
      set(CURLOPT_HTTPHEADER, t.headers.get());
    }
    return rc;
  }

  tl::unexpected<HttpError> fail(CURLcode code, const Transfer& t) const {
    HttpError error = describe(code, t);
    error.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.total_timeout);
    error.family = t.request.family;
    return tl::unexpected(std::move(error));
  }

  void start(std::unique_ptr<Transfer> t) {
    // Tried once: roots that cannot be read fail every transfer alike.
    if (!roots && !options.trust_roots.empty()) {
      roots = parse_roots(std::exchange(options.trust_roots, {}));
    }
    t->easy.reset(curl_easy_init());
    if (!roots) {
      std::snprintf(t->error, sizeof t->error, "the built-in root certificates cannot be read");
    }
    if (!t->easy || !roots) {
      t->promise.set_value(fail(CURLE_OUT_OF_MEMORY, *t));
      return;
    }
    if (const CURLcode rc = configure(*t); rc != CURLE_OK) {
      t->promise.set_value(fail(rc == CURLE_UNKNOWN_OPTION ? CURLE_BAD_FUNCTION_ARGUMENT : rc, *t));
      return;
    }
    if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK) {
      t->promise.set_value(fail(CURLE_FAILED_INIT, *t));
      return;
    }
    idle_deadline.reset();
    running.push_back(std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = running.begin();
    while (it != running.end() && (*it)->easy.get() != easy) ++it;
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), easy);
    if (running.empty()) idle_deadline = std::chrono::steady_clock::now() + options.idle_timeout;
    long status = 0;
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    // A refused redirect ends the transfer with an error (described as such) whatever was read.
    const bool head_read = t->heads_complete > redirects && t->refused_redirect.empty();
    if (code == CURLE_OK && head_read) {
      t->promise.set_value(HttpResponse{status, std::move(t->body), true});
    } else if (code == CURLE_OK) {
      // libcurl takes a connection closed inside the head for the end of a reply.
      std::snprintf(t->error, sizeof t->error, "connection closed inside the reply head");
      t->promise.set_value(fail(CURLE_RECV_ERROR, *t));
    } else if (head_read && code != CURLE_TOO_MANY_REDIRECTS) {
      // The head of the final reply was read; only its body failed.
      t->promise.set_value(HttpResponse{status, {}, false});
    } else {
      t->promise.set_value(fail(code, *t));
    }
  }

  // libcurl closes an expired connection only when a later transfer looks for one, which can
  // be a day away. A fresh multi handle closes them all now; nothing runs at this point.
  void close_idle_connections() {
    MultiHandle fresh{curl_multi_init()};
    if (!fresh) return;
    std::lock_guard lock(mutex);
    multi.swap(fresh);
  }

  int wait_ms() {
    if (!running.empty()) {
      long ms = -1;
      curl_multi_timeout(multi.get(), &ms);
      return static_cast<int>(ms < 0 || ms > 1000 ? 1000 : ms);
    }
    // Idle, the thread sleeps until a request arrives (curl_multi_wakeup) or the one idle
    // deadline passes: a periodic wake-up would cost the idle program wake-ups for nothing.
    if (!idle_deadline) return INT_MAX;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *idle_deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
  }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& t : fresh) start(std::move(t));
      int still_running = 0;
      curl_multi_perform(multi.get(), &still_running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      const int wait = wait_ms();
      if (wait == 0 && running.empty()) {
        idle_deadline.reset();
        close_idle_connections();
        continue;
      }
      curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr);
    }
    fail_all();
  }

  void fail_all() {
    for (auto& t : running) {
      curl_multi_remove_handle(multi.get(), t->easy.get());
      t->promise.set_value(shut_down(t->request));
    }
    running.clear();
    std::lock_guard lock(mutex);
    for (auto& t : incoming) {
      t->promise.set_value(shut_down(t->request));
    }
    incoming.clear();
  }
};

Expected<std::unique_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return failure(curl_easy_strerror(global));
  // The shared certificate store is an OpenSSL object handed to libcurl's TLS context.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (!curl->ssl_version || std::string_view(curl->ssl_version).find("OpenSSL") != 0) {
    return failure(std::string("libcurl is not built with OpenSSL but with ") +
                   (curl->ssl_version ? curl->ssl_version : "no TLS"));
  }
  if (!holds_roots(options.trust_roots)) {
    return failure("no trusted root certificates were built in");
  }
  // Transfers run with NOSIGNAL, so a peer closing a socket must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->multi) return failure("cannot create a libcurl multi handle");
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->loop(); });
  } catch (const std::system_error& error) {
    return failure(error.what());
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    curl_multi_wakeup(impl_->multi.get());
  }
  impl_->thread.join();
}

std::future<HttpResult> HttpClient::get(HttpRequest request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  std::future<HttpResult> result = transfer->promise.get_future();
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) {
    transfer->promise.set_value(shut_down(transfer->request));
    return result;
  }
  impl_->incoming.push_back(std::move(transfer));
  // Under the lock: the network thread swaps the multi handle only while holding it.
  curl_multi_wakeup(impl_->multi.get());
  return result;
}

}  // namespace velmora
