// One hop of an HTTP exchange (http_transport.h) on top of libcurl, linked
// statically (an HTTP/HTTPS-only build on OpenSSL, zlib and nghttp2), so
// that no shared library is ever loaded.
//
// curl only moves bytes here: it follows no redirect, reads no proxy
// variable, decodes no content and adds no header of its own; http.cc
// decides all of that.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "mode/shared/ascii.h"
#include "mode/shared/platform/http_proxy.h"
#include "mode/shared/platform/http_transport.h"
#include "mode/shared/platform/trust_store.h"

#if defined(__GLIBC__)
#include <nss.h>
#endif

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace platform::http_transport {
namespace {

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

const CurlApi* LoadCurl() {
  static constexpr CurlApi api = {
      &curl_global_init, &curl_easy_init,     &curl_easy_reset,    &curl_easy_setopt,
      &curl_easy_perform, &curl_easy_getinfo, &curl_easy_cleanup, &curl_easy_strerror, &curl_slist_append,
      &curl_slist_free_all, &curl_url,        &curl_url_cleanup,   &curl_url_set,
      &curl_url_get,      &curl_free,
  };
#if defined(__GLIBC__)
  // A static program can only use the resolver's built-in sources; any other
  // source named in nsswitch.conf would be loaded as a shared library.
  __nss_configure_lookup("hosts", "files dns");
#endif
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &api;
}

// Variables that make a library write a file or standard error have no say
// in these programs, which write neither: TLS session secrets to
// SSLKEYLOGFILE, and the debug logs of GnuTLS and p11-kit (which a shared
// libcurl would pull in), started when they are loaded.
void SilenceLibraryVariables() {
  for (const char* name : {"SSLKEYLOGFILE", "GNUTLS_DEBUG_LEVEL", "P11_KIT_DEBUG"}) unsetenv(name);
}

const CurlApi* Curl() {
  static const CurlApi* api = (SilenceLibraryVariables(), LoadCurl());
  return api;
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The sink of a running transfer, and whether it threw: no exception may
// cross curl's C frames, so each callback catches everything and ends the
// transfer instead.
struct Callbacks {
  HopSink* sink = nullptr;
  bool failed = false;
  const char* failure = "";
};

size_t CallSink(Callbacks* cb, bool head, const char* data, size_t len) {
  try {
    std::string_view bytes(data, len);
    const bool go_on = head ? cb->sink->OnHeadLine(TrimLineEnd(bytes)) : cb->sink->OnBody(bytes);
    return go_on ? len : 0;
  } catch (const std::bad_alloc&) {
    cb->failure = "out of memory";
  } catch (...) {
    cb->failure = "internal error while reading the answer";
  }
  cb->failed = true;
  return len == 0 ? 1 : 0;  // anything but len ends the transfer
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  return CallSink(static_cast<Callbacks*>(user), true, data, size * count);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  return CallSink(static_cast<Callbacks*>(user), false, data, size * count);
}

class Slist {
 public:
  explicit Slist(const CurlApi& api) : api_(api) {}
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { Clear(); }
  void Clear() {
    if (list_ != nullptr) api_.slist_free_all(list_);
    list_ = nullptr;
  }
  bool Append(const std::string& s) {
    curl_slist* next = api_.slist_append(list_, s.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

bool HasHeader(const HopRequest& hop, std::string_view name) {
  for (const auto& h : hop.headers) {
    if (shared::ascii::EqualFold(h.first, name)) return true;
  }
  return false;
}

bool BuildHeaderList(const HopRequest& hop, Slist& list) {
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    if (!list.Append(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // Switch off what curl would add by itself.
  if (!HasHeader(hop, "Accept") && !list.Append("Accept:")) return false;
  if (hop.body != nullptr && !HasHeader(hop, "Content-Type") && !list.Append("Content-Type:")) {
    return false;
  }
  return list.Append("Expect:");
}

// What is left of the deadline, for curl; at least 1 (curl reads 0 as
// none), at most what a long holds.
long TimeLeftMs(const HopRequest& hop) {
  if (!hop.has_deadline) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(hop.deadline - Clock::now()).count();
  if (left < 1) return 1;
  return left > LONG_MAX ? LONG_MAX : static_cast<long>(left);
}

// TLS to the host or to an https proxy. Only then is the trust store
// looked for: a process that makes plain HTTP calls alone never does.
bool UsesTls(const HopRequest& hop) {
  return hop.url.rfind("https://", 0) == 0 || hop.proxy.scheme == "https";
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const CurlApi& api) : api_(api), easy_(api.easy_init()) {}
  ~CurlTransport() override {
    if (easy_ != nullptr) api_.easy_cleanup(easy_);
  }
  bool valid() const { return easy_ != nullptr; }

  HopResult Perform(const HopRequest& hop, HopSink& sink) override {
    HopResult result;
    auto fail = [&](std::string text) {
      result.ok = false;
      result.cause = text;
      result.plain_cause = std::move(text);
      return result;
    };
    api_.easy_reset(easy_);
    header_list_.Clear();
    resolve_list_.Clear();
    if (!BuildHeaderList(hop, header_list_)) return fail("out of memory");
    for (const auto& [host, port] : Knobs().loopback) {
      if (!resolve_list_.Append(host + ":" + std::to_string(port) + ":127.0.0.1")) {
        return fail("out of memory");
      }
    }
    callbacks_ = Callbacks();
    callbacks_.sink = &sink;
    proxy_url_ = ProxyText(hop.proxy);
    errbuf_[0] = '\0';
    if (!Configure(hop)) return fail("the HTTP library refused the request options");
    const CURLcode rc = api_.easy_perform(easy_);
    if (callbacks_.failed) {
      result.sink_failed = true;
      return fail(callbacks_.failure);
    }
    if (rc != CURLE_OK) {
      result.ok = false;
      result.cause = errbuf_;
      result.plain_cause = api_.easy_strerror(rc);
      // curl words a time-out by its stage ("Connection timed out after
      // ...", "Operation timed out after ..."); the stage is not the point.
      result.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      result.proxy_failed = !hop.proxy.scheme.empty() && ProxyFailed(hop, rc);
    }
    return result;
  }

 private:
  // Whether a failed hop through a proxy failed at the proxy.
  bool ProxyFailed(const HopRequest& hop, CURLcode rc) {
    if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_PROXY) {
      return true;  // curl connects to the proxy alone
    }
    if (hop.proxy.scheme == "socks5h") return false;
    if (hop.url.compare(0, 7, "http://") == 0) return true;  // the proxy is the peer
    long tunnel = 0;
    return api_.easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel >= 300;
  }

  // Sets up the handle for one hop. False when curl refuses a must-have option.
  bool Configure(const HopRequest& hop) {
    CURL* h = easy_;
    auto set = [&](CURLoption opt, auto value) { return api_.easy_setopt(h, opt, value) == CURLE_OK; };
    const long verify = hop.verify_tls ? 1L : 0L;
    bool ok = set(CURLOPT_ERRORBUFFER, errbuf_) && set(CURLOPT_URL, hop.url.c_str()) &&
              set(CURLOPT_NOPROGRESS, 1L) && set(CURLOPT_VERBOSE, 0L) &&
              set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_PATH_AS_IS, 1L) &&
              set(CURLOPT_HTTP_CONTENT_DECODING, 0L) && set(CURLOPT_HTTP_TRANSFER_DECODING, 1L) &&
              set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
              set(CURLOPT_SSL_VERIFYPEER, verify) && set(CURLOPT_SSL_VERIFYHOST, verify * 2) &&
              set(CURLOPT_PROXY, proxy_url_.c_str()) && set(CURLOPT_NOPROXY, "") &&
              set(CURLOPT_HTTPHEADER, header_list_.get()) &&
              set(CURLOPT_HEADERFUNCTION, &OnHeader) && set(CURLOPT_HEADERDATA, &callbacks_) &&
              set(CURLOPT_WRITEFUNCTION, &OnBody) && set(CURLOPT_WRITEDATA, &callbacks_);
    if (!ok) return false;
    // Options an older libcurl may lack; the request still goes out right.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    // A name lookup still running when the time is up is left to end with
    // the process (one call per process): the exchange then fails at its
    // time-out instead of when the system's resolver gives up.
    set(CURLOPT_QUICK_EXIT, 1L);
    if (!hop.proxy.scheme.empty()) {
      set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
      set(CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
      if (!hop.proxy.user.empty() &&
          !(set(CURLOPT_PROXYUSERNAME, hop.proxy.user.c_str()) &&
            set(CURLOPT_PROXYPASSWORD, hop.proxy.password.c_str()))) {
        return false;
      }
    }
    if (hop.has_deadline && !set(CURLOPT_TIMEOUT_MS, TimeLeftMs(hop))) return false;

    if (hop.verify_tls && UsesTls(hop)) SetTrustStore(set);
    if (resolve_list_.get() != nullptr) set(CURLOPT_RESOLVE, resolve_list_.get());

    if (hop.head) return set(CURLOPT_NOBODY, 1L);
    if (hop.body == nullptr) {
      return hop.method == "GET" ? set(CURLOPT_HTTPGET, 1L)
                                 : set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    ok = hop.method == "POST" ? set(CURLOPT_POST, 1L)
                              : set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    return ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size())) &&
           set(CURLOPT_POSTFIELDS, hop.body->data());
  }

  // The system's trust store, for the host and for a proxy alike; the test
  // knob's file stands in for its bundle. Unset options trust nothing (this
  // libcurl has no built-in paths), so a missing store refuses every peer.
  template <typename Set>
  static void SetTrustStore(Set& set) {
    const trust_store::TrustStore& store = trust_store::System();
    const std::string& ca_file = Knobs().ca_file;
    const std::string& bundle = ca_file.empty() ? store.bundle : ca_file;
    if (!store.folder.empty()) {
      set(CURLOPT_CAPATH, store.folder.c_str());
      set(CURLOPT_PROXY_CAPATH, store.folder.c_str());
    }
    if (!bundle.empty()) {
      set(CURLOPT_CAINFO, bundle.c_str());
      set(CURLOPT_PROXY_CAINFO, bundle.c_str());
    }
  }

  const CurlApi& api_;
  // Everything the handle points at outlives its cleanup (declared first
  // is destroyed last; the handle is cleaned up in the destructor body).
  Slist header_list_{api_};
  Slist resolve_list_{api_};
  Callbacks callbacks_;
  std::string proxy_url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  CURL* easy_;
};

}  // namespace

std::unique_ptr<Transport> OpenTransport(std::string& cause) {
  const CurlApi* api = Curl();
  if (api == nullptr) {
    cause = "the HTTP library could not be initialised";
    return nullptr;
  }
  auto transport = std::make_unique<CurlTransport>(*api);
  if (!transport->valid()) {
    cause = "out of memory";
    return nullptr;
  }
  return transport;
}

}  // namespace platform::http_transport
