// What the five identity-verification plug-ins share: their parameter
// record, the verdict and session objects they answer with, the HMAC
// helpers their signing clients use, and the loose readers for service
// answers whose members arrive under several names and types.
#ifndef MODE_SHARED_VERIFICATION_H_
#define MODE_SHARED_VERIFICATION_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mode/shared/json.h"

namespace shared {

// Statuses and modes every verification plug-in uses in the same sense.
inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusProcessing[] = "processing";
inline constexpr char kStatusVerified[] = "verified";
inline constexpr char kStatusRejected[] = "rejected";
inline constexpr char kModeFaceRedirect[] = "face_redirect";
inline constexpr char kModeTwoFactor[] = "two_factor";
inline constexpr char kModeFaceAPI[] = "face_api";
// The reason both redirect-mode clients give for an unfinished check.
inline constexpr char kReasonProcessing[] = "verification is still processing";

// Parameters of every verification method. Text members reach the
// services as they arrive: nothing trims or cleans them.
struct VerificationRequest {
  static constexpr const char* kName = "VerificationRequest";
  std::string mode;
  int64_t user_id = 0;  // read by no plug-in, but must decode
  std::string real_name;
  std::string id_card_no;
  std::string phone;
  std::string image_base64;
  std::string return_url;
  std::string notify_url;
  std::string external_id;
  int64_t record_id = 0;  // read by no plug-in, but must decode
  ObjectPtr payload;
  ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("mode", mode);
    v("user_id", user_id);
    v("real_name", real_name);
    v("id_card_no", id_card_no);
    v("phone", phone);
    v("image_base64", image_base64);
    v("return_url", return_url);
    v("notify_url", notify_url);
    v("external_id", external_id);
    v("record_id", record_id);
    v("payload", payload);
    v("config", config);
  }
};

// A verdict: "passed", "provider", "mode", "status", "reason",
// "external_id" and "raw" (null for an absent answer), always all seven.
ObjectPtr VerificationResult(bool passed, std::string_view provider, std::string_view mode,
                             std::string_view status, std::string_view reason,
                             std::string_view external_id, const ObjectPtr& raw);

// A started session: "passed" false and "status" "pending", with the page
// address, the session id, its lifetime in seconds and the raw answer.
ObjectPtr VerificationSession(std::string_view provider, std::string_view mode, std::string_view url,
                              std::string_view external_id, int64_t expires_in, const ObjectPtr& raw);

// HMAC-SHA-256 of text under key: the 32 raw bytes, and in lower-case hex.
std::string hmacBytes(std::string_view key, std::string_view text);
std::string hmacHex(std::string_view key, std::string_view text);

// A loosely typed integer: a number truncated toward zero (the smallest
// 64-bit value when out of range), a text read as a trimmed decimal
// integer (0 when it is none, the nearest limit when out of range), and 0
// for anything else.
int64_t intFromAny(const Value& v);

// The first value that is present: not null, and whose text form is
// neither empty nor "<nil>"; null when there is none. The value comes
// back unchanged, with its type.
Value firstAny(std::initializer_list<Value> values);
// The trimmed text form of firstAny's pick; "" when it picks nothing.
std::string firstAnyString(std::initializer_list<Value> values);

}  // namespace shared

#endif  // MODE_SHARED_VERIFICATION_H_
