// Errors as values: Error carries a kind, a message and an optional wrapped cause;
// Result<T> holds either a value or an Error. Accessors follow std::expected.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qt {

// What went wrong, testable through any number of wraps.
enum class ErrorKind {
  kGeneric,
  kNotFound,         // a file or entry that does not exist
  kInvalidArgument,  // malformed input from a caller or the user
  kIo,               // an operating-system call failed
  kParse,            // text that is not in the expected format
  kIngestHTTP,       // the ingest service answered with a non-success status
  kNetwork,          // the request never got an answer
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The kind of this error or, when it is generic, of the first wrapped cause that is not.
  ErrorKind kind() const;
  // Optional numeric detail (an HTTP status for kIngestHTTP, an errno for kIo).
  int code() const { return code_; }
  Error& setCode(int code) {
    code_ = code;
    return *this;
  }
  // True when this error or any cause in its chain has the given kind.
  bool is(ErrorKind kind) const;
  // The first error in the chain (this one included) with the given kind, or nullptr.
  const Error* find(ErrorKind kind) const;
  const Error* cause() const { return cause_.get(); }

  // "context: cause" for wrapped errors; the message alone otherwise.
  std::string message() const;
  std::string str() const { return message(); }

  friend Error wrap(std::string_view context, Error cause);

 private:
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Prepends "context: " to the cause's message; the cause's kind stays testable.
Error wrap(std::string_view context, Error cause);

// Builds an error from an errno value: "<what>: <strerror>".
Error errnoError(std::string_view what, int err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }
  T value_or(T other) const { return has_value() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::make_unique<Error>(std::move(error))) {}  // NOLINT
  Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool has_value() const { return err_ == nullptr; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }
  Error& error() { return *err_; }

 private:
  std::unique_ptr<Error> err_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace qt

// Returns the error of a failed expression from the enclosing function.
#define QT_TRY(expr)                                    \
  do {                                                  \
    auto qt_try_result_ = (expr);                       \
    if (!qt_try_result_) return qt_try_result_.error(); \
  } while (0)

#define QT_CONCAT_INNER(a, b) a##b
#define QT_CONCAT(a, b) QT_CONCAT_INNER(a, b)

// Assigns the value of a successful expression to lhs, or returns its error.
#define QT_TRY_ASSIGN(lhs, expr) QT_TRY_ASSIGN_IMPL(QT_CONCAT(qt_try_tmp_, __LINE__), lhs, expr)
#define QT_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                       \
  if (!tmp) return tmp.error();            \
  lhs = std::move(tmp).value()
