// Runs a built program the way the host does: the whole request on standard
// input, then end of input; standard output and error read to their end;
// the exit status.
//
// Isolated runs, for end-to-end tests of shipped programs against fake
// HTTPS services under their real-looking names:
//
//   TEST_SUPPORT_ISOLATED_NETWORK();   // once, at namespace scope in the test file
//
//   TEST(Payment, QueriesTheGateway) {
//     TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
//     test_support::TestCa ca;
//     test_support::FakeServer gateway(ca.Issue({"pay.example.test"}));
//     gateway.Handle(test_support::Answer(200, R"({"code":1})", "application/json"));
//     test_support::RunOptions opts;
//     opts.isolated = test_support::Isolation{{"pay.example.test"}, ca.ca_path()};
//     auto run = test_support::RunProgram(test_support::ProgramPath("quorra"),
//                                         request_json, opts);
//     ...
//   }
//
// How it works: TEST_SUPPORT_ISOLATED_NETWORK registers a GoogleTest
// environment that, before the first test, moves the test process into a
// network namespace of its own (unshare(2), needs root) with only the
// loopback interface, brought up. Every fake server the tests start then
// lives there, and so does every program they run: nothing can reach any
// other network. An isolated RunProgram also gives the program a private
// mount namespace in which /etc/hosts maps the given names to 127.0.0.1 and
// /etc/ssl/certs is a copy of the system's folder that also trusts the test
// CA (appended to the bundle file ca-certificates.crt and linked under its
// subject hash), so the program's ordinary name lookup and certificate
// checks, by bundle or by folder, lead to the fake servers.
//
// Isolation::trust lays out the trust store of another distribution
// instead: the program's whole /etc is then a folder holding the hosts
// file, an nsswitch.conf ("hosts: files dns") and that distribution's store
// (the system's roots, and the test CA added as its own tools add one).
#ifndef TESTS_SUPPORT_RUN_PROGRAM_H_
#define TESTS_SUPPORT_RUN_PROGRAM_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Where an isolated program finds its trust store. Every layout but the
// first replaces the whole of /etc.
enum class TrustLayout {
  // The system's own /etc; /etc/ssl/certs is a copy of its folder that
  // also trusts ca_pem.
  kSystemCerts,
  // Debian and Ubuntu (update-ca-certificates): the hashed folder
  // /etc/ssl/certs with the bundle ca-certificates.crt in it.
  kDebian,
  // /etc/ssl/certs/ca-certificates.crt alone, no hashed names: the usual
  // slim container image.
  kBundleOnly,
  // The RHEL family (update-ca-trust): /etc/pki/tls/certs/ca-bundle.crt a
  // link to /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem,
  // /etc/ssl/certs a link to /etc/pki/tls/certs; no hashed folder (RHEL 8).
  kFedora,
  // kFedora with the hashed folder extracted/pem/directory-hash (Fedora,
  // RHEL 9).
  kFedoraHashed,
  // openSUSE and SLES: /etc/ssl/ca-bundle.pem.
  kOpenSuse,
  // Alpine and the BSDs: /etc/ssl/cert.pem.
  kCertPem,
  // No store in /etc; SSL_CERT_FILE names a bundle outside it.
  kCertFileVariable,
  // No store in /etc; SSL_CERT_DIR names a hashed folder outside it.
  kCertDirVariable,
  // No trust store anywhere.
  kNoStore,
};

struct Isolation {
  // Host names that resolve to 127.0.0.1 (and "localhost" as usual).
  std::vector<std::string> hosts;
  // A PEM file of a CA trusted besides the system's; "" trusts the system's
  // store alone.
  std::string ca_pem;
  // Whether ca_pem is also appended to the bundle file; it is linked under
  // its subject hash either way (kSystemCerts and kDebian).
  bool ca_in_bundle = true;
  // Isolated runs drop SSL_CERT_FILE and SSL_CERT_DIR from the environment
  // they inherit; the layout (or RunOptions::env) sets them.
  TrustLayout trust = TrustLayout::kSystemCerts;
  // When set, the resolver's configuration (/etc/resolv.conf) the run sees.
  std::string resolv_conf{};
};

