// Winsock sockets with Schannel (SSPI) for the TLS layer. Schannel's own
// certificate check is switched off: the program checks the chain and the
// name itself through the system's chain verification, so that what is
// trusted never depends on Schannel's defaults.
#include "mode/shared/platform/net.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
// The newer credential form (SCH_CREDENTIALS) sits behind this switch.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <wincrypt.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
namespace {

std::string Address(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Hex32(unsigned long code) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08lx", code);
  return buf;
}

// Socket errors in the words the POSIX backend uses for the same causes.
std::string SocketErrorText(int err) {
  switch (err) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETDOWN: return "Network is down";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case WSAESHUTDOWN: return "Broken pipe";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEMFILE: return "Too many open files";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    case WSANO_RECOVERY: return "Non-recoverable failure in name resolution";
    default: return "error " + std::to_string(err);
  }
}

std::string SecurityErrorText(SECURITY_STATUS s) {
  switch (s) {
    case SEC_E_ALGORITHM_MISMATCH: return "no shared cipher or protocol version";
    case SEC_E_UNSUPPORTED_FUNCTION: return "unsupported protocol";
    case SEC_E_ILLEGAL_MESSAGE: return "illegal message";
    case SEC_E_DECRYPT_FAILURE: return "decryption failed";
    case SEC_E_MESSAGE_ALTERED: return "bad record mac";
    case SEC_E_INTERNAL_ERROR: return "internal error";
    case SEC_E_INVALID_TOKEN: return "invalid token";
    case SEC_E_WRONG_PRINCIPAL: return "hostname mismatch";
    case SEC_E_CERT_EXPIRED: return "certificate has expired";
    case SEC_E_UNTRUSTED_ROOT: return "unable to get local issuer certificate";
    default: return "error " + Hex32(static_cast<unsigned long>(s));
  }
}

// Waits until the socket can be read (or written); false at the deadline.
// A failed connect shows in the exception set.
bool WaitFor(SOCKET s, bool write, NetClock::time_point deadline) {
  for (;;) {
    int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (r != 0) return true;  // ready, or an error the next call reports
  }
}

bool StartWinsock() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// The reason a chain or name check failed, in the words the POSIX
// backend's verifier uses for the same cause.
std::string ChainErrorText(DWORD err, PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT leaf, bool ip) {
  switch (err) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING): {
      if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        const DWORD info = simple->rgpElement[simple->cElement - 1]->TrustStatus.dwInfoStatus;
        if (info & CERT_TRUST_IS_SELF_SIGNED) {
          return simple->cElement == 1 ? "self-signed certificate" : "self-signed certificate in certificate chain";
        }
      }
      return "unable to get local issuer certificate";
    }
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return CertVerifyTimeValidity(nullptr, leaf->pCertInfo) < 0 ? "certificate is not yet valid"
                                                                  : "certificate has expired";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return ip ? "IP address mismatch" : "hostname mismatch";
    case static_cast<DWORD>(CRYPT_E_REVOKED): return "certificate revoked";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "unsupported certificate purpose";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE): return "certificate signature failure";
    default: return "error " + Hex32(err);
  }
}

