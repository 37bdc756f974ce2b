// The test support itself: how programs are run, and the isolated network
// that end-to-end tests rely on.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace test_support {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ProgramRun Shell(const std::string& script, const std::string& input = "", RunOptions opts = {}) {
  opts.args = {"-c", script};
  return RunProgram("/bin/sh", input, opts);
}

TEST(RunProgram, PassesStdinAndKeepsTheStreamsApart) {
  // Larger than any pipe buffer, so writing and reading must interleave.
  std::string input(3 << 20, 'x');
  input += "end";
  ProgramRun run = Shell("cat; echo oops >&2; exit 3", input);
  EXPECT_EQ(run.out, input);
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_TRUE(run.exited_normally);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_FALSE(run.killed_by_guard);
}

TEST(RunProgram, ClosesStdinWhenTheInputIsOver) {
  EXPECT_EQ(Shell("wc -c", "12345").out, "5\n");
  EXPECT_EQ(Shell("wc -c").out, "0\n");
}

TEST(RunProgram, ReportsDeathBySignal) {
  ProgramRun run = Shell("kill -TERM $$");
  EXPECT_FALSE(run.exited_normally);
  EXPECT_EQ(run.exit_status, 128 + 15);
}

TEST(RunProgram, ShapesTheEnvironment) {
  ScopedEnv env;
  env.Set("HTTP_PROXY", "http://127.0.0.1:9").Set("https_proxy", "http://127.0.0.1:9")
      .Set("MODE_TEST_DROP", "1");
  const std::string script = "echo \"${HTTP_PROXY-none} ${https_proxy-none} "
                             "${MODE_TEST_DROP-none} ${MODE_TEST_NEW-none}\"";
  struct Case {
    const char* name;
    bool clear_proxy;
    bool inherit;
    std::vector<std::string> unset;
    const char* want;
  } cases[] = {
      {"proxies cleared by default", true, true, {}, "none none 1 new\n"},
      {"proxies kept on request", false, true, {}, "http://127.0.0.1:9 http://127.0.0.1:9 1 new\n"},
      {"variable unset", true, true, {"MODE_TEST_DROP"}, "none none none new\n"},
      {"empty environment", false, false, {}, "none none none new\n"},
  };
  for (const Case& c : cases) {
    RunOptions opts;
    opts.clear_proxy_env = c.clear_proxy;
    opts.inherit_env = c.inherit;
    opts.unset_env = c.unset;
    opts.env = {{"MODE_TEST_NEW", "new"}};
    EXPECT_EQ(Shell(script, "", opts).out, c.want) << c.name;
  }
}

TEST(RunProgram, GuardKillsAHungProgram) {
  RunOptions opts;
  opts.guard_seconds = 1;
  ProgramRun run = Shell("sleep 60", "", opts);
  EXPECT_TRUE(run.killed_by_guard);
  EXPECT_FALSE(run.exited_normally);
}

TEST(RunProgram, MissingProgramExits127) {
  ProgramRun run = RunProgram("/nonexistent/program", "");
  EXPECT_EQ(run.exit_status, 127);
  EXPECT_NE(run.err.find("exec failed"), std::string::npos);
}

TEST(RunProgram, RunsAnotherBuildsProgramsThroughTheLauncher) {
  ScopedEnv env;
  env.Set("MODE_PROGRAM_DIR", "/other/bin").Set("MODE_PROGRAM_SUFFIX", ".exe").Set("MODE_PROGRAM_LAUNCHER", "/bin/echo");
  EXPECT_EQ(ProgramPath("quorra"), "/other/bin/quorra.exe");
  RunOptions opts;
  opts.args = {"a b"};
  EXPECT_EQ(RunProgram(ProgramPath("quorra"), "", opts).out, "/other/bin/quorra.exe a b\n");
  // Anything outside that folder runs as given.
  EXPECT_EQ(Shell("echo direct").out, "direct\n");
}

// A wine start that failed (exit 1, nothing written) gets exactly one more
// run; any other outcome, or a second such failure, stands.
TEST(RunProgram, GivesAFailedWineStartOneMoreRun) {
  TempDir dir;
  // A stand-in for wine: fails silently as often as the count file says,
  // then runs the program (a shell script here) on its input.
  const std::string launcher = dir.Write("wine-stand-in",
                                         "#!/bin/sh\n"
                                         "n=$(cat \"$COUNT\"); echo $((n + 1)) > \"$COUNT\"\n"
                                         "[ \"$n\" -lt \"$FAILS\" ] && exit 1\n"
                                         "exec /bin/sh \"$@\"\n");
  const std::string program = dir.Write("program", "cat; exit 0\n");
  chmod(launcher.c_str(), 0755);
  ScopedEnv env;
  env.Set("MODE_PROGRAM_DIR", dir.path()).Set("MODE_PROGRAM_SUFFIX", "").Set("MODE_PROGRAM_LAUNCHER", launcher);
  const std::string count = dir.path() + "/count";
  const struct {
    int fails, runs, status;
    std::string out;
  } cases[] = {{0, 1, 0, "in"}, {1, 2, 0, "in"}, {2, 2, 1, ""}};
  for (const auto& c : cases) {
    std::ofstream(count) << 0;
    RunOptions opts;
    opts.env = {{"COUNT", count}, {"FAILS", std::to_string(c.fails)}};
    const ProgramRun run = RunProgram(program, "in", opts);
    EXPECT_EQ(run.exit_status, c.status) << c.fails;
    EXPECT_EQ(run.out, c.out) << c.fails;
    EXPECT_EQ(std::stoi(ReadFile(count)), c.runs) << c.fails;
  }
}

