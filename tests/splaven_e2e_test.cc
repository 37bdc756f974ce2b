// splaven run as the host runs it: one request on standard input, input
// closed, one line read back, exit status 0, nothing on standard error.
#include <gtest/gtest.h>

#include <string>

#include "mode/shared/json.h"
#include "mode/shared/platform/io.h"
#include "mode/shared/timefmt.h"
#include "mode/shared/util.h"
#include "tests/support/run_program.h"

namespace {

using shared::ObjectPtr;

// The response line without its line feed.
std::string Call(const std::string& input) {
  // The host-style run returns splaven's output with its trailing line feed; empty output is
  // passed through, since cutting one character off it would underflow the size.
  const std::string out = test_support::CallAsHost("splaven", input);
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

// Returns the envelope's "result" member as an object; a response with no "result" (for example an
// error answer) yields shared::Map of a null Value.
ObjectPtr Result(const std::string& line) {
  shared::Result<ObjectPtr> resp = shared::ParseJSONObject(line);
  EXPECT_TRUE(resp.ok()) << line;
  if (!resp.ok()) return shared::NewObject();
  return shared::Map((*resp)->count("result") ? (*resp)->at("result") : shared::Value());
}

// Accepts only the 20-character form YYYY-MM-DDTHH:MM:SSZ, so fractional seconds or a numeric
// offset fail the size check; the clock part adds h*3600+mi*60+s, e.g. 01:02:03 adds 3723 seconds
// to the day's start.
int64_t ParseRFC3339(const std::string& t) {
  int y, mo, d, h, mi, s;
  EXPECT_EQ(std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s), 6) << t;
  EXPECT_EQ(t.size(), 20u) << t;
  return shared::DaysFromCivil(y, mo, d) * shared::kSecondsPerDay + h * 3600 + mi * 60 + s;
}

TEST(SplavenCreate, WholeAnswer) {
  // Taking the time before and after the call brackets the expiry check, so a clock tick while the
  // program runs cannot fail it.
  const int64_t before = platform::UnixSeconds();
  // The id " 42 " shows up as GEN-42 and /control/server/42, so it is trimmed; the all-blank
  // hostname gives way to the snapshot alias; quarterly gives 90 days.
  const std::string line = Call(
      R"({"jsonrpc":"2.0","id":"7","method":"provision.create","params":{"instance":{"id":" 42 ","cycle":"quarterly","hostname":"  "},)"
      R"("snapshot":{"alias":"box <1>"},"plugin_fields":{"n":1000000},"product_config_values":[]}})");
  const int64_t after = platform::UnixSeconds();
  ObjectPtr outer = Result(line);
  ObjectPtr result = shared::Map(outer->at("result"));
  // The expiry depends on the clock, so it is copied into the expected line rather than fixed.
  const std::string expires = result->at("expires_at").as_string();
  const int64_t at = ParseRFC3339(expires);
  EXPECT_GE(at, before + 90 * shared::kSecondsPerDay);
  EXPECT_LE(at, after + 90 * shared::kSecondsPerDay);

  std::string want =
      R"({"jsonrpc":"2.0","id":"7","result":{"message":"splaven product provisioned","ok":true,"result":{"expires_at":")" +
      expires +
      R"(","hostname":"box \u003c1\u003e","links":[{"label":"Instance detail","url":"/control/server/42"}],)"
      R"("payload":{"links":[{"label":"Instance detail","url":"/control/server/42"}],"plugin":"splaven",)"
      R"("plugin_fields":{"n":1000000},"product_config_values":[],"snapshot":{"alias":"box \u003c1\u003e"}},)"
      R"("upstream_id":"GEN-42"},"retryable":false}})";
  EXPECT_EQ(line, want);
}

TEST(SplavenCreate, MissingMembers) {
  const int64_t before = platform::UnixSeconds();
  // With no params at all, both ids read "<nil>", the term falls to 30 days, and the echoed
  // payload members are null.
  ObjectPtr outer = Result(Call(R"({"id":"1","method":"provision.create"})"));
  const int64_t after = platform::UnixSeconds();
  ObjectPtr result = shared::Map(outer->at("result"));
  EXPECT_EQ(result->at("upstream_id").as_string(), "GEN-<nil>");
  EXPECT_EQ(result->at("hostname").as_string(), "service-<nil>");
  const int64_t at = ParseRFC3339(result->at("expires_at").as_string());
  EXPECT_GE(at, before + 30 * shared::kSecondsPerDay);
  EXPECT_LE(at, after + 30 * shared::kSecondsPerDay);
  ObjectPtr payload = shared::Map(result->at("payload"));
  for (const char* k : {"snapshot", "plugin_fields", "product_config_values"}) {
    EXPECT_TRUE(payload->at(k).is_null()) << k;
  }
}

