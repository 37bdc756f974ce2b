// tavisk runs as the host runs it: one request on standard input, input
// closed, one line read back; against a fake LeafSM service that checks
// every signature from the bytes it receives. Plain HTTP where the settings
// give the fake's address, HTTPS at the default address in the isolated
// network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "mode/shared/json.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_leafsm.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

using test_support::FakeLeafSM;

constexpr char kAppID[] = "app-1001";
constexpr char kSecret[] = "s3cr3t-app-key";

std::string Call(const std::string& request, const test_support::RunOptions& opts = {}) {
  return test_support::CallAsHost("tavisk", request, opts);
}

// A request line whose params hold the members (JSON, each followed by a
// comma) and settings with the given extra members.
std::string Request(const std::string& id, const std::string& method, const std::string& members,
                    const std::string& settings) {
  std::string r = R"({"jsonrpc":"2.0","id":")";
  r.append(id).append(R"(","method":")").append(method).append(R"(","params":{)").append(members);
  r.append(R"("config":{"app_id":"app-1001","app_secret":"s3cr3t-app-key")").append(settings).append("}}}");
  return r;
}

std::string BaseURL(const FakeLeafSM& leaf) { return R"(,"base_url":")" + leaf.BaseURL() + "\""; }

std::string ErrorLine(const std::string& id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","error":{"code":-32000,"message":")" + message + "\"}}\n";
}

