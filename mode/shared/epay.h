// The Epay client that the three payment plug-ins share: order creation
// (a signed payment-page URL, or an order placed through the server API),
// the check of the gateway's signed notifications and the order query.
// The plug-ins differ only in the channel they hand to EpayDispatch.
#ifndef MODE_SHARED_EPAY_H_
#define MODE_SHARED_EPAY_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "mode/shared/json.h"
#include "mode/shared/result.h"
#include "mode/shared/rpc.h"

namespace shared {

// Parameters of "payment.create" and "payment.query".
struct PaymentCreateRequest {
  static constexpr const char* kName = "PaymentCreateRequest";
  std::string out_trade_no;
  int64_t amount_cents = 0;  // used only when amount is empty
  std::string amount;        // sent unchanged
  std::string subject;
  std::string method;  // ignored: the program fixes the channel
  std::string client_ip;
  std::string notify_url;
  std::string return_url;
  int64_t user_id = 0;
  ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("out_trade_no", out_trade_no);
    v("amount_cents", amount_cents);
    v("amount", amount);
    v("subject", subject);
    v("method", method);
    v("client_ip", client_ip);
    v("notify_url", notify_url);
    v("return_url", return_url);
    v("user_id", user_id);
    v("config", config);
  }
};

// Parameters of "payment.notify": the callback fields as the gateway sent
// them, and the settings.
struct PaymentNotifyRequest {
  static constexpr const char* kName = "PaymentNotifyRequest";
  std::optional<TextMap> params;
  ObjectPtr config;

  template <class V>
  void Describe(V& v) {
    v("params", params);
    v("config", config);
  }
};

// "payment.create" for the channel in method ("alipay", "wxpay", "qqpay").
Result<ObjectPtr> CreateEpay(const PaymentCreateRequest& req, std::string_view method);
// "payment.notify": whether the callback is genuine and announces a payment.
Result<ObjectPtr> HandleEpayNotify(const PaymentNotifyRequest& req);
// "payment.query": the gateway's view of one order.
Result<ObjectPtr> QueryEpay(const PaymentCreateRequest& req);

// The order name: "Balance recharge" for a blank subject, else at most its
// first 127 bytes.
std::string defaultSubject(std::string_view subject);
// The payment page beside a server API path: .../mapi.php -> .../submit.php,
// anything else "/submit.php".
std::string deriveSubmitPath(std::string_view mapi_path);
// The first value that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The whole dispatch of a payment plug-in: method first, then its params.
Result<Value> EpayDispatch(const RPCRequest& request, std::string_view channel);

}  // namespace shared

#endif  // MODE_SHARED_EPAY_H_
