#include "mode/shared/rpc.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>

#include "mode/shared/secrets.h"

namespace shared {
namespace {

struct Params {
  static constexpr const char* kName = "Params";
  std::string name;
  template <class V>
  void Describe(V& v) {
    v("name", name);
  }
};

// Echoes what it was handed, so the tests can see the decoded request.
Result<Value> Echo(const RPCRequest& req) {
  if (req.method == "fail") return Error("went wrong: <x>");
  if (req.method == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (req.method == "throw") throw std::bad_alloc();
  if (req.method == "params") {
    Result<Params> p = DecodeParams<Params>(req);
    if (!p.ok()) return p.error();
    return Value(p->name);
  }
  if (req.method != "echo") return MethodNotFound(req.method);
  ObjectPtr o = NewObject();
  (*o)["id"] = req.id;
  (*o)["jsonrpc"] = req.jsonrpc;
  (*o)["params"] = req.params.text;
  (*o)["meta"] = Value(req.meta);
  return Value(o);
}

TEST(Serve, Frame) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"unexpected end of JSON input"}})"},
      {"null", R"({"jsonrpc":"2.0","id":"","error":{"code":-32000,"message":"method not found: "}})"},
      {R"({"id":7,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"json: cannot unmarshal number into field RPCRequest.id of type string"}})"},
      {R"({"jsonrpc":"1.0","Id":"a","METHOD":"echo","params":  {"b": 1.50} ,"foo":1})",
       R"({"jsonrpc":"2.0","id":"a","result":{"id":"a","jsonrpc":"1.0","meta":null,"params":"{\"b\": 1.50}"}})"},
      {R"({"iD":"x","method":"echo","params":null,"meta":{"k":1}})",
       R"({"jsonrpc":"2.0","id":"x","result":{"id":"x","jsonrpc":"","meta":{"k":1},"params":"null"}})"},
      {R"({"id":"1","method":"echo","meta":[]})",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"json: cannot unmarshal array into field RPCRequest.meta of type object"}})"},
      {R"({"id":"1","method":null,"jsonrpc":null})",
       R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"method not found: "}})"},
      {R"({"id":"1","method":"echo"}{"id":"2"})",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"invalid character '{' after top-level value"}})"},
      {R"([{"id":"1","method":"echo"}])",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"json: cannot unmarshal array into value of type RPCRequest"}})"},
      {R"("x")",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"json: cannot unmarshal string into value of type RPCRequest"}})"},
      {R"({"id":"9","method":"fail"})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32000,"message":"went wrong: \u003cx\u003e"}})"},
      {R"({"id":"9","method":"Echo "})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32000,"message":"method not found: Echo "}})"},
      {R"({"id":"9","method":"params","params":[1,2]})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal array into value of type Params"}})"},
      {R"({"id":"9","method":"params","params":{"name":"<&>"}})",
       R"({"jsonrpc":"2.0","id":"9","result":"\u003c\u0026\u003e"})"},
      {R"({"id":"9","method":"params"})", R"({"jsonrpc":"2.0","id":"9","result":""})"},
      {R"({"id":"9","method":"params","params":{}})", R"({"jsonrpc":"2.0","id":"9","result":""})"},
      {R"({"id":"9","method":"params","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32000,"message":"invalid params: json: cannot unmarshal number into field Params.name of type string"}})"},
      {R"({"id":"9","method":"nan"})", ""},
      {R"({"id":"9","method":"throw"})",
       R"({"jsonrpc":"2.0","id":"9","error":{"code":-32000,"message":"internal error"}})"},
      {"\xef\xbb\xbf{}",
       R"({"jsonrpc":"2.0","id":"","error":{"code":-32700,"message":"invalid character 'ï' looking for beginning of value"}})"},
      {"{\"id\":\"\xff\",\"method\":\"echo\"}",
       R"({"jsonrpc":"2.0","id":"�","result":{"id":"�","jsonrpc":"","meta":null,"params":""}})"},
  };
  for (const auto& c : cases) {
    std::string want = c.want.empty() ? "" : c.want + "\n";
    EXPECT_EQ(Serve(Echo, c.in), want) << c.in;
  }
}

TEST(Responses, MembersInOrder) {
  ObjectPtr r = NewObject();
  (*r)["ok"] = true;
  EXPECT_EQ(ResponseOK("7", Value(r)), "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{\"ok\":true}}\n");
  EXPECT_EQ(ResponseOK("7", Value()), "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":null}\n");
  EXPECT_EQ(ResponseError("7", -32000, "lintor: client_id is required"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"error\":{\"code\":-32000,\"message\":\"lintor: client_id is "
            "required\"}}\n");
}

// Registers the secret read from "params" and answers with it in every
// place a result can hold a text, as an echoing peer would.
Result<Value> EchoSecret(const RPCRequest& req) {
  Result<Params> p = DecodeParams<Params>(req);
  if (!p.ok()) return p.error();
  AddSecret(p->name);
  if (req.method == "fail") return Error("refused: " + p->name + " (s3cr%2Ft%2Bk%3Dy%26%3F%3E)");
  ObjectPtr inner = NewObject();
  (*inner)["key=" + p->name] = Array{Value("Basic dXNlcjpzM2NyL3Qraz15Jj8+"), Value(5), Value(p->name)};
  ObjectPtr o = NewObject();
  (*o)["a"] = "x<" + p->name + ">y";
  (*o)["nested"] = Value(inner);
  (*o)["record"] = Value(Record{{"z", Value("s3cr\\/t")}, {"a", Value(p->name + "&")}});
  (*o)["plain"] = "stays";
  return Value(o);
}

TEST(Responses, SecretsMaskedInEveryText) {
  const std::string params = R"(,"params":{"name":"s3cr/t+k=y&?>"}})";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"id":"s3cr/t+k=y&?>","method":"echo")" + params,
       R"({"jsonrpc":"2.0","id":"s3cr/t+k=y\u0026?\u003e","result":{"a":"x\u003c***\u003ey",)"
       R"("nested":{"key=***":["Basic dXNlcj***",5,"***"]},"plain":"stays","record":{"z":"s3cr\\/t","a":"***\u0026"}}})"},
      {R"({"id":"2","method":"fail")" + params,
       R"x({"jsonrpc":"2.0","id":"2","error":{"code":-32000,"message":"refused: *** (***)"}})x"},
  };
  for (const auto& c : cases) {
    ForgetSecrets();
    EXPECT_EQ(Serve(EchoSecret, c.in), c.want + "\n") << c.in;
  }
  ForgetSecrets();
}

}  // namespace
}  // namespace shared
