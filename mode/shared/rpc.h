// The JSON-RPC frame every plug-in program runs in: read one request from
// standard input, hand it to the program's dispatch, write one response
// line to standard output. The process then ends with exit status 0, and
// nothing is ever written to standard error.
#ifndef MODE_SHARED_RPC_H_
#define MODE_SHARED_RPC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"

namespace shared {

inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeServerError = -32000;

struct RPCRequest {
  static constexpr const char* kName = "RPCRequest";
  std::string jsonrpc;  // not checked
  std::string id;
  std::string method;
  RawJSON params;  // kept unparsed until DecodeParams
  ObjectPtr meta;  // read by nobody

  template <class V>
  void Describe(V& v) {
    v("jsonrpc", jsonrpc);
    v("id", id);
    v("method", method);
    v("params", params);
    v("meta", meta);
  }
};

// A program's dispatch: a result value, or an error for the frame to report.
using Handler = Result<Value> (*)(const RPCRequest& request);

// Performs the whole call, then ends the process with status 0.
[[noreturn]] void Main(Handler handler);

Result<RPCRequest> ReadRequest();
// Decodes raw input bytes as ReadRequest does (for tests and fuzzing).
Result<RPCRequest> DecodeRequest(std::string_view input);

// The response line (with its line feed) for a result or an error; an
// empty text when the result cannot be encoded. Every text of the result
// (keys included) and the message come with the call's secrets masked
// (secrets.h); the id stands as given.
std::string ResponseOK(std::string_view id, const Value& result);
std::string ResponseError(std::string_view id, int64_t code, std::string_view message);
// Runs the frame over input bytes and returns what it would write.
std::string Serve(Handler handler, std::string_view input);

void WriteOK(std::string_view id, const Value& result);
void WriteError(std::string_view id, int64_t code, std::string_view message);

// Decodes "params" into a new record of type T; absent params give an empty
// record. Errors read "invalid params: " and the decoder's text.
template <class T>
Result<T> DecodeParams(const RPCRequest& request) {
  if (request.params.empty()) return T{};
  Result<T> r = DecodeRecord<T>(request.params.text);
  if (!r.ok()) return r.error().Wrap("invalid params: ");
  return r;
}

// The error a dispatch returns for a method it does not offer.
Error MethodNotFound(std::string_view method);

}  // namespace shared

#endif  // MODE_SHARED_RPC_H_
