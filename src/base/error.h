// Error values: an immutable message with wrapped causes, an optional
// sentinel identity and an optional typed payload.
//
// A wrap reads "context: cause"; a join reads as its members' texts separated
// by "\n". Is() searches the whole cause tree for a sentinel (identity, not
// text); As<T>() finds a typed payload through wraps and joins. Errors are
// cheap to copy (shared, immutable) and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);

  // A sentinel: an error compared by identity with Is(). Define sentinels as
  // static objects (for example `inline const Error kErrClosed =
  // Error::Sentinel("closed");`) and return copies of them.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose full text is `message` and whose cause is `cause` (Go's
  // fmt.Errorf with %w placed anywhere in the text).
  static Error WithCause(std::string message, Error cause);
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload that As<T>() finds.
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload_type = std::type_index(typeid(T));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    return e;
  }
  template <typename T>
  static Error WithPayload(std::string message, T payload, Error cause) {
    Error e = WithCause(std::move(message), std::move(cause));
    e.node_->payload_type = std::type_index(typeid(T));
    e.node_->payload = std::make_shared<const T>(std::move(payload));
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error or any error in its cause tree is `target` itself
  // (the same object identity, as made by one constructor call).
  bool Is(const Error& target) const;
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <typename T>
  const T* As() const {
    if (node_->payload && node_->payload_type == std::type_index(typeid(T))) {
      return static_cast<const T*>(node_->payload.get());
    }
    for (const Error& c : node_->causes) {
      if (const T* p = c.As<T>()) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  std::shared_ptr<Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Go's errors.New.
inline Error NewError(std::string message) { return Error(std::move(message)); }

// fmt-formatted plain error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause" with `cause` kept for Is/As.
Error Wrap(const Error& cause, std::string_view context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Go's errors.Join: nothing joined gives no error (nullopt); the text is the
// members' texts separated by "\n".
std::optional<Error> Join(const std::vector<Error>& errs);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// std::unexpected shorthand: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
