// The example requests in examples/<name>/<method>.json, held against the
// built programs: each is taken as a request for its method, and every
// method a program dispatches has exactly its one example, so the examples
// cannot fall behind the programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mode/shared/json.h"
#include "mode/shared/util.h"
#include "tests/support/run_program.h"

TEST_SUPPORT_ISOLATED_NETWORK();

namespace {

namespace fs = std::filesystem;
using Methods = std::map<std::string, std::set<std::string>>;  // program -> methods

std::string SourceDir() {
  const char* dir = std::getenv("MODE_SOURCE_DIR");
  return dir ? dir : "";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Programs() {
  std::vector<std::string> out;
  std::stringstream list(MODE_PROGRAMS);
  for (std::string name; std::getline(list, name, ',');) out.push_back(name);
  return out;
}

// examples/<name>/<method>.json, as found on disk.
Methods ExampleMethods() {
  Methods out;
  for (const auto& dir : fs::directory_iterator(fs::path(SourceDir()) / "examples")) {
    if (!dir.is_directory()) continue;
    std::set<std::string>& methods = out[dir.path().filename().string()];
    for (const auto& file : fs::directory_iterator(dir.path())) {
      if (file.path().extension() == ".json") methods.insert(file.path().stem().string());
    }
  }
  return out;
}

std::string Request(const std::string& method, const std::string& params) {
  std::string out = R"({"jsonrpc":"2.0","id":"1","method":)";
  shared::AppendJSONString(out, method);
  return out + R"(,"params":)" + params + "}";
}

// The member's text when it is a JSON string, else "".
std::string Text(const shared::ObjectPtr& object, const std::string& key) {
  auto it = object->find(key);
  return it != object->end() && it->second.is_string() ? it->second.as_string() : "";
}

// The error message of a response line; "" for a result.
std::string ErrorMessage(const std::string& line, int64_t* code = nullptr) {
  shared::Result<shared::ObjectPtr> resp = shared::ParseJSONObject(line);
  EXPECT_TRUE(resp.ok()) << line;
  if (!resp.ok() || !(*resp)->count("error")) return "";
  shared::ObjectPtr error = shared::Map((*resp)->at("error"));
  if (code) *code = shared::Int(error, 0, {"code"});
  return Text(error, "message");
}

bool NotOffered(const std::string& message) {
  return message.rfind("method not found: ", 0) == 0 || message.rfind("unknown method: ", 0) == 0;
}

// Every method name that any dispatch compares against, read from the
// program sources (main.cc files and the kit's shared dispatches alike).
// Method names have a dot ("sms.send"); HTTP methods ("GET") do not.
std::set<std::string> CandidateMethods() {
  static const std::regex compared(R"re(method\s*[!=]=\s*"([^"\\.]+\.[^"\\]+)")re");
  std::set<std::string> out;
  for (const auto& file : fs::recursive_directory_iterator(fs::path(SourceDir()) / "mode")) {
    const std::string name = file.path().filename().string();
    if (file.path().extension() != ".cc" || name.find("_test") != std::string::npos) continue;
    const std::string text = ReadFile(file.path());
    for (std::sregex_iterator m(text.begin(), text.end(), compared), end; m != end; ++m) out.insert((*m)[1]);
  }
  return out;
}

// What each program dispatches: the candidates that it does not answer
// with its "not offered" error. Empty params make every offered method stop
// at its settings, before any exchange.
Methods DispatchedMethods() {
  Methods out;
  const std::set<std::string> candidates = CandidateMethods();
  for (const std::string& program : Programs()) {
    std::set<std::string>& methods = out[program];
    for (const std::string& method : candidates) {
      const std::string line = test_support::CallAsHost(program, Request(method, "{}"), test_support::NoExchange());
      if (!NotOffered(ErrorMessage(line))) methods.insert(method);
    }
  }
  return out;
}

TEST(Examples, OneFolderPerProgram) {
  std::set<std::string> folders;
  for (const auto& [name, methods] : ExampleMethods()) folders.insert(name);
  const std::vector<std::string> programs = Programs();
  EXPECT_EQ(folders, std::set<std::string>(programs.begin(), programs.end()));
}

TEST(Examples, EachIsOneRequestForTheMethodItIsNamedFor) {
  for (const auto& [program, methods] : ExampleMethods()) {
    for (const std::string& method : methods) {
      const fs::path path = fs::path(SourceDir()) / "examples" / program / (method + ".json");
      shared::Result<shared::ObjectPtr> request = shared::ParseJSONObject(ReadFile(path));
      ASSERT_TRUE(request.ok()) << path << ": " << request.error().message();
      const shared::ObjectPtr& r = *request;
      EXPECT_EQ(Text(r, "jsonrpc"), "2.0") << path;
      EXPECT_NE(Text(r, "id"), "") << path;
      EXPECT_EQ(Text(r, "method"), method) << path;
      EXPECT_TRUE(r->count("params") && r->at("params").is_object()) << path;
    }
  }
}

// The pages advise ids as JSON texts (a number of a million or more reads
// in exponent form); the examples follow that advice at every depth of
// their parameters ("instance.id", "user.id", ...).
void CollectNumberIds(const shared::Value& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const shared::Value& item : v.as_array()) CollectNumberIds(item, path + "[]", out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, member] : *v.as_object()) {
    const std::string at = path + "." + key;
    if (key == "id" && !member.is_string()) out.push_back(at);
    CollectNumberIds(member, at, out);
  }
}

