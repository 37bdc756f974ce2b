#include "mode/shared/rpc.h"

#include <exception>

#include "mode/shared/platform/io.h"
#include "mode/shared/secrets.h"

namespace shared {
namespace {

// The response is built by hand: its members have a fixed order, unlike
// the sorted keys of result objects.
std::string Head(std::string_view id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  AppendJSONString(out, id);
  return out;
}

std::string FallbackError(std::string_view id) {
  try {
    return ResponseError(id, kCodeServerError, "internal error");
  } catch (...) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"\",\"error\":{\"code\":-32000,\"message\":\"internal error\"}}\n";
  }
}

}  // namespace

Result<RPCRequest> DecodeRequest(std::string_view input) { return DecodeRecord<RPCRequest>(input); }

Result<RPCRequest> ReadRequest() {
  Result<std::string> input = platform::ReadStdin();
  if (!input.ok()) return input.error();
  return DecodeRequest(*input);
}

// Every text of the result and the error message pass through the masking
// of the call's secrets once, here: whatever a handler or a peer put into
// them, the line carries no secret. The id is the host's own.
std::string ResponseOK(std::string_view id, const Value& result) {
  Result<std::string> body = HasSecrets() ? WriteJSON(result, MaskSecretsIn) : WriteJSON(result);
  if (!body.ok()) return "";
  std::string out = Head(id);
  out += ",\"result\":";
  out += *body;
  out += "}\n";
  return out;
}

std::string ResponseError(std::string_view id, int64_t code, std::string_view message) {
  std::string out = Head(id);
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  AppendJSONString(out, HasSecrets() ? MaskSecretsIn(message) : std::string(message));
  out += "}}\n";
  return out;
}

namespace {

// Runs the frame over input. When owner holds the input, it is released as
// soon as the request is decoded: the handler's own decoding of "params"
// then never shares the process with a second copy of the request.
std::string Respond(Handler handler, std::string_view input, std::string* owner) {
  // Nothing may escape: an exception (allocation failure included) still
  // gets one error line.
  std::string id;
  try {
    Result<RPCRequest> request = DecodeRequest(input);
    if (owner) std::string().swap(*owner);
    if (!request.ok()) return ResponseError("", kCodeParseError, request.error().message());
    id = request->id;
    Result<Value> result = handler(*request);
    if (!result.ok()) return ResponseError(id, kCodeServerError, result.error().message());
    return ResponseOK(id, *result);
  } catch (...) {
    return FallbackError(id);
  }
}

}  // namespace

std::string Serve(Handler handler, std::string_view input) { return Respond(handler, input, nullptr); }

void Main(Handler handler) {
  std::string line;
  try {
    Result<std::string> input = platform::ReadStdin();
    if (!input.ok()) {
      line = ResponseError("", kCodeParseError, input.error().message());
    } else {
      line = Respond(handler, *input, &*input);
    }
  } catch (...) {
    line = FallbackError("");
  }
  platform::WriteStdout(line);
  platform::ExitNow();
}

void WriteOK(std::string_view id, const Value& result) { platform::WriteStdout(ResponseOK(id, result)); }

void WriteError(std::string_view id, int64_t code, std::string_view message) {
  platform::WriteStdout(ResponseError(id, code, message));
}

Error MethodNotFound(std::string_view method) {
  return Error("method not found: " + std::string(method));
}

}  // namespace shared
