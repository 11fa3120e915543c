// The optional message validator of one source profile: cleans up a mapped
// message and checks numbers, length and repeated sending before it goes out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agentx/config/config.h"
#include "base/error.h"
#include "base/log.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::validator {

// Why a message may not be sent. Text() is "[field:code] message".
struct ValidationError {
  std::string field;
  std::string code;
  std::string message;

  std::string Text() const;
  // As a base::Error whose text is Text(), carrying this value
  // (base::As<ValidationError>).
  base::Error ToError() const;
};

// The counted length of a text as EUC-KR would take it: one byte for each
// code point up to U+007F, two for every other code point and for every byte
// that is not valid UTF-8.
int64_t EstimateEUCKRBytes(std::string_view text);

// Shared by every row worker of one profile; all methods are thread-safe.
// Normalize and the content checks touch only the message passed in; the
// duplicate list has its own lock, held for one step at a time.
class Validator {
 public:
  // Duplicate-window clock; a monotonic one so that wall-clock steps neither
  // shorten nor extend the window.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Validator(base::log::Logger logger, const config::ValidationConfig& cfg, Clock clock = {});
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Removes carriage returns (cr_remove), trims (trim), and keeps only ASCII
  // digits in the phone and sender numbers. Nothing when disabled.
  void Normalize(kvel::v1::CanonicalMessage* msg) const;

  // The first failing check, or nullopt when the message may be sent.
  std::optional<ValidationError> Validate(const kvel::v1::CanonicalMessage& msg) const;

  // Records a message the gateway accepted, for the duplicate window.
  void RegisterSent(std::string_view phone, std::string_view message);

  const config::ValidationConfig& Config() const { return cfg_; }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  struct Entry {
    Digest hash;
    std::chrono::steady_clock::time_point created_at;
  };

  static Digest DuplicateKey(std::string_view phone, std::string_view message);
  std::optional<ValidationError> CheckDuplicate(const kvel::v1::CanonicalMessage& msg) const;

  config::ValidationConfig cfg_;  // limits defaulted to at least 1
  std::chrono::seconds window_;
  Clock clock_;
  base::log::Logger logger_;

  mutable std::mutex dup_mu_;
  std::list<Entry> dup_entries_;  // oldest registration first
  std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> dup_index_;
};

std::unique_ptr<Validator> NewValidator(base::log::Logger logger, const config::ValidationConfig& cfg);

}  // namespace agentx::validator
