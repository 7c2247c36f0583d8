// Engine error type and the value-or-error result used by every engine API.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tesk {

enum class ErrorKind {
  NotFound,
  AlreadyExists,
  InvalidArgument,
  PermissionDenied,
  FailedPrecondition,
  ResourceExhausted,
  Unavailable,
  Internal,
  NotSupported,
  Unknown,
};

struct Error {
  ErrorKind kind = ErrorKind::Unknown;
  std::string message;

  // "invalid argument: {message}" and friends.
  std::string display() const;

  static Error not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static Error already_exists(std::string m) { return {ErrorKind::AlreadyExists, std::move(m)}; }
  static Error invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }
  static Error permission_denied(std::string m) { return {ErrorKind::PermissionDenied, std::move(m)}; }
  static Error failed_precondition(std::string m) {
    return {ErrorKind::FailedPrecondition, std::move(m)};
  }
  static Error resource_exhausted(std::string m) {
    return {ErrorKind::ResourceExhausted, std::move(m)};
  }
  static Error unavailable(std::string m) { return {ErrorKind::Unavailable, std::move(m)}; }
  static Error internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  static Error not_supported(std::string m) { return {ErrorKind::NotSupported, std::move(m)}; }
  static Error unknown(std::string m) { return {ErrorKind::Unknown, std::move(m)}; }
};

// The display prefix of a kind, without the ": {}" part ("invalid argument").
const char* error_kind_text(ErrorKind kind);

// A value or an Error. Engine APIs never throw; they return one of these.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Status OK() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

}  // namespace tesk

// Propagate an error from an expression yielding Status or Result<T>.
#define TESK_RETURN_IF_ERROR(expr)                     \
  do {                                                 \
    auto _tesk_st = (expr);                            \
    if (!_tesk_st.ok()) return std::move(_tesk_st).error(); \
  } while (0)
