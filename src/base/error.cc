/*
 * Builds errors as shared nodes that hold a message and its causes. Each constructor call makes a
 * new node and copies of an Error point to the same one, so identity is a pointer comparison.
 * Wrapping and joining put a new node above the old ones, which stay as they are.
 */
#include "base/error.h"

#include <optional>

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.node_->causes.push_back(std::move(cause));
  return e;
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  e.node_->causes = std::move(causes);
  return e;
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(text), cause);
}

std::optional<Error> Join(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    // Going by index, not by whether text is empty, keeps the separator after an empty first
    // message: "" and "a" give "\na".
    if (i) text.push_back('\n');
    text += errs[i].Message();
  }
  return Error::WithCauses(std::move(text), errs);
}

}  // namespace base