TEST(Tavisk, StartsASessionAndReadsItsOutcome) {
  FakeLeafSM leaf(kAppID, kSecret);
  leaf.Answer(200, R"({"task":{"task_no":"LT-1","id":"81"},"verify_url":"/face/LT-1?t=a&b","expires_in":"900"})");
  EXPECT_EQ(Call(Request("s1", "verification.start_session",
                         R"("real_name":"张三","id_card_no":"110101199001011234","return_url":"https://host.test/back",)"
                         R"("notify_url":"https://host.test/notify","user_id":12,"record_id":null,)",
                         BaseURL(leaf) + R"(,"h5_base_url":"https://h5.example.test/")")),
            R"({"jsonrpc":"2.0","id":"s1","result":{"expires_in":900,"external_id":"81","mode":"face_redirect",)"
            R"("passed":false,"provider":"tavisk","raw":{"expires_in":"900","task":{"id":"81","task_no":"LT-1"},)"
            R"("verify_url":"/face/LT-1?t=a\u0026b"},"status":"pending",)"
            R"("url":"https://h5.example.test/face/LT-1?t=a\u0026b"}})"
            "\n");
  test_support::SignedRequest seen = leaf.Last();
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.request.body, R"({"card_no":"110101199001011234","notify_url":"https://host.test/notify",)"
                               R"("real_name":"张三","return_url":"https://host.test/back","type":"h5_face"})");

  leaf.Answer(200, R"({"task":{"status":"completed","task_no":"LT-1"},"order":{"matched":true,"status":"done"}})");
  EXPECT_EQ(Call(Request("q1", "verification.query_result", R"("external_id":"81",)", BaseURL(leaf))),
            R"({"jsonrpc":"2.0","id":"q1","result":{"external_id":"LT-1","mode":"face_redirect","passed":true,)"
            R"("provider":"tavisk","raw":{"order":{"matched":true,"status":"done"},)"
            R"("task":{"status":"completed","task_no":"LT-1"}},"reason":"","status":"verified"}})"
            "\n");
  seen = leaf.Last();
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.request.method, "GET");
  EXPECT_EQ(seen.request.query, "task_id=81");
  EXPECT_EQ(seen.request.body, "");
}

TEST(Tavisk, NotifyLooksTheTaskUpAfresh) {
  FakeLeafSM leaf(kAppID, kSecret);
  leaf.Answer(200, R"({"task":{"status":"failed","reason":"face mismatch"}})");
  const struct {
    std::string members;
    std::string task_id;  // as looked up
  } cases[] = {
      // The callback's own verdict is never believed.
      {R"("payload":{"task_id":2500000,"status":"completed","passed":true},)", "2.5e+06"},
      {R"("external_id":"","payload":{"external_id":null,"task_no":"LT-9"},)", "LT-9"},
      {R"("external_id":"  ","payload":{"task_id":"ignored"},)", "  "},
      {R"("external_id":"E1","payload":{"task_id":"ignored"},)", "E1"},
  };
  for (const auto& c : cases) {
    const std::string line = Call(Request("n1", "verification.handle_notify", c.members, BaseURL(leaf)));
    EXPECT_NE(line.find(R"("passed":false,)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("reason":"face mismatch","status":"rejected")"), std::string::npos) << line;
    EXPECT_EQ(leaf.Last().problem, "");
    EXPECT_EQ(leaf.Last().request.Query("task_id"), c.task_id) << c.members;
  }
  const size_t lookups = leaf.Requests().size();
  EXPECT_EQ(Call(Request("n2", "verification.handle_notify", R"("payload":{"task_id":"","id":null},)", BaseURL(leaf))),
            ErrorLine("n2", "leafsm notify missing external_id"));
  EXPECT_EQ(leaf.Requests().size(), lookups);
}

TEST(Tavisk, RefusalsAndErrors) {
  FakeLeafSM leaf(kAppID, kSecret);
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {Request("v1", "verification.verify", "", BaseURL(leaf)),
       ErrorLine("v1", "tavisk requires verification.start_session")},
      // Params are decoded before the method is looked at.
      {R"({"id":"v2","method":"verification.verify","params":[]})",
       ErrorLine("v2", "invalid params: json: cannot unmarshal array into value of type VerificationRequest")},
      {R"({"id":"v3","method":"verification.nope","params":{"user_id":12.5}})",
       ErrorLine("v3", "invalid params: json: cannot unmarshal number 12.5 into field VerificationRequest.user_id of type int64")},
      {R"({"id":"v4","method":"verification.Query_Result","params":{}})",
       ErrorLine("v4", "method not found: verification.Query_Result")},
      {R"({"id":"v5","method":"verification.start_session","params":{"config":{"app_id":"a"}}})",
       ErrorLine("v5", "leafsm app_id/app_secret is required")},
      {R"({"id":"v6","method":"verification.query_result"})", ErrorLine("v6", "leafsm app_id/app_secret is required")},
      // A password that ends the host part early is not shown either.
      {Request("v10", "verification.start_session", "", R"(,"base_url":"https://u:pa/ss?Wo#rd9@api.leafsm.com")"),
       ErrorLine("v10", R"(Post \"https://u:***@api.leafsm.com/api/merchant/verify/tasks\": invalid URL)")},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.request), c.want) << c.request;
  EXPECT_TRUE(leaf.Requests().empty());

  leaf.Answer(200, R"({"task_no":"T1"})");
  EXPECT_EQ(Call(Request("v7", "verification.start_session", "", BaseURL(leaf))),
            ErrorLine("v7", "leafsm did not return task_no/verify_url"));
  leaf.Answer(502, "<html>Bad Gateway</html>", "text/html");
  EXPECT_EQ(Call(Request("v8", "verification.query_result", R"("external_id":"T1",)", BaseURL(leaf))),
            ErrorLine("v8", "leafsm returned non-json response"));
  leaf.Answer(404, R"({"message":"task not found"})");
  EXPECT_EQ(Call(Request("v9", "verification.query_result", R"("external_id":"T1",)", BaseURL(leaf))),
            ErrorLine("v9", "leafsm api error: task not found"));
}

TEST(Tavisk, TheSecretOnlySigns) {
  // The fake refuses a request that carries the secret anywhere; and an
  // error text never shows it, not even from an address that holds it.
  FakeLeafSM leaf(kAppID, kSecret);
  leaf.Answer(200, R"({"task_no":"T1","verify_url":"https://h5.test/v"})");
  EXPECT_NE(Call(Request("k1", "verification.start_session", R"("real_name":"x",)", BaseURL(leaf))).find("\"result\""),
            std::string::npos);
  EXPECT_EQ(leaf.Last().problem, "");

  const std::string port = std::to_string(test_support::ClosedPort());
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://user:" + std::string(kSecret) + "@127.0.0.1:" + port}) {
    for (const char* method : {"verification.start_session", "verification.query_result"}) {
      const std::string line = Call(Request("k2", method, "", R"(,"base_url":")" + base + "\""));
      EXPECT_NE(line.find(R"("error":{"code":-32000,"message":")"), std::string::npos) << line;
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
  }
}

TEST(Tavisk, GivesUpAfterTheTimeout) {
  test_support::FakeServer stalled;
  stalled.Handle(stalled.Stall());
  const std::string line = Call(Request("t1", "verification.query_result", R"("external_id":"T1",)",
                                        R"(,"base_url":")" + stalled.Url("") + R"(","timeout":"1")"));
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":"t1","error":{"code":-32000,"message":"Get \")" + stalled.Url("") +
                      "/api/merchant/verify/tasks/lookup?task_id=T1\\\": Timeout was reached\"}}\n");
  EXPECT_EQ(stalled.RequestCount(), 1u);
}