// The faults the chain itself records (revocation is not asked for, so
// its unknown state is no fault); "" when there are none.
std::string ChainStatusText(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT leaf) {
  const DWORD ignored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  const DWORD err = chain->TrustStatus.dwErrorStatus & ~ignored;
  if (err == 0) return "";
  if (err & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) {
    return ChainErrorText(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), chain, leaf, false);
  }
  if (err & CERT_TRUST_IS_NOT_TIME_VALID) return ChainErrorText(static_cast<DWORD>(CERT_E_EXPIRED), chain, leaf, false);
  if (err & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (err & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (err & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  return "error " + Hex32(err);
}

}  // namespace

// What the TLS context is asked for, in the handshake and at its end.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                ISC_REQ_USE_SUPPLIED_CREDS;

struct NetConn::Impl {
  SOCKET sock = INVALID_SOCKET;
  std::string address;
  NetClock::time_point deadline = NetClock::time_point::max();
  CredHandle cred{};
  CtxtHandle ctx{};
  bool have_cred = false;
  bool have_ctx = false;
  bool tls = false;
  SecPkgContext_StreamSizes sizes{};
  std::string in;     // received TLS bytes not yet decrypted
  std::string plain;  // decrypted bytes not yet returned
  bool eof = false;
  // A fatal TLS or socket error (or an end without the peer's close alert)
  // leaves no session to close politely.
  bool tls_failed = false;

  ~Impl() { Close(); }

  void Close() {
    if (tls && !tls_failed && sock != INVALID_SOCKET) SendCloseNotify();
    if (have_ctx) DeleteSecurityContext(&ctx);
    if (have_cred) FreeCredentialsHandle(&cred);
    have_ctx = have_cred = tls = false;
    in.clear();
    plain.clear();
    eof = false;
    tls_failed = false;
    if (sock != INVALID_SOCKET) closesocket(sock);
    sock = INVALID_SOCKET;
  }

  // The TLS close alert, so that the peer can tell the end of the session
  // from a cut connection: Schannel's shutdown token, sent by the deadline
  // or not at all. The peer's own alert is not waited for.
  void SendCloseNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof(type), SECBUFFER_TOKEN, &type};
    SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&ctx, &control_desc) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
    unsigned long got = 0;
    SECURITY_STATUS st = InitializeSecurityContextW(&cred, &ctx, nullptr, kContextFlags, 0, 0, nullptr, 0, nullptr,
                                                    &out_desc, &got, nullptr);
    if (out.pvBuffer != nullptr) {
      if ((st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED) && out.cbBuffer > 0) {
        (void)SendAll(static_cast<const char*>(out.pvBuffer), out.cbBuffer, "write", false);
      }
      FreeContextBuffer(out.pvBuffer);
    }
  }

  shared::Error Timeout(const char* op) const { return shared::Error(std::string(op) + " tcp " + address + ": i/o timeout"); }
  shared::Error SysError(const char* op, int err) const {
    return shared::Error(std::string(op) + " tcp " + address + ": " + SocketErrorText(err));
  }
  shared::Error Closed() const { return shared::Error(std::string("connection to ") + address + " is closed"); }

  // Sends all of data by the deadline; errors name the operation.
  shared::Status SendAll(const char* data, size_t size, const char* op, bool handshake) {
    while (size > 0) {
      int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
      int n = send(sock, data, chunk, 0);
      if (n >= 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        if (handshake) return shared::Error("tls: handshake with " + address + ": " + SocketErrorText(err));
        return SysError(op, err);
      }
      if (!WaitFor(sock, true, deadline)) {
        if (handshake) return shared::Error("tls: handshake with " + address + ": i/o timeout");
        return Timeout(op);
      }
    }
    return shared::Status::Ok();
  }

  // Appends what the socket has to buf (waiting for some by the deadline);
  // false in *closed at the end of the stream.
  shared::Status RecvSome(std::string& buf, bool* closed, const char* op, bool handshake) {
    char chunk[16384];
    for (;;) {
      int n = recv(sock, chunk, sizeof(chunk), 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        *closed = false;
        return shared::Status::Ok();
      }
      if (n == 0) {
        *closed = true;
        return shared::Status::Ok();
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        tls_failed = true;
        if (handshake) return shared::Error("tls: handshake with " + address + ": " + SocketErrorText(err));
        return SysError(op, err);
      }
      if (!WaitFor(sock, false, deadline)) {
        if (handshake) return shared::Error("tls: handshake with " + address + ": i/o timeout");
        return Timeout(op);
      }
    }
  }

  // Runs InitializeSecurityContext until the handshake is done: from the
  // start (first) or over the bytes in `in` (a renegotiation or the
  // messages TLS 1.3 sends after the handshake).
  shared::Status Negotiate(const std::wstring& target, bool first) {
    const DWORD want = kContextFlags;
    bool need_read = !first && in.empty();
    bool asked_for_certificate = false;
    for (;;) {
      if (need_read) {
        bool closed = false;
        if (shared::Status s = RecvSome(in, &closed, "read", true); !s.ok()) return s;
        if (closed) return shared::Error("tls: handshake with " + address + " failed: connection closed");
      }
      SecBuffer in_bufs[2] = {};
      in_bufs[0].BufferType = SECBUFFER_TOKEN;
      in_bufs[0].pvBuffer = in.empty() ? nullptr : in.data();
      in_bufs[0].cbBuffer = static_cast<unsigned long>(in.size());
      in_bufs[1].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
      SecBuffer out_bufs[1] = {};
      out_bufs[0].BufferType = SECBUFFER_TOKEN;
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out_bufs};
      unsigned long got = 0;
      SEC_WCHAR* name = target.empty() ? nullptr : const_cast<SEC_WCHAR*>(target.c_str());
      SECURITY_STATUS st = InitializeSecurityContextW(&cred, first ? nullptr : &ctx, name, want, 0, 0,
                                                      first ? nullptr : &in_desc, 0, first ? &ctx : nullptr,
                                                      &out_desc, &got, nullptr);
      if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS)) {
        have_ctx = true;
      }
      first = false;
      if (out_bufs[0].pvBuffer != nullptr) {
        std::string token(static_cast<const char*>(out_bufs[0].pvBuffer), out_bufs[0].cbBuffer);
        FreeContextBuffer(out_bufs[0].pvBuffer);
        if (!FAILED(st) || (got & ISC_RET_EXTENDED_ERROR)) {
          shared::Status s = SendAll(token.data(), token.size(), "write", true);
          if (!s.ok() && !FAILED(st)) return s;
        }
      }
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        need_read = true;
        continue;
      }
      if (st == SEC_I_INCOMPLETE_CREDENTIALS && !asked_for_certificate) {
        // A server asking for a client certificate: there is none to give,
        // and the handshake goes on without one.
        asked_for_certificate = true;
        need_read = false;
        continue;
      }
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
        // Bytes past the handshake message stay for the next step.
        if (in_bufs[1].BufferType == SECBUFFER_EXTRA && in_bufs[1].cbBuffer > 0 && in_bufs[1].cbBuffer <= in.size()) {
          in.erase(0, in.size() - in_bufs[1].cbBuffer);
        } else {
          in.clear();
        }
        if (st == SEC_E_OK) return shared::Status::Ok();
        need_read = in.empty();
        continue;
      }
      return shared::Error("tls: handshake with " + address + " failed: " + SecurityErrorText(st));
    }
  }

  // TLS 1.2 or later. The newer credential form names what is left out;
  // a system that does not know it takes the older one.
  shared::Status AcquireCredentials() {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &params;
    SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                   nullptr, &modern, nullptr, nullptr, &cred, &expiry);
    if (st != SEC_E_OK) {
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      older.dwFlags = flags;
      st = AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     &older, nullptr, nullptr, &cred, &expiry);
    }
    if (st != SEC_E_OK) return shared::Error("tls: " + SecurityErrorText(st));
    have_cred = true;
    return shared::Status::Ok();
  }

  // The server's chain against the system's trusted roots, for a server
  // certificate, and the name (a DNS name or an IP address).
  shared::Status VerifyPeer(const std::string& host) {
    PCCERT_CONTEXT leaf = nullptr;
    if (QueryContextAttributesW(&ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || leaf == nullptr) {
      return shared::Error("tls: failed to verify certificate: no certificate from the server");
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr, &chain)) {
      unsigned long err = GetLastError();
      CertFreeCertificateContext(leaf);
      return shared::Error("tls: failed to verify certificate: error " + Hex32(err));
    }
    std::wstring name = Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The chain's own verdict first: the SSL policy alone lets some faults
    // through on some systems (a chain that ends short of a trusted root).
    std::string reason = ChainStatusText(chain, leaf);
    if (reason.empty() && !CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      reason = "error " + Hex32(GetLastError());
    } else if (reason.empty() && status.dwError != 0) {
      reason = ChainErrorText(status.dwError, chain, leaf, IsIpAddress(host));
    }
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(leaf);
    if (!reason.empty()) return shared::Error("tls: failed to verify certificate: " + reason);
    return shared::Status::Ok();
  }
};

