#include "http_client.hpp"

#include <curl/curl.h>

#include <csignal>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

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

struct Transfer {
  HttpRequest request;
  std::promise<HttpResult> promise;
  EasyHandle easy;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
};

std::string describe(CURLcode code, const Transfer& transfer) {
  const char* kind = "error sending request";
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      kind = "builder error";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = "error following redirect";
      break;
    default:
      break;
  }
  const std::string cause = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
  return std::string(kind) + " for url (" + transfer.request.url + "): " + cause;
}

std::string shut_down(const HttpRequest& request) {
  return "error sending request for url (" + request.url + "): the HTTP client was shut down";
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  MultiHandle multi{curl_multi_init()};
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
  bool stopping = false;                           // guarded by mutex
  std::list<std::unique_ptr<Transfer>> running;    // network thread only
  std::thread thread;

  CURLcode configure(Transfer& t) const {
    CURL* easy = t.easy.get();
    const curl_blob roots{const_cast<char*>(options.trust_roots_pem.data()),
                          options.trust_roots_pem.size(), CURL_BLOB_COPY};
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_URL, t.request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
    // Only the built-in roots: Debian's libcurl would otherwise also read its compiled-in
    // system folder.
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, t.request.user_agent.c_str());
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (t.request.basic_auth) {
      set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(CURLOPT_USERNAME, t.request.basic_auth->first.c_str());
      set(CURLOPT_PASSWORD, t.request.basic_auth->second.c_str());
    }
    return rc;
  }

  void start(std::unique_ptr<Transfer> t) {
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
      t->promise.set_value(describe(CURLE_OUT_OF_MEMORY, *t));
      return;
    }
    if (const CURLcode rc = configure(*t); rc != CURLE_OK) {
      t->promise.set_value(
          describe(rc == CURLE_UNKNOWN_OPTION ? CURLE_BAD_FUNCTION_ARGUMENT : rc, *t));
      return;
    }
    if (curl_multi_add_handle(multi.get(), t->easy.get()) != CURLM_OK) {
      t->promise.set_value(describe(CURLE_FAILED_INIT, *t));
      return;
    }
    running.push_back(std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = running.begin();
    while (it != running.end() && (*it)->easy.get() != easy) ++it;
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(*it);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
      t->promise.set_value(HttpResponse{status, std::move(t->body), true});
    } else if (status != 0) {
      // The head was read; only the body failed.
      t->promise.set_value(HttpResponse{status, std::move(t->body), false});
    } else {
      t->promise.set_value(describe(code, *t));
    }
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
      // With nothing running, sleep until a request arrives (curl_multi_wakeup): a periodic
      // wake-up would cost the idle program a wake-up per second for nothing. Idle
      // connections older than the limit are never reused; curl closes them when it next looks.
      long wait_ms = -1;
      curl_multi_timeout(multi.get(), &wait_ms);
      if (running.empty()) {
        wait_ms = 3'600'000;
      } else if (wait_ms < 0 || wait_ms > 1000) {
        wait_ms = 1000;
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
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

std::variant<std::unique_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options) {
  using Result = std::variant<std::unique_ptr<HttpClient>, std::string>;
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Result(std::in_place_index<1>, curl_easy_strerror(global));
  if (options.trust_roots_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Result(std::in_place_index<1>, "no trusted root certificates were built in");
  }
  // Transfers run with NOSIGNAL, so a peer closing a socket must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->multi) return Result(std::in_place_index<1>, "cannot create a libcurl multi handle");
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->loop(); });
  } catch (const std::system_error& error) {
    return Result(std::in_place_index<1>, error.what());
  }
  return Result(std::in_place_index<0>,
                std::unique_ptr<HttpClient>(new HttpClient(std::move(impl))));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi.get());
  impl_->thread.join();
}

std::future<HttpResult> HttpClient::get(HttpRequest request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  std::future<HttpResult> result = transfer->promise.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      transfer->promise.set_value(shut_down(transfer->request));
      return result;
    }
    impl_->incoming.push_back(std::move(transfer));
  }
  curl_multi_wakeup(impl_->multi.get());
  return result;
}

}  // namespace velmora