TEST(TaviskIsolated, TalksHttpsToTheDefaultAddresses) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  test_support::TestCa ca;
  FakeLeafSM leaf(ca.Issue({"api.leafsm.com"}), 443, kAppID, kSecret);
  test_support::RunOptions opts;
  opts.isolated = test_support::Isolation{{"api.leafsm.com"}, ca.ca_path()};

  leaf.Answer(200, R"({"task_no":"LT-2","verify_url":"/face/LT-2"})");
  EXPECT_EQ(Call(Request("h1", "verification.start_session", "", ""), opts),
            R"({"jsonrpc":"2.0","id":"h1","result":{"expires_in":7200,"external_id":"LT-2","mode":"face_redirect",)"
            R"("passed":false,"provider":"tavisk","raw":{"task_no":"LT-2","verify_url":"/face/LT-2"},)"
            R"("status":"pending","url":"https://h5.leafsm.com/face/LT-2"}})"
            "\n");
  EXPECT_EQ(leaf.Last().problem, "");
  EXPECT_EQ(leaf.Last().request.Header("Host"), "api.leafsm.com");

  leaf.Answer(200, R"({"task":{"status":"processing"}})");
  EXPECT_EQ(Call(Request("h2", "verification.query_result", R"("external_id":"LT-2",)", ""), opts),
            R"({"jsonrpc":"2.0","id":"h2","result":{"external_id":"LT-2","mode":"face_redirect","passed":false,)"
            R"("provider":"tavisk","raw":{"task":{"status":"processing"}},)"
            R"("reason":"verification is still processing","status":"processing"}})"
            "\n");
  EXPECT_EQ(leaf.Last().problem, "");

  // A certificate the machine does not trust is refused.
  const size_t before = leaf.Requests().size();
  test_support::RunOptions untrusted;
  untrusted.isolated = test_support::Isolation{{"api.leafsm.com"}, ""};
  const std::string line = Call(Request("h3", "verification.start_session", "", ""), untrusted);
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"h3","error":{"code":-32000,"message":)"
                       R"("Post \"https://api.leafsm.com/api/merchant/verify/tasks\": )",
                       0),
            0u)
      << line;
  EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  EXPECT_EQ(leaf.Requests().size(), before);
}

// A name server that takes every query and answers none.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (bound_) {
      reader_ = std::thread([this] {
        char buf[512];
        while (recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
      });
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  int queries() const { return queries_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<int> queries_{0};
  std::thread reader_;
};

// A name lookup that never ends is cut short by the time-out: the program
// answers at its one second, before the resolver would ask again (after 3
// seconds) or give up (after 6).
TEST(TaviskIsolated, ANameLookupThatHangsEndsAtTheTimeout) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  SilentNameServer dns;
  ASSERT_TRUE(dns.bound());
  test_support::RunOptions opts;
  opts.isolated = test_support::Isolation{};
  opts.isolated->resolv_conf = "nameserver 127.0.0.1\noptions timeout:3 attempts:2\n";
  const std::string line = Call(Request("d1", "verification.query_result", R"("external_id":"T1",)",
                                        R"(,"base_url":"https://leafsm.hangs.test","timeout":1)"),
                                opts);
  EXPECT_EQ(line, ErrorLine("d1", R"(Get \"https://leafsm.hangs.test/api/merchant/verify/tasks/lookup?task_id=T1\": )"
                                  "Timeout was reached"));
  // The first round of questions (A and AAAA) and no second.
  EXPECT_GE(dns.queries(), 1);
  EXPECT_LE(dns.queries(), 2);
}

}  // namespace