TEST(SplavenCreate, IdsAndCycles) {
  // A numeric id is printed in exponent form (1234567 as 1.234567e+06), a boolean as true;
  // "Annually" gets the same 30 days as a missing cycle, so cycle names must match exactly.
  const struct {
    const char* instance;
    const char* upstream_id;
    int64_t days;
  } cases[] = {
      {R"({"id":1234567,"cycle":"one_time"})", "GEN-1.234567e+06", 3650},
      {R"({"id":5,"cycle":"Annually"})", "GEN-5", 30},
      {R"({"id":"x","cycle":"hourly"})", "GEN-x", 1},
      {R"({"id":true,"cycle":"triennially"})", "GEN-true", 1095},
  };
  for (const auto& c : cases) {
    const int64_t before = platform::UnixSeconds();
    ObjectPtr outer = Result(Call(std::string(R"({"id":"1","method":"provision.create","params":{"instance":)") +
                                  c.instance + "}}"));
    const int64_t after = platform::UnixSeconds();
    ObjectPtr result = shared::Map(outer->at("result"));
    EXPECT_EQ(result->at("upstream_id").as_string(), c.upstream_id);
    const int64_t at = ParseRFC3339(result->at("expires_at").as_string());
    EXPECT_GE(at, before + c.days * shared::kSecondsPerDay) << c.instance;
    EXPECT_LE(at, after + c.days * shared::kSecondsPerDay) << c.instance;
  }
}

// Unknown actions, including "Sync" in another case and a missing action, still come back as RPC
// results with ok false and a null result, not as RPC errors; sync with no status yields an empty
// string.
TEST(SplavenManage, Actions) {
  const struct {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"action":"sync","instance":{"id":3,"status":1}})",
       R"({"message":"plugin status synced","ok":true,"result":{"status":"1"},"retryable":false})"},
      {R"({"action":"sync","instance":{"id":3}})",
       R"({"message":"plugin status synced","ok":true,"result":{"status":""},"retryable":false})"},
      {R"({"action":"terminate"})",
       R"({"message":"plugin terminate action submitted","ok":true,"result":{"submitted":true},"retryable":false})"},
      {R"({"action":"open-panel","instance":{"id":9}})",
       R"({"message":"control panel link generated","ok":true,"result":{"url":"/control/server/9"},"retryable":false})"},
      {R"({"action":"Sync"})", R"({"message":"unknown manage action: Sync","ok":false,"result":null,"retryable":false})"},
      {R"({})", R"({"message":"unknown manage action: ","ok":false,"result":null,"retryable":false})"},
      {R"({"action":"renew"})",
       R"({"message":"unknown manage action: renew","ok":false,"result":null,"retryable":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(std::string(R"({"jsonrpc":"2.0","id":"m","method":"provision.manage","params":)") + c.params + "}"),
              std::string(R"({"jsonrpc":"2.0","id":"m","result":)") + c.want + "}")
        << c.params;
  }
}

// Unreadable input answers -32700 with an empty id; a readable request answers -32000 and echoes
// its id. Member names match case-insensitively and jsonrpc 1.0 is answered as 2.0; params are
// decoded before the method is checked, so method "x" with array params fails on params.
TEST(SplavenFrame, Failures) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"unexpected end of JSON input"}})"},
      {"null", R"({"jsonrpc":"2.0","id":"","error":{"code":-32000,"message":"method not found: "}})"},
      {R"({"id":7,"method":"provision.create"})",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"json: cannot unmarshal number into field RPCRequest.id of type string"}})"},
      {R"({"id":"1","method":"provision.create"} {"id":"2"})",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"invalid character '{' after top-level value"}})"},
      {R"({"id":"1","method":"provision.create","params":[1,2]})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal array into value of type ProvisionRequest"}})"},
      {R"({"id":"1","method":"x","params":[]})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal array into value of type ProvisionRequest"}})"},
      {R"({"id":"1","method":"provision.product_fields"})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"method not found: provision.product_fields"}})"},
      {R"({"Id":"5","METHOD":"provision.manage","jsonrpc":"1.0","params":{"action":"terminate"}})",
       R"({"jsonrpc":"2.0","id":"5","result":{"message":"plugin terminate action submitted","ok":true,"result":{"submitted":true},"retryable":false}})"},
      {R"({"id":"1","method":"provision.create","params":{"instance":{"id":1},"action":7}})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal number into field ProvisionRequest.action of type string"}})"},
      {std::string("\x00\xff\xfe garbage", 11),
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"invalid character '\\x00' looking for beginning of value"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.in), c.want) << c.in;
}

TEST(SplavenFrame, LargeInputReadToTheEnd) {
  // Four mebibytes of leading spaces plus a one-mebibyte string check that the whole input is read
  // before the answer; rfind at position 0 returning 0 tests that the line starts with the
  // expected prefix.
  std::string big(4 << 20, ' ');
  big += R"({"id":"big","method":"provision.manage","params":{"action":"terminate","plugin_fields":{"x":")" +
         std::string(1 << 20, 'a') + "\"}}}";
  const std::string line = Call(big);
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","id":"big","result":)", 0), 0u) << line.substr(0, 100);
}

}  // namespace
