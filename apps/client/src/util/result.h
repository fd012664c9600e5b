// Errors as values. A `Result<T>` holds either a value or one error text;
// `Status` is `Result<void>`. Both cost one variant on success.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarnwick {

// What kind of failure an error is, for callers that branch on it (the UI
// layer tells a wrong password from a disk that failed). The text stays the
// error's meaning for people and logs; the code never replaces it.
enum class ErrorCode {
  kFailed,            // nothing more specific is known
  kInvalidArgument,   // the caller passed a value the command cannot use
  kNotFound,          // a command, identity or record that is not there
  kWrongCredentials,  // a username or password that does not fit the identity
  kNotUnlocked,       // the command needs the unlocked identity
  kLocked,            // a lock that an earlier failure left poisoned
  kIo,                // the file system failed
  kStore,             // a statement of the store failed
  kCrypto,            // a ciphertext did not open (wrong key, altered data)
  kUnsupported,       // the feature is not built in this version
  kInternal,          // a command threw
  kNewIdentity,       // the credentials derive another identity than the one that lived here
};

// The code's name on the bridge ("invalid_argument", "wrong_credentials", ...).
constexpr const char* code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kFailed:
      return "failed";
    case ErrorCode::kInvalidArgument:
      return "invalid_argument";
    case ErrorCode::kNotFound:
      return "not_found";
    case ErrorCode::kWrongCredentials:
      return "wrong_credentials";
    case ErrorCode::kNotUnlocked:
      return "not_unlocked";
    case ErrorCode::kLocked:
      return "locked";
    case ErrorCode::kIo:
      return "io";
    case ErrorCode::kStore:
      return "store";
    case ErrorCode::kCrypto:
      return "crypto";
    case ErrorCode::kUnsupported:
      return "unsupported";
    case ErrorCode::kInternal:
      return "internal";
    case ErrorCode::kNewIdentity:
      return "new_identity";
  }
  return "failed";
}

// An error text and its kind. Texts follow the "fixed prefix: description"
// convention.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kFailed;
};

inline Error err(std::string message) { return Error{std::move(message)}; }
inline Error err(ErrorCode code, std::string message) { return Error{std::move(message), code}; }

// The failure of `failed` (a Result that holds an error) with `prefix` put
// before its text; the code stays the underlying one.
template <typename R>
Error wrap(std::string_view prefix, const R& failed) {
  return Error{std::string(prefix) + failed.error(), failed.code()};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  // A copy of the error, code included.
  Error failure() const { return std::get<1>(v_); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  ErrorCode code() const { return error_.code; }
  Error failure() const { return error_; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tarnwick

// Propagates a failed Status or Result, code included, from the current function.
#define TW_TRY(expr)                   \
  do {                                 \
    auto&& tw_try_result_ = (expr);    \
    if (!tw_try_result_.ok()) {        \
      return tw_try_result_.failure(); \
    }                                  \
  } while (0)
