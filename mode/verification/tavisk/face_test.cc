/*
 * Tests the face calls against FakeLeafSM, which serves whatever answer was last set with Answer
 * and records each request as a SignedRequest. Req builds params whose config points at the fake,
 * so every call really goes through leafConfig and leafRequest. Most tests are case tables: each
 * answer is replayed, and the resulting session or verdict is compared as JSON text, which lists
 * members in key order.
 */
#include "mode/verification/tavisk/face.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"
#include "tests/support/fake_http.h"
#include "tests/support/fake_leafsm.h"
#include "tests/support/run_program.h"

namespace tavisk {
namespace {

using shared::ObjectPtr;
using shared::VerificationRequest;
using test_support::FakeLeafSM;

// FakeLeafSM is built with these, and the same pair is written into the config that Req builds.
constexpr char kAppID[] = "app-1001";
constexpr char kSecret[] = "s3cr3t-app-key";

// Evaluated at static initialisation, before any test runs; only the call matters, and the value
// is never read.
[[maybe_unused]] const bool kNoProxy = test_support::ClearProxyEnvironment();

// Comparisons rely on this text's fixed key order.
std::string JSON(const ObjectPtr& o) { return *shared::WriteJSON(shared::Value(o)); }

VerificationRequest Req(const std::string& params) {
  shared::Result<VerificationRequest> r = shared::DecodeRecord<VerificationRequest>(params);
  // Params that do not decode fail the test, but an empty request is still returned so a case loop
  // keeps going.
  EXPECT_TRUE(r.ok()) << params;
  return r.ok() ? *r : VerificationRequest{};
}

// Params of the given members (JSON, each followed by a comma) and
// settings that reach the fake.
VerificationRequest Req(const FakeLeafSM& leaf, std::string_view members = "") {
  // Members are pasted in raw, so each must end with a comma. The H5 base ends in "/", so every
  // session test exercises the trimming in leafConfig.
  std::string params = "{";
  params.append(members);
  params.append(R"("config":{"app_id":"app-1001","app_secret":"s3cr3t-app-key","base_url":")");
  params.append(leaf.BaseURL());
  params.append(R"(","h5_base_url":"https://h5.leafsm.test/","timeout":5}})");
  return Req(params);
}

