/*
 * Runs the FaceID plug-in methods that reach the service. start_session sends DetectAuth with the
 * caller's identity and the program's rule, and returns a pending redirect session keyed by the
 * BizToken. query_result and handle_notify send GetDetectInfoEnhanced for that token and turn the
 * answer's Text into a verdict. FaceIDDispatch decodes params before it looks at the method. Each
 * path reads the settings afresh from the request's config and makes at most one tencentAction
 * call, so nothing is kept between calls.
 */
#include "mode/shared/faceid_session.h"

#include <cmath>
#include <cstdio>

#include "mode/shared/faceid.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

// A number as "%.2f" prints it, the infinities as +Inf and -Inf.
std::string TwoDecimals(double v) {
  // Non-finite values get fixed spellings and never reach snprintf, so an infinite threshold reads
  // +Inf in the rejection message.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // "%.2f" of the largest double has about 310 digits, so 512 bytes holds any finite value.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

Result<Value> FaceIDDispatch(const RPCRequest& request, std::string_view provider, bool floatRule) {
  // Decoding comes first: a params text that is not an object fails as invalid params even for an
  // unknown method such as verification.cancel.
  Result<VerificationRequest> params = DecodeParams<VerificationRequest>(request);
  if (!params.ok()) return params.error();
  VerificationRequest& req = *params;
  const std::string& method = request.method;
  if (method == "verification.start_session") return TencentSession(req, provider, floatRule);
  if (method == "verification.query_result" || method == "verification.handle_notify") {
    // Only an empty id falls back to the payload: a blank one is an id.
    if (req.external_id.empty()) req.external_id = externalIDFromPayload(req.payload);
    // The id is still empty here when the payload has none of the four keys with usable text;
    // nothing is sent then.
    if (req.external_id.empty()) return Error("tencent notify missing external_id");
    return TencentQuery(req, provider, floatRule);
  }
  // verify is refused by name, because a face check needs a redirect session started first.
  if (method == "verification.verify") {
    return Error(std::string(provider) + " requires verification.start_session");
  }
  // Method names are compared exactly, so a different letter case is not found.
  return MethodNotFound(method);
}

std::string externalIDFromPayload(const ObjectPtr& payload) {
  for (std::string_view key : {"external_id", "biz_token", "BizToken", "token"}) {
    // TextForm gives non-strings a text form: a number 1000000 gives "1e+06", and a null or
    // missing member gives "<nil>", which is skipped like the empty text. Blanks are not trimmed,
    // so " " is an id.
    std::string t = TextForm(Member(payload, key));
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

Result<Value> TencentSession(const VerificationRequest& req, std::string_view provider, bool floatRule) {
  // The config is read before anything is built, so missing credentials or rule fail with no call
  // made.
  Result<tencentSettings> cfg = tencentConfig(req.config, floatRule);
  if (!cfg.ok()) return cfg.error();
  ObjectPtr payload = NewObject();
  (*payload)["RuleId"] = cfg->RuleID;
  (*payload)["Name"] = req.real_name;
  (*payload)["IdCard"] = req.id_card_no;
  (*payload)["RedirectUrl"] = req.return_url;
  // Only NotifyUrl is optional; Name, IdCard and RedirectUrl are sent even as empty texts.
  if (!req.notify_url.empty()) (*payload)["NotifyUrl"] = req.notify_url;
  Result<ObjectPtr> answer = tencentAction(*cfg, "DetectAuth", payload);
  if (!answer.ok()) return answer.error();
  const ObjectPtr& resp = *answer;
  // firstAnyString takes the first member with non-empty text and trims it, so a BizToken of
  // blanks ends up empty and fails below. An empty Url falls through to RedirectUrl.
  const std::string biz_token = firstAnyString({Member(resp, "BizToken")});
  const std::string url = firstAnyString({Member(resp, "Url"), Member(resp, "RedirectUrl")});
  // The url may be empty and the session still starts; only the token is required.
  if (biz_token.empty()) return Error("tencent did not return BizToken");
  // The lifetime is the fixed constant, and raw is the whole Response with its images and videos
  // already removed.
  return Value(VerificationSession(provider, kModeFaceRedirect, url, biz_token, kFaceIDSessionSeconds, resp));
}

Result<Value> TencentQuery(const VerificationRequest& req, std::string_view provider, bool floatRule) {
  Result<tencentSettings> cfg = tencentConfig(req.config, floatRule);
  if (!cfg.ok()) return cfg.error();
  ObjectPtr payload = NewObject();
  (*payload)["BizToken"] = req.external_id;
  (*payload)["InfoType"] = cfg->InfoType;
  // FaceID refuses this action without the rule it ran under.
  (*payload)["RuleId"] = cfg->RuleID;
  Result<ObjectPtr> answer = tencentAction(*cfg, "GetDetectInfoEnhanced", payload);
  if (!answer.ok()) return answer.error();
  const ObjectPtr& resp = *answer;

  // sanitizeTencent has already made Text an object or a {"RawText": ...} wrapper; a null Text
  // reaches the processing branch below as an empty map.
  const ObjectPtr text = Map(Member(resp, "Text"));
  auto at = [&](std::string_view key) { return Member(text, key); };
  // The first spelling that is present and non-empty wins. For example,
  // {"ErrCode":null,"errcode":3} gives 3, and CompareStatus 1 beats Comparestatus 0. A value that
  // cannot be read as a number counts as 0, as the ErrCode false row shows.
  const int64_t err_code = intFromAny(firstAny({at("ErrCode"), at("errcode")}));
  const int64_t compare_status = intFromAny(firstAny({at("CompareStatus"), at("Comparestatus")}));
  const int64_t live_status = intFromAny(at("LiveStatus"));
  // The first message with non-empty text is taken and then trimmed. An empty ErrMsg passes on to
  // CompareMsg, but an ErrMsg of blanks yields an empty reason and the generic text.
  const std::string reason = firstAnyString({at("ErrMsg"), at("CompareMsg"), at("LiveMsg")});
  // The {"RawText": ...} wrapper of an unreadable Text carries no verdict.
  const bool has_verdict =
      !firstAny({at("ErrCode"), at("errcode"), at("CompareStatus"), at("Comparestatus"), at("LiveStatus")}).is_null();
  // Sim defaults to 0. Text such as "abc", NaN, negatives and -Inf all fail the positive tests
  // below, so they give no score.
  const double score = Float(text, 0, {"Sim"});
  const std::string& id = req.external_id;

  // A Text with a Sim but no status member, such as {"Name":"x","Sim":"90"}, stays processing.
  if (text->empty() || !has_verdict) {
    return Value(VerificationResult(false, provider, kModeFaceRedirect, kStatusProcessing, kReasonProcessing, id, resp));
  }
  // Any non-zero status rejects before the score is looked at, so errcode 3 with Sim 95 is
  // rejected with no score member.
  if (err_code != 0 || compare_status != 0 || live_status != 0) {
    return Value(VerificationResult(false, provider, kModeFaceRedirect, kStatusRejected,
                                    reason.empty() ? "tencent face verification rejected" : reason, id, resp));
  }
  // Only a positive score is tested, and a threshold of 0 or less can never exceed it. Sim 79.996
  // is below 80 and rejects, yet it prints as "face score 80.00 below threshold 80.00".
  if (score > 0 && score < cfg->ScoreThreshold) {
    ObjectPtr result =
        VerificationResult(false, provider, kModeFaceRedirect, kStatusRejected,
                           "face score " + TwoDecimals(score) + " below threshold " + TwoDecimals(cfg->ScoreThreshold),
                           id, resp);
    (*result)["score"] = score;
    return Value(result);
  }
  ObjectPtr result = VerificationResult(true, provider, kModeFaceRedirect, kStatusVerified, "", id, resp);
  // A positive infinite score is kept: the frame then cannot encode the
  // result and writes nothing.
  if (score > 0) (*result)["score"] = score;
  return Value(result);
}

}  // namespace shared
