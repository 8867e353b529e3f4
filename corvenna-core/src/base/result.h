// Errors are values: either the value or a user-facing error text, plus the
// HTTP status where the error came from a server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace cv {

struct Error {
  std::string text;
  int status = 0;  // HTTP status, 0 when the error did not come from HTTP
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT
  static Result err(std::string text, int status = 0) { return Result(Error{std::move(text), status}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error_info() const { return std::get<1>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }
  int status() const { return ok() ? 0 : std::get<1>(v_).status; }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  static Result err(std::string text, int status = 0) { return Result(Error{std::move(text), status}); }
  static Result success() { return Result(); }

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error_info() const { return *e_; }
  const std::string& error() const { return e_->text; }
  int status() const { return e_ ? e_->status : 0; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace cv
