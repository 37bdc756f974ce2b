#include "mode/shared/email.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "mode/shared/secrets.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

using platform::NetClock;
using platform::NetConn;

constexpr char kLocalName[] = "localhost";
// A reply line longer than this is not SMTP; stop reading rather than grow.
constexpr size_t kMaxLineBytes = 64 * 1024;
// Nor does a reply of more lines than this.
constexpr size_t kMaxReplyBytes = 1024 * 1024;

struct Timeouts {
  int64_t connect_ms = 30000;
  int64_t total_ms = 120000;
};
Timeouts& CurrentTimeouts() {
  static Timeouts t;
  return t;
}

std::string SecondsText(int64_t ms) { return FormatFloatText(static_cast<double>(ms) / 1000.0); }

bool IsLocalhost(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

// The message as it goes out after DATA: every line end (CR LF, a bare LF
// or a bare CR) sent as CR LF, so that no server that ends lines at a lone
// CR or LF reads an end of data the client did not send; a "." opening a
// line doubled; and the closing "." line, with a CR LF before it unless
// the message already ends a line.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  if (!line_start || message.empty()) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

namespace email_testing {
void SetTimeouts(int64_t connect_ms, int64_t total_ms) {
  CurrentTimeouts() = connect_ms > 0 && total_ms > 0 ? Timeouts{connect_ms, total_ms} : Timeouts{};
}
}  // namespace email_testing

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (i < data.size()) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string encodeEmailHeader(std::string_view value) { return "=?UTF-8?B?" + Base64Encode(value) + "?="; }

std::string buildEmailMessage(std::string_view fromName, std::string_view fromEmail, std::string_view to,
                              std::string_view replyTo, std::string_view subject,
                              std::string_view contentType, std::string_view body) {
  std::string m;
  m.reserve(body.size() + 256);
  m += "From: " + encodeEmailHeader(fromName) + " <" + std::string(fromEmail) + ">\r\n";
  m += "To: <" + std::string(to) + ">\r\n";
  m += "Subject: " + encodeEmailHeader(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: " + std::string(contentType) + "; charset=UTF-8\r\n";
  if (!replyTo.empty()) m += "Reply-To: <" + std::string(replyTo) + ">\r\n";
  m += "\r\n";
  m += body;
  return m;
}

Status validateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Error("smtp: A line must not contain CR or LF");
  }
  if (line.find('\0') != std::string_view::npos) return Error("smtp: A line must not contain NUL");
  return Status::Ok();
}

// ---- SmtpClient ----

Result<std::unique_ptr<SmtpClient>> SmtpClient::Open(std::unique_ptr<NetConn> conn, std::string server_name) {
  std::unique_ptr<SmtpClient> c(new SmtpClient(std::move(conn), std::move(server_name)));
  Result<Reply> greeting = c->ReadReply(220);
  if (!greeting.ok()) {
    c->Close();
    return greeting.error();
  }
  return c;
}

Result<std::string> SmtpClient::ReadLine() {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() > kMaxLineBytes) return Error("smtp: reply line too long");
    Result<std::string> more = conn_->Read(4096);
    if (!more.ok()) return more.error();
    if (more->empty()) return Error("smtp: connection closed by the server");
    buffer_ += *more;
  }
}

// One reply, single or multi-line. The code is checked against expect: a
// one-digit expect checks the first digit, two digits the first two, three
// the whole code; 0 accepts any code.
Result<SmtpClient::Reply> SmtpClient::ReadReply(int expect) {
  struct Parsed {
    int code = 0;
    bool continued = false;
    std::string text;
    std::optional<std::string> bad;  // a line that is no reply line
  };
  auto parse = [](const std::string& line) {
    Parsed p;
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
      p.bad = "short response: " + line;
      return p;
    }
    std::optional<int64_t> code = ParseInt(line.substr(0, 3));
    if (!code || *code < 100) {
      p.bad = "invalid response code: " + line;
      return p;
    }
    p.code = static_cast<int>(*code);
    p.continued = line[3] == '-';
    p.text = line.substr(4);
    return p;
  };
  auto mismatch = [expect](int code) {
    return (expect >= 1 && expect < 10 && code / 100 != expect) ||
           (expect >= 10 && expect < 100 && code / 10 != expect) ||
           (expect >= 100 && expect < 1000 && code != expect);
  };

  Result<std::string> first = ReadLine();
  if (!first.ok()) return first.error();
  Parsed p = parse(*first);
  if (p.bad) return Error("smtp: " + *p.bad);
  Reply reply{p.code, p.text};
  bool continued = p.continued;
  while (continued) {
    if (reply.text.size() > kMaxReplyBytes) return Error("smtp: reply too long");
    Result<std::string> line = ReadLine();
    if (!line.ok()) return line.error();
    Parsed next = parse(*line);
    if (next.bad || next.code != reply.code) {
      // Lines that do not continue the reply properly are kept as text.
      reply.text += "\n" + *line;
      continued = true;
      continue;
    }
    reply.text += "\n" + next.text;
    continued = next.continued;
  }
  if (mismatch(reply.code)) return Error(std::to_string(reply.code) + " " + reply.text);
  return reply;
}