TEST(Examples, IdsAreTexts) {
  // The walk itself finds a number id.
  std::vector<std::string> probe;
  CollectNumberIds(shared::Value(*shared::ParseJSONObject(R"({"instance":{"id":1001},"user":{"id":"7"}})")), "params",
                   probe);
  EXPECT_EQ(probe, std::vector<std::string>{"params.instance.id"});

  for (const auto& [program, methods] : ExampleMethods()) {
    for (const std::string& method : methods) {
      const fs::path path = fs::path(SourceDir()) / "examples" / program / (method + ".json");
      shared::Result<shared::ObjectPtr> request = shared::ParseJSONObject(ReadFile(path));
      ASSERT_TRUE(request.ok()) << path;
      std::vector<std::string> number_ids;
      CollectNumberIds(shared::Member(*request, "params"), "params", number_ids);
      EXPECT_TRUE(number_ids.empty()) << path << ": " << ::testing::PrintToString(number_ids);
    }
  }
}

// The reading of the dispatches is itself checked: a made-up method is
// never taken, and the reading finds methods at all.
TEST(Examples, EveryDispatchedMethodHasOneAndNoOtherExists) {
  const std::set<std::string> candidates = CandidateMethods();
  EXPECT_TRUE(candidates.count("sms.send") && candidates.count("payment.query")) << candidates.size();
  for (const std::string& program : Programs()) {
    const std::string line =
        test_support::CallAsHost(program, Request("example.none", "{}"), test_support::NoExchange());
    EXPECT_TRUE(NotOffered(ErrorMessage(line))) << program << ": " << line;
  }
  Methods examples = ExampleMethods();
  for (const auto& [program, methods] : DispatchedMethods()) {
    EXPECT_FALSE(methods.empty()) << program;
    EXPECT_EQ(examples[program], methods) << "examples/" << program;
  }
}

// Run as the host runs them, with no network: one line, and an answer to
// the method itself. An exchange the example asks for fails (no route, or a
// proxy at a closed port), which is fine; a missing setting would mean the
// example is incomplete.
TEST(Examples, RunThroughTheirProgram) {
  TEST_SUPPORT_SKIP_UNLESS_ISOLATED();
  for (const auto& [program, methods] : ExampleMethods()) {
    for (const std::string& method : methods) {
      const std::string where = "examples/" + program + "/" + method + ".json";
      const std::string request = ReadFile(fs::path(SourceDir()) / where);
      const std::string line = test_support::CallAsHost(program, request, test_support::NoExchange());
      for (const char* incomplete : {"is required", "are required", "missing", "缺少"}) {
        EXPECT_EQ(line.find(incomplete), std::string::npos) << where << ": " << line;
      }
      int64_t code = 0;
      const std::string message = ErrorMessage(line, &code);
      if (message.empty()) continue;
      EXPECT_EQ(code, -32000) << where << ": " << line;
      EXPECT_FALSE(NotOffered(message)) << where << ": " << line;
      EXPECT_NE(message.rfind("invalid params: ", 0), 0u) << where << ": " << line;
    }
  }
}

}  // namespace