NetConn::NetConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetConn::~NetConn() = default;

shared::Result<std::unique_ptr<NetConn>> NetConn::Dial(const std::string& host, int port,
                                                       NetClock::time_point connect_by) {
  const std::string address = Address(host, port);
  const std::string prefix = "dial tcp " + address + ": ";
  if (port < 0 || port > 65535) return shared::Error(prefix + "invalid port");
  if (!StartWinsock()) return shared::Error(prefix + "socket: Winsock is not available");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return shared::Error(prefix + "lookup " + host + ": " + SocketErrorText(gai));

  std::string last_error = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Not inherited by any process this one starts.
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = "socket: " + SocketErrorText(WSAGetLastError());
      continue;
    }
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    int r = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    int err = r == 0 ? 0 : WSAGetLastError();
    if (r != 0 && err == WSAEWOULDBLOCK) {
      if (!WaitFor(s, true, connect_by)) {
        closesocket(s);
        last_error = "i/o timeout";
        break;  // no time left for another address
      }
      int so_error = 0;
      int len = sizeof(so_error);
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      err = so_error;
    }
    if (err != 0) {
      last_error = "connect: " + SocketErrorText(err);
      closesocket(s);
      continue;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    freeaddrinfo(list);
    auto impl = std::make_unique<Impl>();
    impl->sock = s;
    impl->address = address;
    return std::unique_ptr<NetConn>(new NetConn(std::move(impl)));
  }
  freeaddrinfo(list);
  return shared::Error(prefix + last_error);
}

void NetConn::SetDeadline(NetClock::time_point deadline) { impl_->deadline = deadline; }

bool NetConn::tls() const { return impl_->tls; }

shared::Status NetConn::StartTls(const std::string& host, bool verify) {
  // A connection whose handshake failed carries nothing more.
  shared::Status s = Handshake(host, verify);
  if (!s.ok()) impl_->Close();
  return s;
}

