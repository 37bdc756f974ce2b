// Errors as values. An Error is a message text that may wrap a cause; the
// one error that carries more (the panel client's retry flag) keeps that flag
// through every wrap. Result<T> holds either a T or an Error, and callers
// must look before they use the value. Not thread-safe beyond plain values.
#ifndef MODE_SHARED_RESULT_H_
#define MODE_SHARED_RESULT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace shared {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with a retry flag (the panel client's error).
  static Error WithRetry(std::string message, bool retryable) {
    Error e(std::move(message));
    e.retryable_ = retryable;
    return e;
  }

  const std::string& message() const { return message_; }

  // prefix + message, keeping the retry flag of the wrapped error.
  Error Wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + message_);
    e.retryable_ = retryable_;
    return e;
  }

  // The retry flag of the flagged error this one is or wraps, if any.
  std::optional<bool> retryable() const { return retryable_; }

 private:
  std::string message_;
  std::optional<bool> retryable_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace shared

#endif  // MODE_SHARED_RESULT_H_
