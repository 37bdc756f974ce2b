// One hop of an HTTP exchange (http_transport.h) on top of WinHTTP, loaded
// from the system folder on first use: importing it would cost every call,
// and most calls make no exchange. winhttp.h gives types and constants
// only; every call goes through the table below.
//
// WinHTTP only moves bytes here: it follows no redirect, keeps no cookie,
// answers no authentication challenge, decodes no content, and reads no
// proxy settings of its own (the proxy http.cc chose is named on each
// request; the default-proxy mode is never used). http.cc decides all the
// rest.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winhttp.h>

#include <new>
#include <string>
#include <string_view>

#include "mode/shared/platform/http_transport.h"

namespace platform::http_transport {
namespace {

struct WinHttpApi {
  decltype(&::WinHttpOpen) open;
  decltype(&::WinHttpConnect) connect;
  decltype(&::WinHttpOpenRequest) open_request;
  decltype(&::WinHttpSetOption) set_option;
  decltype(&::WinHttpSetTimeouts) set_timeouts;
  decltype(&::WinHttpSendRequest) send_request;
  decltype(&::WinHttpReceiveResponse) receive_response;
  decltype(&::WinHttpQueryHeaders) query_headers;
  decltype(&::WinHttpQueryDataAvailable) query_data_available;
  decltype(&::WinHttpReadData) read_data;
  decltype(&::WinHttpCloseHandle) close_handle;
  HMODULE module;
};

template <class F>
bool Resolve(HMODULE lib, const char* name, F& fn) {
  FARPROC sym = ::GetProcAddress(lib, name);
  if (sym == nullptr) return false;
  fn = reinterpret_cast<F>(reinterpret_cast<void*>(sym));
  return true;
}

const WinHttpApi* LoadWinHttp() {
  // By full path from the system folder, never from wherever the search
  // order would find a winhttp.dll first.
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(dir, n) + L"\\winhttp.dll";
  HMODULE lib = ::LoadLibraryW(path.c_str());
  if (lib == nullptr) return nullptr;
  static WinHttpApi api;
  api.module = lib;
  const bool ok = Resolve(lib, "WinHttpOpen", api.open) && Resolve(lib, "WinHttpConnect", api.connect) &&
                  Resolve(lib, "WinHttpOpenRequest", api.open_request) &&
                  Resolve(lib, "WinHttpSetOption", api.set_option) &&
                  Resolve(lib, "WinHttpSetTimeouts", api.set_timeouts) &&
                  Resolve(lib, "WinHttpSendRequest", api.send_request) &&
                  Resolve(lib, "WinHttpReceiveResponse", api.receive_response) &&
                  Resolve(lib, "WinHttpQueryHeaders", api.query_headers) &&
                  Resolve(lib, "WinHttpQueryDataAvailable", api.query_data_available) &&
                  Resolve(lib, "WinHttpReadData", api.read_data) &&
                  Resolve(lib, "WinHttpCloseHandle", api.close_handle);
  if (!ok) {
    ::FreeLibrary(lib);
    return nullptr;
  }
  return &api;
}

const WinHttpApi* WinHttp() {
  static const WinHttpApi* api = LoadWinHttp();
  return api;
}

// WinHTTP takes and gives header text as UTF-16 and puts it on the wire as
// UTF-8: valid UTF-8 goes through unchanged. Other bytes (no header the
// programs send has them) are taken one unit per byte.
std::wstring Widen(std::string_view bytes) {
  if (bytes.empty()) return std::wstring();
  if (bytes.size() < 0x7fffffff) {
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                        nullptr, 0);
    if (n > 0) {
      std::wstring out(static_cast<size_t>(n), L'\0');
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
      return out;
    }
  }
  std::wstring out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out += static_cast<wchar_t>(c);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty() || text.size() >= 0x7fffffff) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The path and query of an absolute URL without userinfo or fragment.
std::string_view Target(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t from = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t at = url.find_first_of("/?", from);
  return at == std::string_view::npos ? std::string_view() : url.substr(at);
}

// What is left of the deadline in milliseconds for WinHTTP's timeouts: at
// least 1, and 0 (none) only without a deadline.
int TimeLeftMs(const HopRequest& hop) {
  if (!hop.has_deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hop.deadline - Clock::now()).count();
  if (left < 1) return 1;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

class Handle {
 public:
  Handle(const WinHttpApi& api, HINTERNET h) : api_(api), h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr) api_.close_handle(h_);
  }
  HINTERNET get() const { return h_; }