TEST(ScopedEnv, RestoresWhatItChanged) {
  setenv("MODE_TEST_KEEP", "before", 1);
  unsetenv("MODE_TEST_ABSENT");
  {
    ScopedEnv env;
    env.Set("MODE_TEST_KEEP", "during").Set("MODE_TEST_ABSENT", "x").Set("MODE_TEST_KEEP", "again");
    EXPECT_STREQ(getenv("MODE_TEST_KEEP"), "again");
  }
  EXPECT_STREQ(getenv("MODE_TEST_KEEP"), "before");
  EXPECT_EQ(getenv("MODE_TEST_ABSENT"), nullptr);
  unsetenv("MODE_TEST_KEEP");
}

// Both halves of every signature a test CA makes are 32 bytes long: wine's
// certificate engine refuses a signature with a shorter half, and a test CA
// would then be untrusted there by chance.
TEST(TestCa, SignaturesHaveFullLengthHalves) {
  auto halves = [](const std::string& pem_path) {
    FILE* f = std::fopen(pem_path.c_str(), "rb");
    X509* cert = f == nullptr ? nullptr : PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (f != nullptr) std::fclose(f);
    if (cert == nullptr) return std::string("unreadable");
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig));
    std::string out = "undecodable";
    if (parsed != nullptr) {
      out = std::to_string(BN_num_bytes(ECDSA_SIG_get0_r(parsed))) + "+" +
            std::to_string(BN_num_bytes(ECDSA_SIG_get0_s(parsed)));
    }
    ECDSA_SIG_free(parsed);
    X509_free(cert);
    return out;
  };
  // About one signature in 128 would have a short half without the care.
  for (int i = 0; i < 200; ++i) {
    TestCa ca;
    ASSERT_EQ(halves(ca.ca_path()), "32+32");
    ASSERT_EQ(halves(ca.Issue({"a.test"}).cert_path), "32+32");
  }
}

TEST(ParseForm, DecodesFieldsInOrder) {
  HeaderList want = {{"a", "1 2"}, {"b", "x&y"}, {"empty", ""}, {"bare", ""}, {"a", "3"}};
  EXPECT_EQ(ParseForm("a=1+2&b=x%26y&empty=&&bare&a=3"), want);
}

// The probe's output before its last line, which names the shared libraries
// it has mapped: none for a program built like the shipped ones (fully
// static), whether it made an exchange or not. Sanitizer builds link
// dynamically, so only the rest is checked there.
void ExpectProbeOutput(const ProgramRun& run, const std::string& want) {
#if HTTP_PROBE_STATIC
  EXPECT_EQ(run.out, want + "shared libraries: none\n");
#else
  EXPECT_EQ(run.out.substr(0, run.out.rfind("shared libraries: ")), want);
#endif
}

TEST(HttpProbe, LoadsNoSharedLibraryWithOrWithoutAnExchange) {
  ExpectProbeOutput(RunProgram(HTTP_PROBE_PATH, ""), "");

  FakeServer server;
  server.Handle(Answer(200, "pong"));
  ExpectProbeOutput(RunProgram(HTTP_PROBE_PATH, "GET " + server.Url("/ping")),
                    "status 200\npong\n");
}

TEST(IsolatedNetwork, HasOnlyLoopback) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  // /proc/self/net follows this thread's namespace (unlike /sys/class/net).
  std::istringstream dev(ReadFile("/proc/self/net/dev"));
  std::vector<std::string> names;
  std::string line;
  while (std::getline(dev, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"lo"});
}

