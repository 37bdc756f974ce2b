// The e-mail plug-ins' sender: the parameters of "email.send", the mail
// server settings, the message layout and the SMTP conversation that sends
// one message to one recipient over implicit TLS ("ssl"), STARTTLS
// ("starttls") or a one-shot send that upgrades when it can ("none").
//
// Every send is greeted by the server within 30 seconds (connection, the
// TLS handshake of implicit TLS and the greeting) and ends within 120
// seconds, else it fails with a text that says so; once the server has
// taken the message the send has succeeded. The password goes only into AUTH
// PLAIN, only over TLS or to a loopback host name, and never into an error
// text. Single-threaded use.
#ifndef MODE_SHARED_EMAIL_H_
#define MODE_SHARED_EMAIL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/platform/net.h"
#include "mode/shared/result.h"

namespace shared {

struct EmailSendRequest {
  static constexpr const char* kName = "EmailSendRequest";
  std::string to;
  std::string subject;
  std::string text_body;
  std::string html_body;
  ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("to", to);
    v("subject", subject);
    v("text_body", text_body);
    v("html_body", html_body);
    v("config", config);
  }
};

// Sends the message; {"ok": true, "provider": provider} or the error. A
// sender, recipient or reply-to address holding CR, LF or NUL is refused
// before anything is dialled, whatever the security mode.
Result<Value> SendSMTPEmail(const EmailSendRequest& req, std::string_view provider);

// The header lines and the body, joined by CR LF, no CR LF after the body.
std::string buildEmailMessage(std::string_view fromName, std::string_view fromEmail, std::string_view to,
                              std::string_view replyTo, std::string_view subject,
                              std::string_view contentType, std::string_view body);

// "=?UTF-8?B?" + standard Base64 of the bytes + "?=", for every value.
std::string encodeEmailHeader(std::string_view value);

// Standard Base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view data);

// ---- the SMTP client ----

// PLAIN credentials, usable only against the server of this host name.
struct PlainAuth {
  std::string identity;  // always empty here
  std::string username;
  std::string password;
  std::string host;
};

// One SMTP client connection. It introduces itself with EHLO "localhost"
// (HELO when EHLO is refused) once, before the first command that needs
// it; a reply with another code than expected fails the command with
// "<code> <text>".
class SmtpClient {
 public:
  // Takes over an open connection and reads the server's greeting.
  static Result<std::unique_ptr<SmtpClient>> Open(std::unique_ptr<platform::NetConn> conn,
                                                  std::string server_name);

  // Whether the EHLO reply listed the extension (false after HELO).
  Result<bool> Extension(std::string_view name);
  // Whether the server answered EHLO (after Extension or any command).
  bool HasExtensions() const { return ext_.has_value(); }
  Status StartTls(bool verify);
  Status Auth(const PlainAuth& auth);
  Status Mail(std::string_view from);
  Status Rcpt(std::string_view to);
  // DATA, the dot-stuffed message and its end, and the server's acceptance.
  Status Data(std::string_view message);
  Status Quit();
  // The deadline of every later read and write.
  void SetDeadline(platform::NetClock::time_point deadline) { conn_->SetDeadline(deadline); }
  void Close();

 private:
  struct Reply {
    int code = 0;
    std::string text;
  };
  SmtpClient(std::unique_ptr<platform::NetConn> conn, std::string server_name)
      : conn_(std::move(conn)), server_name_(std::move(server_name)) {}
  Status Hello();
  Status Ehlo();
  Result<Reply> Cmd(int expect, std::string_view line);
  Result<Reply> ReadReply(int expect);
  Result<std::string> ReadLine();

  std::unique_ptr<platform::NetConn> conn_;
  std::string server_name_;
  std::string buffer_;
  bool did_hello_ = false;
  std::optional<Error> hello_error_;
  std::optional<std::map<std::string, std::string>> ext_;  // none after HELO
};

// AUTH (when authEnabled and auth is given), MAIL, RCPT, DATA, QUIT.
Status sendEmailWithClient(SmtpClient& client, std::string_view from, std::string_view to, bool authEnabled,
                           const std::optional<PlainAuth>& auth, std::string_view message);

// CR and LF end a command line early, and a NUL cuts it at a place that
// differs from server to server, so no text sent in one may hold them. A
// line with both is refused for the line break.
Status validateLine(std::string_view line);

namespace email_testing {
// Shorter limits for in-process tests (milliseconds); 0 restores 30 s and
// 120 s. Nothing in a shipped program calls this.
void SetTimeouts(int64_t connect_ms, int64_t total_ms);
}  // namespace email_testing

}  // namespace shared

#endif  // MODE_SHARED_EMAIL_H_
