// A scriptable SMTP server on 127.0.0.1 for tests of the e-mail sender:
// implicit TLS or plain, STARTTLS offered or not, AUTH listed or not,
// 8BITMIME and SMTPUTF8, EHLO refused, a chosen reply to any command, a
// hang-up at one, or no word at all. It records every command line (with
// whether it came through TLS), the DATA bytes as they were on the wire
// and whether the client ended its TLS session with a close alert.
//
//   test_support::TestCa ca;
//   test_support::SmtpScript script;
//   script.cert = ca.Issue({"localhost", "127.0.0.1"});
//   script.implicit_tls = true;
//   test_support::FakeSmtp server(script);
//   ... send to 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.Sessions()[0].commands[0].line, "EHLO localhost");
#ifndef TESTS_SUPPORT_FAKE_SMTP_H_
#define TESTS_SUPPORT_FAKE_SMTP_H_

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http.h"

namespace test_support {

struct SmtpScript {
  std::optional<ServerCert> cert;  // needed for implicit TLS and STARTTLS
  bool implicit_tls = false;
  bool offer_starttls = false;
  bool list_auth = true;
  bool eightbitmime = false;
  bool smtputf8 = false;
  bool refuse_ehlo = false;
  // Accepts connections and never says a word (after the handshake, with
  // implicit TLS).
  bool silent = false;
  // Replies (one or more lines, each without CR LF, joined by "\n") in
  // place of the usual ones, by command verb: "GREETING", "EHLO", "HELO",
  // "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "DOT" (after the data),
  // "QUIT".
  std::map<std::string, std::string> replies;
  // A verb (as in replies) at which the server closes the connection
  // without a reply and without a TLS close alert.
  std::string hang_up_at;
  // The port to listen on; 0: an ephemeral one.
  int port = 0;
};

struct SmtpCommand {
  std::string line;  // without CR LF
  bool tls = false;
};

struct SmtpSession {
  std::vector<SmtpCommand> commands;
  std::string data;  // DATA bytes as sent, the closing ".\r\n" included
  bool tls_failed = false;
  std::string sni;  // the server name the client sent in its TLS hello
  // The TLS session ended with the client's close alert (close_notify).
  bool close_notify = false;
  bool ended = false;  // the connection is closed
  // The command lines alone.
  std::vector<std::string> Lines() const;
};

// The message that the dot-stuffed DATA bytes carry (dots undone, the
// closing line removed).
std::string Undot(const std::string& data);

class FakeSmtp {
 public:
  explicit FakeSmtp(SmtpScript script);
  ~FakeSmtp();
  FakeSmtp(const FakeSmtp&) = delete;
  FakeSmtp& operator=(const FakeSmtp&) = delete;

  int port() const { return port_; }
  // Sessions so far. A client has gone when a test looks, so this waits
  // for the last session to end (adding a failure after 10 seconds).
  std::vector<SmtpSession> Sessions() const;
  // The only session; a failure is added when there is not exactly one.
  SmtpSession Only() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  SmtpScript script_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::vector<SmtpSession> sessions_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FAKE_SMTP_H_