Result<SmtpClient::Reply> SmtpClient::Cmd(int expect, std::string_view line) {
  Status w = conn_->Write(std::string(line) + "\r\n");
  if (!w.ok()) return w.error();
  return ReadReply(expect);
}

Status SmtpClient::Ehlo() {
  Result<Reply> r = Cmd(250, std::string("EHLO ") + kLocalName);
  if (!r.ok()) return r.error();
  std::map<std::string, std::string> ext;
  // The first line greets; each further line names an extension and its
  // parameters.
  std::string_view text = r->text;
  size_t nl = text.find('\n');
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      ext[std::string(line)] = "";
    } else {
      ext[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
    }
  }
  ext_ = std::move(ext);
  return Status::Ok();
}

Status SmtpClient::Hello() {
  if (!did_hello_) {
    did_hello_ = true;
    Status s = Ehlo();
    if (!s.ok()) {
      ext_.reset();
      Result<Reply> helo = Cmd(250, std::string("HELO ") + kLocalName);
      if (!helo.ok()) hello_error_ = helo.error();
    }
  }
  if (hello_error_) return *hello_error_;
  return Status::Ok();
}

Result<bool> SmtpClient::Extension(std::string_view name) {
  Status s = Hello();
  if (!s.ok()) return s.error();
  if (!ext_) return false;
  return ext_->count(UpperForMatch(name)) > 0;
}

Status SmtpClient::StartTls(bool verify) {
  Status s = Hello();
  if (!s.ok()) return s;
  Result<Reply> r = Cmd(220, "STARTTLS");
  if (!r.ok()) return r.error();
  // Whatever the server sent after its reply predates the TLS layer and
  // must not be read as if it came through it.
  buffer_.clear();
  Status t = conn_->StartTls(server_name_, verify);
  if (!t.ok()) return t;
  return Ehlo();
}

Status SmtpClient::Auth(const PlainAuth& auth) {
  Status s = Hello();
  if (!s.ok()) return s;
  // PLAIN hands over the password as it stands: only through TLS, or to a
  // server on this machine.
  std::optional<Error> refused;
  if (!conn_->tls() && !IsLocalhost(server_name_)) {
    refused = Error("unencrypted connection");
  } else if (server_name_ != auth.host) {
    refused = Error("wrong host name");
  }
  if (refused) {
    (void)Quit();
    return *refused;
  }
  std::string response = auth.identity;
  response.push_back('\0');
  response += auth.username;
  response.push_back('\0');
  response += auth.password;
  Result<Reply> r = Cmd(0, "AUTH PLAIN " + Base64Encode(response));
  std::optional<Error> err;
  if (!r.ok()) {
    err = r.error();
  } else if (r->code == 235) {
    return Status::Ok();
  } else if (r->code == 334) {
    // PLAIN says everything at once; a challenge has no answer.
    err = Error("unexpected server challenge");
  } else {
    err = Error(std::to_string(r->code) + " " + r->text);
  }
  // Cancel the exchange and leave.
  (void)Cmd(501, "*");
  (void)Quit();
  return *err;
}