 private:
  const WinHttpApi& api_;
  HINTERNET h_;
};

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const WinHttpApi& api) : api_(api) { valid_ = Session("") != nullptr; }

  bool valid() const { return valid_; }

  HopResult Perform(const HopRequest& hop, HopSink& sink) override {
    HopResult result;
    const bool https = hop.url.compare(0, 8, "https://") == 0;
    auto fail = [&](std::string cause, std::string plain) {
      result.ok = false;
      result.cause = std::move(cause);
      result.plain_cause = std::move(plain);
      return result;
    };
    auto fail_last = [&](const char* step) {
      const DWORD err = ::GetLastError();
      // WinHTTP connects to the proxy alone, which is also the peer of a
      // plain http request.
      result.proxy_failed = !hop.proxy.scheme.empty() &&
                            (!https || err == ERROR_WINHTTP_NAME_NOT_RESOLVED || err == ERROR_WINHTTP_CANNOT_CONNECT);
      result.timed_out = err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT || err == ERROR_TIMEOUT ||
                         (hop.has_deadline && Clock::now() >= hop.deadline);
      const std::string text = std::string(step) + ": " + ErrorText(err);
      return fail(text, text);
    };
    if (!hop.proxy.scheme.empty() && hop.proxy.scheme != "http") {
      return fail("proxy scheme " + hop.proxy.scheme + " is not supported on Windows",
                  "proxy scheme not supported on Windows");
    }
    if (hop.port <= 0 || hop.port > 65535) return fail("invalid port", "invalid port");

    HINTERNET session = Session(ProxyName(hop.proxy));
    if (session == nullptr) return fail_last("open session");
    Handle connection(api_, api_.connect(session, Widen(hop.host).c_str(),
                                         static_cast<INTERNET_PORT>(hop.port), 0));
    if (connection.get() == nullptr) return fail_last("connect");
    const std::string_view rest = Target(hop.url);
    std::string target;
    target.reserve(rest.size() + 1);
    if (rest.empty() || rest[0] != '/') target.push_back('/');
    target.append(rest);
    // Sent as it stands: no escaping of the path or query, no Accept.
    Handle request(api_, api_.open_request(connection.get(), Widen(hop.method).c_str(), Widen(target).c_str(),
                                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (request.get() == nullptr) return fail_last("open request");
    if (!Configure(hop, request.get())) return fail_last("request options");

    std::wstring headers;
    for (const auto& [name, value] : hop.headers) headers += Widen(name + ": " + value + "\r\n");
    if (hop.body != nullptr && hop.body->size() > 0xffffffffu) {
      return fail("request body too large", "request body too large");
    }
    const DWORD body_len = hop.body != nullptr ? static_cast<DWORD>(hop.body->size()) : 0;
    if (!api_.send_request(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           static_cast<DWORD>(headers.size()),
                           body_len > 0 ? const_cast<char*>(hop.body->data()) : WINHTTP_NO_REQUEST_DATA,
                           body_len, body_len, 0)) {
      return fail_last("send request");
    }
    if (!api_.receive_response(request.get(), nullptr)) return fail_last("receive response");
    // Wine's WinHTTP takes a head cut off by its receive timeout for a whole
    // one; a head in only after the deadline is no answer in time, whatever
    // it looks like.
    if (hop.has_deadline && Clock::now() >= hop.deadline) {
      result.timed_out = true;
      result.proxy_failed = !hop.proxy.scheme.empty() && !https;  // the proxy is the peer
      return fail("head not in before the deadline", "head not in before the deadline");
    }

    try {
      if (!DeliverHead(request.get(), sink)) return fail("transfer ended by the reader", "transfer ended by the reader");
      if (hop.head) return result;
      char buf[65536];
      while (true) {
        SetReceiveTimeout(hop, request.get());
        // Only what has arrived is asked for: a read of more waits for it,
        // and a WinHTTP (wine's) drops what it had read when that wait
        // times out, so a body cut short would come back empty.
        DWORD available = 0;
        if (!api_.query_data_available(request.get(), &available)) return fail_last("read response");
        if (available == 0) return result;
        DWORD n = 0;
        if (!api_.read_data(request.get(), buf, available < sizeof buf ? available : DWORD{sizeof buf}, &n)) {
          return fail_last("read response");
        }
        if (n == 0) return result;
        if (!sink.OnBody(std::string_view(buf, n))) {
          return fail("transfer ended by the reader", "transfer ended by the reader");
        }
      }
    } catch (const std::bad_alloc&) {
      result.sink_failed = true;
      return fail("out of memory", "out of memory");
    } catch (...) {
      result.sink_failed = true;
      return fail("internal error while reading the answer", "internal error while reading the answer");
    }
  }

 private:
  bool Configure(const HopRequest& hop, HINTERNET request) {
    // WinHTTP answers a proxy's challenge itself only with its
    // authentication left on, and only with the credentials set below:
    // the peer's own challenges reach http.cc unanswered either way.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (hop.proxy.user.empty()) features |= WINHTTP_DISABLE_AUTHENTICATION;
    if (!api_.set_option(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) return false;
    if (!hop.proxy.scheme.empty()) {
      if (!hop.proxy.user.empty()) {
        std::wstring user = Widen(hop.proxy.user), password = Widen(hop.proxy.password);
        if (!api_.set_option(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size())) ||
            !api_.set_option(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                             static_cast<DWORD>(password.size()))) {
          return false;
        }
      }
    }
    if (!hop.verify_tls) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      if (!api_.set_option(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) return false;
    }
    if (hop.has_deadline) {
      const int left = TimeLeftMs(hop);
      if (!api_.set_timeouts(request, left, left, left, left)) return false;
      // The wait for the answer's head has a timeout of its own.
      DWORD head_wait = static_cast<DWORD>(left);
      api_.set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_wait, sizeof head_wait);
    }
    return true;
  }

  // Each wait for more of the body is bounded by what is left of the
  // deadline, so the hop ends by then however slowly the peer sends.
  void SetReceiveTimeout(const HopRequest& hop, HINTERNET request) {
    if (!hop.has_deadline) return;
    DWORD left = static_cast<DWORD>(TimeLeftMs(hop));
    api_.set_option(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
  }

  // The answer's head, line by line, closed by its blank line.
  bool DeliverHead(HINTERNET request, HopSink& sink) {
    DWORD size = 0;
    api_.query_headers(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                       WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!api_.query_headers(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &got,
                            WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    raw.resize(got / sizeof(wchar_t));
    std::string head = Narrow(raw);
    size_t pos = 0;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string_view line(head.data() + pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      if (!sink.OnHeadLine(line)) return false;
    }
    return sink.OnHeadLine("");
  }

  // A fixed text for the faults met most, with the code; the system's own
  // wording (quoting nothing of the request) for the rest.
  std::string ErrorText(DWORD err) const {
    const char* known = nullptr;
    switch (err) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: known = "could not resolve host"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: known = "could not connect to server"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: known = "connection reset or closed"; break;
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED: known = "TLS certificate check failed"; break;
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: known = "TLS handshake failed"; break;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: known = "invalid answer from server"; break;
      default: break;
    }
    if (known != nullptr) return std::string(known) + " (Windows error " + std::to_string(err) + ")";
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     api_.module, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = "Windows error " + std::to_string(err);
    if (n > 0 && text != nullptr) {
      std::wstring_view msg(text, n);
      while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) {
        msg.remove_suffix(1);
      }
      std::string ascii;
      for (wchar_t c : msg) ascii += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
      out += " (" + ascii + ")";
    }
    if (text != nullptr) ::LocalFree(text);
    return out;
  }

  static std::string ProxyName(const Proxy& proxy) {
    if (proxy.scheme.empty()) return "";
    const bool v6 = proxy.host.find(':') != std::string::npos;
    return (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
  }

  // The session for hops through the named proxy ("" for none). The proxy
  // is named on the session, where every WinHTTP honours it; hops of one
  // exchange through the same proxy share one session.
  HINTERNET Session(const std::string& proxy) {
    std::unique_ptr<Handle>& slot = proxy.empty() ? direct_ : proxied_;
    if (slot != nullptr && (proxy.empty() || proxy == proxied_name_)) return slot->get();
    slot.reset();
    const std::wstring name = Widen(proxy);
    HINTERNET h = proxy.empty() ? api_.open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0)
                                : api_.open(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (h == nullptr) return nullptr;
    auto handle = std::make_unique<Handle>(api_, h);
    // TLS 1.2 at least; 1.3 too where the system has it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!api_.set_option(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!api_.set_option(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return nullptr;
    }
    slot = std::move(handle);
    if (!proxy.empty()) proxied_name_ = proxy;
    return slot->get();
  }

  const WinHttpApi& api_;
  std::unique_ptr<Handle> direct_;
  std::unique_ptr<Handle> proxied_;
  std::string proxied_name_;
  bool valid_ = false;
};

}  // namespace

std::unique_ptr<Transport> OpenTransport(std::string& cause) {
  const WinHttpApi* api = WinHttp();
  if (api == nullptr) {
    cause = "HTTP library winhttp.dll could not be loaded";
    return nullptr;
  }
  auto transport = std::make_unique<WinHttpTransport>(*api);
  if (!transport->valid()) {
    cause = "HTTP library winhttp.dll refused a session";
    return nullptr;
  }
  return transport;
}

}  // namespace platform::http_transport
