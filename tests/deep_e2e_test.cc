// The deepest input the reader accepts (10000 levels), and one level more,
// through whole programs whose stack is held to 1 MiB: reading, decoding
// the parameters, printing, writing and releasing must not need more.
#include <gtest/gtest.h>

#include <string>

#include "mode/shared/json.h"
#include "tests/support/run_program.h"

namespace {

constexpr int kMaxDepth = 10000;

// n nested arrays, innermost empty.
std::string Arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// n nested objects {"k":{"k":...{}}}.
std::string Objects(int n) {
  std::string s;
  for (int k = 1; k < n; ++k) s += "{\"k\":";
  return s + "{}" + std::string(n - 1, '}');
}

// n levels alternating objects and arrays, a text at the bottom.
std::string Mixed(int n) {
  std::string open, close;
  for (int k = 0; k < n; ++k) {
    if (k % 2 == 0) {
      open += "{\"m\":";
      close = "}" + close;
    } else {
      open += "[1,";
      close = "]" + close;
    }
  }
  return open + "\"bottom\"" + close;
}

// Runs the program as the host does, with a 1 MiB stack, and checks the
// host's rules: exit status 0, nothing on standard error, one line.
// A Windows program (run through a launcher) carries its 1 MiB stack
// reserve in its own header.
std::string CallSmallStack(const std::string& program, const std::string& input) {
  test_support::RunOptions opts;
  test_support::ProgramRun run;
  if (test_support::ProgramLauncher().empty()) {
    opts.args = {"--stack=1048576", test_support::ProgramPath(program)};
    run = test_support::RunProgram("/usr/bin/prlimit", input, opts);
  } else {
    run = test_support::RunProgram(test_support::ProgramPath(program), input, opts);
  }
  EXPECT_TRUE(run.exited_normally) << program;
  EXPECT_EQ(run.exit_status, 0) << program;
  EXPECT_EQ(run.err, "") << program;
  EXPECT_FALSE(run.out.empty()) << program;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << program;
  return run.out;
}

std::string ErrorLine(int64_t code, const std::string& message) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":\"\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  shared::AppendJSONString(line, message);
  return line + "}}\n";
}

TEST(DeepInput, SplavenEchoesTheDeepestValues) {
  // The request object and "params" are two levels; each value below fills
  // the rest up to the limit.
  const std::string values = Arrays(kMaxDepth - 2);
  const std::string snapshot = Objects(kMaxDepth - 2);
  const std::string id = Arrays(kMaxDepth - 3);  // inside "instance"
  const std::string input = R"({"jsonrpc":"2.0","id":"d1","method":"provision.create","params":{"instance":{"id":)" +
                            id + R"(},"snapshot":)" + snapshot + R"(,"product_config_values":)" + values +
                            R"(},"meta":)" + Mixed(kMaxDepth - 1) + "}";
  const std::string out = CallSmallStack("splaven", input);
  // The answer nests the echoed values deeper than the reader takes back,
  // so it is checked as text.
  auto has = [&out](const std::string& part) { return out.find(part) != std::string::npos; };
  EXPECT_TRUE(has(R"("ok":true)")) << out.substr(0, 200);
  // The id prints in its text form: the arrays as they stood.
  EXPECT_TRUE(has(R"("upstream_id":"GEN-)" + id + "\""));
  EXPECT_TRUE(has(R"("product_config_values":)" + values + ","));
  EXPECT_TRUE(has(R"("snapshot":)" + snapshot + "}"));
}

TEST(DeepInput, OneLevelMoreIsRefused) {
  const std::string refused = ErrorLine(-32700, "invalid character '[' exceeded max depth");
  const std::string refused_object = ErrorLine(-32700, "invalid character '{' exceeded max depth");
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"id":"d2","method":"provision.create","params":{"product_config_values":)" + Arrays(kMaxDepth - 1) + "}}",
       refused},
      {R"({"id":"d2","method":"provision.create","params":{"x":)" + Objects(kMaxDepth - 1) + "}}", refused_object},
      {R"({"id":"d2","method":"provision.create","meta":)" + Mixed(kMaxDepth) + "}", refused},
      {Arrays(kMaxDepth + 1), refused},
  };
  for (const auto& c : cases) EXPECT_EQ(CallSmallStack("splaven", c.input), c.want);
}

TEST(DeepInput, QuorraNotifyAnswersAsForShallowInput) {
  // A deep setting and deep meta change nothing in the answer.
  const std::string head = R"({"id":"n1","method":"payment.notify","params":{"params":{"money":"1.00","sign":"x"},)";
  const std::string shallow = head + R"("config":{"key":"k","deep":[]}},"meta":{}})";
  const std::string deep = head + R"("config":{"key":"k","deep":)" + Arrays(kMaxDepth - 3) + R"(}},"meta":)" +
                           Mixed(kMaxDepth - 1) + "}";
  const std::string want = test_support::CallAsHost("quorra", shallow);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(CallSmallStack("quorra", deep), want);
}

}  // namespace
