// SHA-256 in the lower-case hexadecimal form every control record uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace agentx::control {

std::string SHA256Hex(std::string_view data);

// Incremental SHA-256 for streamed bodies. Not thread-safe; move-only.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(std::string_view data);
  // The digest of everything passed so far; call once.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agentx::control