shared::Status NetConn::Handshake(const std::string& host, bool verify) {
  Impl& c = *impl_;
  if (c.sock == INVALID_SOCKET) return c.Closed();
  if (c.tls) return shared::Error("tls: connection already uses TLS");
  if (shared::Status s = c.AcquireCredentials(); !s.ok()) return s;
  // The name goes out as SNI unless it is an IP address; it is checked
  // below either way.
  const std::wstring target = IsIpAddress(host) ? std::wstring() : Wide(host);
  c.in.clear();
  if (shared::Status s = c.Negotiate(target, true); !s.ok()) return s;
  if (verify) {
    if (shared::Status s = c.VerifyPeer(host); !s.ok()) return s;
  }
  if (QueryContextAttributesW(&c.ctx, SECPKG_ATTR_STREAM_SIZES, &c.sizes) != SEC_E_OK) {
    return shared::Error("tls: handshake with " + c.address + " failed: no record sizes");
  }
  c.tls = true;
  return shared::Status::Ok();
}

shared::Result<std::string> NetConn::Read(size_t max) {
  Impl& c = *impl_;
  if (c.sock == INVALID_SOCKET) return c.Closed();
  if (!c.tls) {
    std::string buf(max, '\0');
    for (;;) {
      int n = recv(c.sock, buf.data(), static_cast<int>(std::min<size_t>(max, 1 << 30)), 0);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return c.SysError("read", err);
      if (!WaitFor(c.sock, false, c.deadline)) return c.Timeout("read");
    }
  }
  for (;;) {
    if (!c.plain.empty()) {
      size_t n = std::min(max, c.plain.size());
      std::string out = c.plain.substr(0, n);
      c.plain.erase(0, n);
      return out;
    }
    if (c.eof) return std::string();
    if (!c.in.empty()) {
      SecBuffer bufs[4] = {};
      bufs[0].BufferType = SECBUFFER_DATA;
      bufs[0].pvBuffer = c.in.data();
      bufs[0].cbBuffer = static_cast<unsigned long>(c.in.size());
      for (int i = 1; i < 4; ++i) bufs[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      SECURITY_STATUS st = DecryptMessage(&c.ctx, &desc, 0, nullptr);
      if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_I_CONTEXT_EXPIRED) {
        size_t extra = 0;
        for (const SecBuffer& b : bufs) {
          if (b.BufferType == SECBUFFER_DATA && b.pvBuffer != nullptr) {
            c.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer <= c.in.size()) {
            extra = b.cbBuffer;
          }
        }
        c.in.erase(0, c.in.size() - extra);
        // The peer's close alert ends the stream.
        if (st == SEC_I_CONTEXT_EXPIRED) c.eof = true;
        if (st == SEC_I_RENEGOTIATE) {
          // Handshake messages after the handshake (TLS 1.3 tickets and
          // key updates): they go back through the handshake.
          if (shared::Status s = c.Negotiate(std::wstring(), false); !s.ok()) {
            c.tls_failed = true;
            return shared::Error("read tcp " + c.address + ": " + s.error().message());
          }
        }
        continue;
      }
      if (st != SEC_E_INCOMPLETE_MESSAGE) {
        c.tls_failed = true;
        return shared::Error("read tcp " + c.address + ": tls: " + SecurityErrorText(st));
      }
    }
    bool closed = false;
    if (shared::Status s = c.RecvSome(c.in, &closed, "read", false); !s.ok()) return s.error();
    // A peer that closes without the TLS close alert ends the stream too.
    if (closed) {
      c.eof = true;
      c.tls_failed = true;
      c.in.clear();
    }
  }
}

shared::Status NetConn::Write(std::string_view data) {
  Impl& c = *impl_;
  if (c.sock == INVALID_SOCKET) return c.Closed();
  if (!c.tls) return c.SendAll(data.data(), data.size(), "write", false);
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), c.sizes.cbMaximumMessage);
    std::string record(c.sizes.cbHeader + n + c.sizes.cbTrailer, '\0');
    std::memcpy(record.data() + c.sizes.cbHeader, data.data(), n);
    SecBuffer bufs[4] = {};
    bufs[0] = {c.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
    bufs[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + c.sizes.cbHeader};
    bufs[2] = {c.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + c.sizes.cbHeader + n};
    bufs[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
    SECURITY_STATUS st = EncryptMessage(&c.ctx, 0, &desc, 0);
    if (st != SEC_E_OK) {
      c.tls_failed = true;
      return shared::Error("write tcp " + c.address + ": tls: " + SecurityErrorText(st));
    }
    const size_t total = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
    if (shared::Status s = c.SendAll(record.data(), total, "write", false); !s.ok()) {
      // A record cut short leaves nothing a close alert could follow.
      c.tls_failed = true;
      return s;
    }
    data.remove_prefix(n);
  }
  return shared::Status::Ok();
}

void NetConn::Close() { impl_->Close(); }

}  // namespace platform