TEST(LeafSMSession, PostsTheTaskAndReturnsTheHostedPage) {
  FakeLeafSM leaf(kAppID, kSecret);
  const std::string answer =
      R"({"task_no":"T1","task_id":"I1","verify_url":"https://h5.leafsm.test/v/1","expires_in":600})";
  leaf.Answer(200, answer);
  shared::Result<ObjectPtr> s = LeafSMSession(
      Req(leaf, R"("real_name":"张三","id_card_no":"110101199001011234","return_url":"https://host.test/r",)"
                R"("notify_url":"https://host.test/n",)"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // A new session is never passed and stays pending; raw keeps the whole creation answer, and
  // expires_in comes from it.
  EXPECT_EQ(JSON(*s), R"({"expires_in":600,"external_id":"I1","mode":"face_redirect","passed":false,)"
                      R"("provider":"tavisk","raw":)"
                      R"({"expires_in":600,"task_id":"I1","task_no":"T1","verify_url":"https://h5.leafsm.test/v/1"},)"
                      R"("status":"pending","url":"https://h5.leafsm.test/v/1"})");
  const test_support::SignedRequest seen = leaf.Last();
  // The fake reports no problem with the request it received.
  EXPECT_EQ(seen.problem, "");
  EXPECT_EQ(seen.request.method, "POST");
  EXPECT_EQ(seen.request.path, "/api/merchant/verify/tasks");
  // The body is compact JSON with keys in order, not in the order they were set.
  EXPECT_EQ(seen.request.body,
            R"({"card_no":"110101199001011234","notify_url":"https://host.test/n","real_name":"张三",)"
            R"("return_url":"https://host.test/r","type":"h5_face"})");

  // Without a notify address the member is left out; the return address stays, empty.
  ASSERT_TRUE(LeafSMSession(Req(leaf)).ok());
  EXPECT_EQ(leaf.Last().request.body, R"({"card_no":"","real_name":"","return_url":"","type":"h5_face"})");
}

TEST(LeafSMSession, ReadsTheCreationAnswerLoosely) {
  struct Case {
    std::string answer;
    std::string url, external_id;  // url "": the creation fails
    int64_t expires_in;
  };
  // Cases cover ids nested under "task", relative and absolute addresses, and refused answers.
  // They also cover expires_in forms: 900.7 is truncated to 900, the text "3600" is read, but the
  // text "900.7", negatives, zero, null and words fall back to 7200.
  const Case cases[] = {
      {R"({"task":{"task_no":"T2","id":"I2"},"verify_url":"/v/2"})", "https://h5.leafsm.test/v/2", "I2", 7200},
      {R"({"task_no":"T3","verify_url":"v/3","expires_in":"3600"})", "v/3", "T3", 3600},
      {R"({"task_no":"T4","verify_url":"https://x.test/4","expires_in":900.7})", "https://x.test/4", "T4", 900},
      {R"({"task_no":"T5","task_id":2500000,"verify_url":"/5","expires_in":"900.7"})", "https://h5.leafsm.test/5",
       "2.5e+06", 7200},
      {R"({"task_no":"T6","task":{"id":"inner"},"task_id":"","verify_url":"/6","expires_in":-5})",
       "https://h5.leafsm.test/6", "inner", 7200},
      {R"({"task_no":"T7","verify_url":"/7","expires_in":0})", "https://h5.leafsm.test/7", "T7", 7200},
      {R"({"task_no":"T8","verify_url":"/8","expires_in":null})", "https://h5.leafsm.test/8", "T8", 7200},
      {R"({"task_no":"T9","verify_url":"/9","expires_in":"soon"})", "https://h5.leafsm.test/9", "T9", 7200},
      // The page address counts only at the top level.
      {R"({"task":{"task_no":"T","id":"I","verify_url":"https://x.test/v"}})", "", "", 0},
      {R"({"verify_url":"/v","task_id":"I"})", "", "", 0},
      {R"({"task_no":"T","verify_url":"  "})", "", "", 0},
      {R"({"task":"T","verify_url":"/v"})", "", "", 0},
      {"null", "", "", 0},
  };
  // One fake serves every case, and each Answer replaces the previous answer.
  FakeLeafSM leaf(kAppID, kSecret);
  for (const Case& c : cases) {
    leaf.Answer(200, c.answer);
    shared::Result<ObjectPtr> s = LeafSMSession(Req(leaf));
    if (c.url.empty()) {
      ASSERT_FALSE(s.ok()) << c.answer;
      EXPECT_EQ(s.error().message(), "leafsm did not return task_no/verify_url") << c.answer;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.answer << " -> " << s.error().message();
    EXPECT_EQ(shared::MemberText(*s, "url"), c.url) << c.answer;
    EXPECT_EQ(shared::MemberText(*s, "external_id"), c.external_id) << c.answer;
    // expires_in is compared as an integer.
    EXPECT_EQ(shared::Member(*s, "expires_in").as_int(), c.expires_in) << c.answer;
    // raw must be the creation answer itself, member for member.
    EXPECT_EQ(JSON(shared::Map(shared::Member(*s, "raw"))), JSON(*shared::ParseJSONObject(c.answer))) << c.answer;
  }
}

TEST(LeafSMSession, RefusedSettingsSendNothing) {
  FakeLeafSM leaf(kAppID, kSecret);
  // The config has no app_id, so leafConfig fails before any header or request is built, and the
  // fake records nothing.
  shared::Result<ObjectPtr> s =
      LeafSMSession(Req(R"({"config":{"app_secret":"s3cr3t-app-key","base_url":")" + leaf.BaseURL() + R"("}})"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "leafsm app_id/app_secret is required");
  EXPECT_TRUE(leaf.Requests().empty());
}

TEST(LeafSMQuery, TurnsTheTaskStateIntoAVerdict) {
  struct Case {
    std::string answer;
    bool passed;
    std::string status, reason, external_id;
  };
  const std::string processing = "verification is still processing";
  // Cases cover a completed task passed by either the match or the order state, status and matched
  // read case-insensitively, the reason chain of task, order, message and msg, and every other
  // state staying processing.
  const Case cases[] = {
      {R"({"task":{"status":"COMPLETED","task_no":"T1"},"order":{"matched":false,"status":"completed"}})", true,
       "verified", "", "T1"},
      {R"({"task":{"status":"completed"},"order":{"matched":true}})", true, "verified", "", "Q1"},
      {R"({"task":{"status":"Completed"},"order":{"matched":"TRUE"}})", true, "verified", "", "Q1"},
      {R"({"task":{"status":"completed"}})", false, "rejected", "face verification rejected", "Q1"},
      {R"({"task":{"status":"completed"},"order":{"matched":"yes","status":"failed","reason":"r"}})", false,
       "rejected", "face verification rejected", "Q1"},
      {R"({"task":{"status":"Expired"}})", false, "rejected", "face verification rejected: expired", "Q1"},
      {R"({"task":{"status":"failed","reason":"face mismatch"},"order":{"reason":"o"},"message":"m"})", false,
       "rejected", "face mismatch", "Q1"},
      {R"({"task":{"status":"canceled"},"order":{"reason":"user left"},"message":"m"})", false, "rejected",
       "user left", "Q1"},
      {R"({"task":{"status":"CANCELLED"},"message":"m","msg":"n"})", false, "rejected", "m", "Q1"},
      {R"({"task":{"status":"failed"},"msg":"n"})", false, "rejected", "n", "Q1"},
      // A blank reason is picked and hides what follows.
      {R"({"task":{"status":"expired","reason":" "},"msg":"n"})", false, "rejected",
       "face verification rejected: expired", "Q1"},
      {R"({"task":{"status":"pending","task_no":" T2 "}})", false, "processing", processing, "T2"},
      {R"({"task":{"status":"processing"}})", false, "processing", processing, "Q1"},
      {R"({"task":{"status":""},"order":{"matched":true}})", false, "processing", processing, "Q1"},
      {R"({"task":"completed"})", false, "processing", processing, "Q1"},
      {R"({})", false, "processing", processing, "Q1"},
      {"null", false, "processing", processing, "Q1"},
  };
  FakeLeafSM leaf(kAppID, kSecret);
  for (const Case& c : cases) {
    leaf.Answer(200, c.answer);
    // Each lookup asks for Q1, which is the expected id unless the answer carries a task number.
    shared::Result<ObjectPtr> v = LeafSMQuery(Req(leaf, R"("external_id":"Q1",)"));
    ASSERT_TRUE(v.ok()) << c.answer << " -> " << v.error().message();
    EXPECT_EQ(JSON(*v), R"({"external_id":")" + c.external_id + R"(","mode":"face_redirect","passed":)" +
                            (c.passed ? "true" : "false") + R"(,"provider":"tavisk","raw":)" +
                            (c.answer == "null" ? "null" : JSON(*shared::ParseJSONObject(c.answer))) +
                            R"(,"reason":")" + c.reason + R"(","status":")" + c.status + R"("})")
        << c.answer;
    const test_support::SignedRequest seen = leaf.Last();
    EXPECT_EQ(seen.problem, "");
    EXPECT_EQ(seen.request.method, "GET");
    EXPECT_EQ(seen.request.path, "/api/merchant/verify/tasks/lookup");
    // The id goes in the query, never in the path.
    EXPECT_EQ(seen.request.query, "task_id=Q1");
  }
}

TEST(LeafSMQuery, LooksUpTheIdAsGiven) {
  FakeLeafSM leaf(kAppID, kSecret);
  leaf.Answer(200, R"({"task":{"status":"pending"}})");
  // An empty id still sends the parameter, and spaces are form-encoded as "+" without trimming.
  const std::pair<std::string, std::string> cases[] = {
      {"", "task_id="},
      {" T 1 ", "task_id=+T+1+"},
  };
  for (const auto& [id, query] : cases) {
    shared::Result<ObjectPtr> v = LeafSMQuery(Req(leaf, R"("external_id":")" + id + R"(",)"));
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(leaf.Last().request.query, query);
    // The verdict's id is trimmed.
    EXPECT_EQ(shared::MemberText(*v, "external_id"), std::string(shared::TrimSpace(id)));
  }
  // Service errors come back as errors, not verdicts.
  leaf.Answer(404, R"({"message":"task not found"})");
  shared::Result<ObjectPtr> v = LeafSMQuery(Req(leaf, R"("external_id":"X",)"));
  ASSERT_FALSE(v.ok());
  // The service's message is prefixed, and the status itself is not shown.
  EXPECT_EQ(v.error().message(), "leafsm api error: task not found");
}

TEST(ExternalIDFromPayload, TakesTheFirstPresentKey) {
  // Cases cover a null or empty value skipped, "<nil>" text skipped, a number and a boolean in
  // text form, padding kept, and no key at all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"external_id":"E","task_id":"I","task_no":"T","id":"D"})", "E"},
      {R"({"external_id":null,"task_no":"T5"})", "T5"},
      {R"({"external_id":"","task_id":2500000})", "2.5e+06"},
      {R"({"task_id":"<nil>","id":7})", "7"},
      {R"({"external_id":" e "})", " e "},
      {R"({"id":false})", "false"},
      {R"({"other":"x"})", ""},
      {"{}", ""},
  };
  for (const auto& [payload, want] : cases) {
    EXPECT_EQ(externalIDFromPayload(*shared::ParseJSONObject(payload)), want) << payload;
  }
  // An absent payload also gives the empty text.
  EXPECT_EQ(externalIDFromPayload(nullptr), "");
}

}  // namespace
}  // namespace tavisk