struct RunOptions {
  std::vector<std::string> args;
  // Set or override in the program's environment, applied last.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;
  // Start from the test's own environment (else from an empty one).
  bool inherit_env = true;
  // Drop HTTP_PROXY, HTTPS_PROXY, NO_PROXY, ALL_PROXY and their lower-case
  // forms, so that a developer's proxy never changes a test's outcome.
  bool clear_proxy_env = true;
  // Safety net: the program is killed after this long. Not an assertion.
  int guard_seconds = 30;
  std::optional<Isolation> isolated;
};

struct ProgramRun {
  std::string out;
  std::string err;
  // The exit code when exited_normally; else 128 + the signal number.
  int exit_status = -1;
  bool exited_normally = false;
  bool killed_by_guard = false;
};

// A failure is added to the running test when the program cannot be
// started, or when an isolated run is asked for without the isolated
// network in place.
ProgramRun RunProgram(const std::string& path, const std::string& stdin_data,
                      const RunOptions& opts = {});

// Runs bin/<program> as the host does and checks what the host relies on:
// the program ends by itself with exit status 0, writes nothing to standard
// error and exactly one line to standard output. Returns that line with its
// line feed ("" when nothing was written).
std::string CallAsHost(const std::string& program, const std::string& request, const RunOptions& opts = {});

// Options for runs that must make no exchange: should one happen all the
// same, it goes through a proxy at a closed local port instead of reaching
// the real service.
RunOptions NoExchange();

// bin/<name> of the build under test (from MODE_BIN_DIR, which CTest sets),
// or of another build: MODE_PROGRAM_DIR, when set, names the folder instead,
// and MODE_PROGRAM_SUFFIX is appended (".exe" for the Windows build).
std::string ProgramPath(const std::string& name);

// The programs of another build can be run by the same tests: with
// MODE_PROGRAM_LAUNCHER set (scripts/wine-run.sh for the Windows build),
// RunProgram starts every program in that folder through it, as
// "<launcher> <program> <args...>". Under wine (a launcher named wine*), the
// isolated network environment also gives its test binary a wine prefix and
// server of its own, started inside its network namespace, and RunProgram
// drops from standard error the "GnuTLS error:" lines wine writes on a
// failed handshake; nothing else. "" when programs run directly.
std::string ProgramLauncher();
// err without the "GnuTLS error:" lines wine writes on a failed handshake.
std::string WithoutWineTlsLines(const std::string& err);
bool UnderWine();

// Sets or unsets variables of the test process itself, restoring them when
// it goes out of scope. For in-process code that reads the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& Set(const std::string& name, const std::string& value);
  ScopedEnv& Unset(const std::string& name);
  // Unsets every proxy variable (both cases), and REQUEST_METHOD, which
  // changes how HTTP_PROXY is read.
  ScopedEnv& ClearProxies();

 private:
  void Save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Removes the proxy variables from the test process itself, so that a
// developer's proxy never carries an in-process loopback exchange. Returns
// true, for use in a namespace-scope initialiser.
bool ClearProxyEnvironment();

// Registers the environment that enters the isolated network. Use the macro.
bool RegisterIsolatedNetwork();
// Why the isolated network is not in place; "" when it is.
std::string IsolationUnavailableReason();

}  // namespace test_support

#define TEST_SUPPORT_ISOLATED_NETWORK() \
  [[maybe_unused]] static const bool test_support_isolated_network_registered = \
      ::test_support::RegisterIsolatedNetwork()

// Skips the test, saying why, when the isolated network is not in place
// (not root, or no namespaces here). Under CI=true that case already failed
// the run at start, so isolated tests cannot pass by being skipped there.
#define TEST_SUPPORT_SKIP_UNLESS_ISOLATED()                                       \
  do {                                                                            \
    const std::string test_support_reason = ::test_support::IsolationUnavailableReason(); \
    if (!test_support_reason.empty()) GTEST_SKIP() << test_support_reason;        \
  } while (0)

#endif  // TESTS_SUPPORT_RUN_PROGRAM_H_