TEST(IsolatedNetwork, ProgramSeesTheTestHostsAndCa) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  TestCa ca;
  TempDir dir;
  RunOptions opts;
  opts.isolated = Isolation{{"gateway.test", "second.test"}, ca.ca_path()};
  ProgramRun hosts = RunProgram("/bin/cat", "", [&] {
    RunOptions o = opts;
    o.args = {"/etc/hosts", "/etc/ssl/certs/ca-certificates.crt"};
    return o;
  }());
  EXPECT_NE(hosts.out.find("127.0.0.1\tlocalhost gateway.test second.test\n"), std::string::npos);
  EXPECT_NE(hosts.out.find(ReadFile(ca.ca_path())), std::string::npos);
  // The system's own roots stay trusted beside the test CA.
  EXPECT_GT(hosts.out.size(), ReadFile(ca.ca_path()).size() + 10000);
  // The hashed folder lookup finds the test CA too.
  ProgramRun verify = RunProgram("/usr/bin/openssl", "", [&] {
    RunOptions o = opts;
    o.args = {"verify", "-no-CAfile", "-CApath", "/etc/ssl/certs", ca.ca_path()};
    return o;
  }());
  EXPECT_EQ(verify.out, ca.ca_path() + ": OK\n") << verify.err;
  // The bind mounts stay inside the program's mount namespace.
  EXPECT_EQ(ReadFile("/etc/hosts").find("gateway.test"), std::string::npos);
}

TEST(IsolatedNetwork, TrustLayoutReplacesTheWholeEtc) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  TestCa ca;
  ScopedEnv developer;
  developer.Set("SSL_CERT_DIR", "/nowhere").Set("SSL_CERT_FILE", "/nowhere.pem");
  RunOptions opts;
  opts.isolated = Isolation{{"gateway.test"}, ca.ca_path()};
  opts.isolated->trust = TrustLayout::kFedora;
  opts.args = {"-c", "ls /etc; cat /etc/hosts /etc/ssl/certs/ca-bundle.crt; env"};
  ProgramRun run = RunProgram("/bin/sh", "", opts);
  EXPECT_EQ(run.err, "");
  // Only what the layout put there, the system's roots beside the test CA.
  EXPECT_EQ(run.out.substr(0, run.out.find("127.0.0.1")), "hosts\nnsswitch.conf\npki\nssl\n");
  EXPECT_NE(run.out.find("127.0.0.1\tlocalhost gateway.test\n"), std::string::npos);
  EXPECT_NE(run.out.find(ReadFile("/etc/ssl/certs/ca-certificates.crt") + ReadFile(ca.ca_path())),
            std::string::npos);
  // The developer's trust-store variables stay out of isolated runs.
  EXPECT_EQ(run.out.find("\nSSL_CERT_"), std::string::npos) << run.out;

  opts.isolated->trust = TrustLayout::kCertFileVariable;
  opts.args = {"-c", "ls /etc; cat \"$SSL_CERT_FILE\""};
  run = RunProgram("/bin/sh", "", opts);
  EXPECT_EQ(run.out.substr(0, run.out.find("-----")), "hosts\nnsswitch.conf\nssl\n");
  EXPECT_NE(run.out.find(ReadFile(ca.ca_path())), std::string::npos);
}

TEST(IsolatedNetwork, ShippedClientReachesAFakeHttpsServiceByName) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  TestCa ca;
  FakeServer gateway(ca.Issue({"gateway.test"}));
  gateway.Handle(Answer(200, "hello"));
  const std::string input = "GET " + gateway.Url("/x", "gateway.test");

  RunOptions trusted;
  trusted.isolated = Isolation{{"gateway.test"}, ca.ca_path()};
  ExpectProbeOutput(RunProgram(HTTP_PROBE_PATH, input, trusted), "status 200\nhello\n");
  EXPECT_EQ(gateway.Last().Header("Host"), "gateway.test:" + std::to_string(gateway.port()));

  // Certificates are looked up by hashed name in the folder; the bundle file
  // is never what trusts the CA.
  RunOptions by_folder = trusted;
  by_folder.isolated->ca_in_bundle = false;
  ExpectProbeOutput(RunProgram(HTTP_PROBE_PATH, input, by_folder), "status 200\nhello\n");

  // Without the test CA in the bundle, the system's trust store refuses it.
  RunOptions untrusted;
  untrusted.isolated = Isolation{{"gateway.test"}, ""};
  ProgramRun run = RunProgram(HTTP_PROBE_PATH, input, untrusted);
  EXPECT_EQ(run.out.rfind("error Get \"" + gateway.Url("/x", "gateway.test") + "\": ", 0), 0u)
      << run.out;
  EXPECT_EQ(gateway.RequestCount(), 2u);
}

TEST(IsolatedNetwork, FakeServiceOnItsFixedPort) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  TestCa ca;
  FakeServer service(ca.Issue({"api.service.test"}), 443);
  service.Handle(Answer(200, "fixed"));
  RunOptions opts;
  opts.isolated = Isolation{{"api.service.test"}, ca.ca_path()};
  ProgramRun run = RunProgram(HTTP_PROBE_PATH, "GET https://api.service.test/x", opts);
  EXPECT_EQ(run.out.substr(0, run.out.find("\n", 12) + 1), "status 200\nfixed\n") << run.out;
  EXPECT_EQ(service.Last().Header("Host"), "api.service.test");
}

}  // namespace
}  // namespace test_support
