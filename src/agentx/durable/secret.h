// Random identifiers and secret wiping. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace agentx::durable {

// 64 lower-case hex digits made from 32 bytes read with getrandom: execution fences, boot nonces. A failing
// source is returned as "read random: <errno text>".
base::Result<std::string> RandomHex32();

// 64 lower-case hexadecimal digits.
bool IsHex64(std::string_view s);

// Overwrites the bytes with zeros in a way the compiler keeps.
void WipeBytes(void* p, size_t n);
// Overwrites the string's whole buffer (its capacity) with zeros, then
// empties it.
void WipeString(std::string& s);

// Holds a secret text and wipes it when destroyed or reset. Move-only.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  ~SecretString() { WipeString(s_); }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { WipeString(o.s_); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      WipeString(s_);
      s_ = std::move(o.s_);
      WipeString(o.s_);
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  const std::string& get() const { return s_; }
  bool empty() const { return s_.empty(); }
  void reset() { WipeString(s_); }

 private:
  std::string s_;
};

}  // namespace agentx::durable