Status SmtpClient::Mail(std::string_view from) {
  Status v = validateLine(from);
  if (!v.ok()) return v;
  Status s = Hello();
  if (!s.ok()) return s;
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (ext_) {
    if (ext_->count("8BITMIME")) line += " BODY=8BITMIME";
    if (ext_->count("SMTPUTF8")) line += " SMTPUTF8";
  }
  Result<Reply> r = Cmd(250, line);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

Status SmtpClient::Rcpt(std::string_view to) {
  Status v = validateLine(to);
  if (!v.ok()) return v;
  Result<Reply> r = Cmd(25, "RCPT TO:<" + std::string(to) + ">");
  if (!r.ok()) return r.error();
  return Status::Ok();
}

Status SmtpClient::Data(std::string_view message) {
  Result<Reply> r = Cmd(354, "DATA");
  if (!r.ok()) return r.error();
  Status w = conn_->Write(DotStuff(message));
  if (!w.ok()) return w;
  Result<Reply> accepted = ReadReply(250);
  if (!accepted.ok()) return accepted.error();
  return Status::Ok();
}

Status SmtpClient::Quit() {
  Status s = Hello();
  if (!s.ok()) return s;
  Result<Reply> r = Cmd(221, "QUIT");
  Close();
  if (!r.ok()) return r.error();
  return Status::Ok();
}

void SmtpClient::Close() { conn_->Close(); }

namespace {

// MAIL, RCPT, DATA, QUIT. Once the server has taken the message, nothing
// QUIT brings (a refusal, a dropped connection) undoes the send: reported
// as failed, it would be sent again.
Status Deliver(SmtpClient& client, std::string_view from, std::string_view to, std::string_view message) {
  if (Status s = client.Mail(from); !s.ok()) return s;
  if (Status s = client.Rcpt(to); !s.ok()) return s;
  if (Status s = client.Data(message); !s.ok()) return s;
  (void)client.Quit();
  return Status::Ok();
}

}  // namespace

Status sendEmailWithClient(SmtpClient& client, std::string_view from, std::string_view to, bool authEnabled,
                           const std::optional<PlainAuth>& auth, std::string_view message) {
  if (authEnabled && auth) {
    Status s = client.Auth(*auth);
    if (!s.ok()) return s;
  }
  return Deliver(client, from, to, message);
}

// ---- the send ----

namespace {

struct Settings {
  std::string host;
  int64_t port = 465;
  std::string user;
  std::string password;
  std::string from;
  std::string from_name;
  std::string security;
  bool auth_enabled = true;
  bool validate_certs = true;
  std::string reply_to;
  std::string address;  // host:port, the host in brackets when it holds ":"
};

Settings ReadSettings(const ObjectPtr& config) {
  Settings s;
  s.host = String(config, {"smtp_host", "host", "SMTP_HOST"});
  s.port = Int(config, 465, {"smtp_port", "port", "SMTP_PORT"});
  s.user = String(config, {"smtp_username", "smtp_user", "username", "user", "SMTP_USER"});
  s.password = String(config, {"smtp_password", "password", "SMTP_PASSWORD"});
  AddSecret(s.password);
  s.from = String(config, {"smtp_from", "smtp_from_email", "from_email", "SMTP_FROM_EMAIL"});
  s.from_name = String(config, {"smtp_from_name", "from_name", "SMTP_FROM_NAME"});
  if (s.from_name.empty()) s.from_name = "Brenvik Cloud";
  s.security = LowerForMatch(String(config, {"smtp_security", "security", "SMTP_SECURITY"}));
  if (s.security.empty()) s.security = "ssl";
  s.auth_enabled = Bool(config, true, {"smtp_auth_enabled", "auth_enabled", "SMTP_AUTH_ENABLED"});
  s.validate_certs = Bool(config, true, {"smtp_validate_certs", "validate_certs", "SMTP_VALIDATE_CERTS"});
  s.reply_to = String(config, {"smtp_reply_to", "reply_to", "SMTP_REPLY_TO"});
  s.address = (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
  return s;
}

// How far a send has come; the dial, the TLS handshake of implicit TLS and
// the greeting all count under the connect limit.
enum class Stage { kDial, kTls, kGreeting, kTalk };

struct Deadlines {
  NetClock::time_point connect_by;
  NetClock::time_point done_by;
  Stage stage = Stage::kDial;
};

// A client greeted by the server, under the connect limit; the rest of the
// send runs under the whole send's limit.
Result<std::unique_ptr<SmtpClient>> OpenClient(const Settings& s, Deadlines& d, bool implicit_tls) {
  if (s.port < 0 || s.port > 65535) return Error("dial tcp " + s.address + ": invalid port");
  Result<std::unique_ptr<NetConn>> conn = NetConn::Dial(s.host, static_cast<int>(s.port), d.connect_by);
  if (!conn.ok()) return conn.error();
  (*conn)->SetDeadline(d.connect_by);
  if (implicit_tls) {
    d.stage = Stage::kTls;
    if (Status t = (*conn)->StartTls(s.host, s.validate_certs); !t.ok()) return t.error();
  }
  d.stage = Stage::kGreeting;
  Result<std::unique_ptr<SmtpClient>> client = SmtpClient::Open(std::move(*conn), s.host);
  if (!client.ok()) return client;
  d.stage = Stage::kTalk;
  (*client)->SetDeadline(d.done_by);
  return client;
}

// What a send that ran out of connect time says, by where it stood; none
// when it stood elsewhere.
std::optional<std::string> ConnectTimeText(const Settings& s, const Deadlines& d) {
  const std::string within = " within " + SecondsText(CurrentTimeouts().connect_ms) + " seconds";
  switch (d.stage) {
    case Stage::kDial:
      return "smtp: could not connect to " + s.address + within;
    case Stage::kGreeting:
      // A silent server is most often an implicit-TLS port, waiting for
      // the TLS hello of a client that waits for its greeting.
      if (s.security == "ssl") return "smtp: no greeting from " + s.address + within;
      return "smtp: no greeting from " + s.address + within +
             " (a port with implicit TLS, such as 465, wants smtp_security \"ssl\")";
    default:
      return std::nullopt;
  }
}

// The one-shot send: upgrades whenever the server offers STARTTLS, always
// checking the certificate; with credentials it needs AUTH listed, and
// after HELO it sends no AUTH at all.
Status SendOneShot(const Settings& s, std::string_view to, Deadlines& d,
                   const std::optional<PlainAuth>& auth, std::string_view message) {
  Result<std::unique_ptr<SmtpClient>> opened = OpenClient(s, d, false);
  if (!opened.ok()) return opened.error();
  SmtpClient& c = **opened;  // the connection closes with it
  Result<bool> starttls = c.Extension("STARTTLS");
  if (!starttls.ok()) return starttls.error();
  if (*starttls) {
    if (Status t = c.StartTls(true); !t.ok()) return t;
  }
  if (auth && c.HasExtensions()) {
    Result<bool> listed = c.Extension("AUTH");
    if (!listed.ok()) return listed.error();
    if (!*listed) return Error("smtp: server doesn't support AUTH");
    if (Status a = c.Auth(*auth); !a.ok()) return a;
  }
  return Deliver(c, s.from, to, message);
}

// "ssl" and "starttls": the security layer first, then the conversation.
Status SendSecured(const Settings& s, std::string_view to, Deadlines& d,
                   const std::optional<PlainAuth>& auth, std::string_view message) {
  const bool implicit_tls = s.security == "ssl";
  Result<std::unique_ptr<SmtpClient>> opened = OpenClient(s, d, implicit_tls);
  if (!opened.ok()) return opened.error();
  SmtpClient& c = **opened;  // the connection closes with it
  if (!implicit_tls) {
    // A failed introduction shows again at the next command.
    Result<bool> starttls = c.Extension("STARTTLS");
    if (starttls.ok() && *starttls) {
      if (Status t = c.StartTls(s.validate_certs); !t.ok()) return t;
    }
  }
  return sendEmailWithClient(c, s.from, to, s.auth_enabled, auth, message);
}

// A plain statement when the time ran out. (The password is masked out of
// the line with the call's other secrets.)
Error Shown(const Error& err, const Settings& s, const Deadlines& d) {
  const Timeouts& t = CurrentTimeouts();
  const auto now = NetClock::now();
  std::string text = err.message();
  if (now >= d.done_by) {
    text = "smtp: the send did not finish within " + SecondsText(t.total_ms) + " seconds";
  } else if (std::optional<std::string> late = ConnectTimeText(s, d); late && now >= d.connect_by) {
    text = *late;
  }
  return Error(std::move(text));
}

}  // namespace

Result<Value> SendSMTPEmail(const EmailSendRequest& req, std::string_view provider) {
  const Settings s = ReadSettings(req.config);
  if (s.host.empty() || s.from.empty()) return Error("email provider missing smtp host/from email");
  if (s.auth_enabled && (s.user.empty() || s.password.empty())) {
    return Error("email provider missing smtp user/password");
  }
  // The addresses go into the header and into MAIL and RCPT as they stand:
  // a line break would add header lines or commands of their own, and
  // servers cut a line at a NUL in different places, so that one address
  // could read as two. They are refused before anything is dialled: AUTH
  // comes before MAIL, and no server is to get the password for a send
  // that cannot go out.
  for (const std::string* address : {&s.reply_to, &s.from, &req.to}) {
    if (Status v = validateLine(*address); !v.ok()) return v.error();
  }

  const bool html = !TrimSpace(req.html_body).empty();
  const std::string message =
      buildEmailMessage(s.from_name, s.from, req.to, s.reply_to, req.subject, html ? "text/html" : "text/plain",
                        html ? req.html_body : req.text_body);
  std::optional<PlainAuth> auth;
  if (s.auth_enabled) auth = PlainAuth{"", s.user, s.password, s.host};

  if (s.security != "ssl" && s.security != "starttls" && s.security != "none") {
    return Error("smtp_security must be ssl, starttls, or none");
  }

  const Timeouts& t = CurrentTimeouts();
  const auto start = NetClock::now();
  Deadlines d;
  d.done_by = start + std::chrono::milliseconds(t.total_ms);
  d.connect_by = std::min(d.done_by, start + std::chrono::milliseconds(t.connect_ms));

  Status sent = s.security == "none" ? SendOneShot(s, req.to, d, auth, message)
                                     : SendSecured(s, req.to, d, auth, message);
  if (!sent.ok()) return Shown(sent.error(), s, d);

  ObjectPtr result = NewObject();
  (*result)["ok"] = true;
  (*result)["provider"] = std::string(provider);
  return Value(result);
}

}  // namespace shared
