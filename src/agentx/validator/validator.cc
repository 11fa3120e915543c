#include "agentx/validator/validator.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace agentx::validator {
namespace {

constexpr int kDefaultDuplicateWindow = 3600;
constexpr int kDefaultDuplicateMaxBuf = 1000;
constexpr int kDefaultMaxSMSBytes = 90;
constexpr int kDefaultMaxLMSBytes = 2000;
constexpr int kDefaultMaxMMSTextBytes = 4000;

int OrDefault(int v, int def) { return v > 0 ? v : def; }

// The configuration already defaults these; a validator built from a
// hand-made section must not end up with a zero limit or an empty buffer.
config::ValidationConfig WithDefaults(config::ValidationConfig cfg) {
  cfg.duplicate_window = OrDefault(cfg.duplicate_window, kDefaultDuplicateWindow);
  cfg.duplicate_max_buf = OrDefault(cfg.duplicate_max_buf, kDefaultDuplicateMaxBuf);
  cfg.max_sms_bytes = OrDefault(cfg.max_sms_bytes, kDefaultMaxSMSBytes);
  cfg.max_lms_bytes = OrDefault(cfg.max_lms_bytes, kDefaultMaxLMSBytes);
  cfg.max_mms_text_bytes = OrDefault(cfg.max_mms_text_bytes, kDefaultMaxMMSTextBytes);
  return cfg;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int CountDigits(std::string_view s) { return static_cast<int>(std::count_if(s.begin(), s.end(), IsDigit)); }

bool IsPlainASCII(char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; }

// Each edit first looks at the text through the const accessor, so that an
// unchanged (or unset) field is never copied or allocated.
using Getter = const std::string& (kvel::v1::CanonicalMessage::*)() const;
using Mutator = std::string* (kvel::v1::CanonicalMessage::*)();

void KeepDigits(kvel::v1::CanonicalMessage* msg, Getter get, Mutator mut) {
  const std::string& s = (msg->*get)();
  if (std::all_of(s.begin(), s.end(), IsDigit)) return;
  std::erase_if(*(msg->*mut)(), [](char c) { return !IsDigit(c); });
}

void RemoveCR(kvel::v1::CanonicalMessage* msg, Getter get, Mutator mut) {
  if ((msg->*get)().find('\r') == std::string::npos) return;
  std::erase(*(msg->*mut)(), '\r');
}

void Trim(kvel::v1::CanonicalMessage* msg, Getter get, Mutator mut) {
  const std::string& s = (msg->*get)();
  // Texts that begin and end with a visible ASCII character have nothing to
  // trim; this spares decoding the whole of a long text.
  if (s.empty() || (IsPlainASCII(s.front()) && IsPlainASCII(s.back()))) return;
  std::string_view t = base::TrimSpace(s);
  if (t.size() == s.size()) return;
  std::string trimmed(t);
  *(msg->*mut)() = std::move(trimmed);
}

ValidationError Fail(std::string field, std::string code, std::string message) {
  return ValidationError{std::move(field), std::move(code), std::move(message)};
}

}  // namespace

std::string ValidationError::Text() const { return fmt::format("[{}:{}] {}", field, code, message); }

base::Error ValidationError::ToError() const { return base::Error::WithPayload(Text(), *this); }

int64_t EstimateEUCKRBytes(std::string_view text) {
  int64_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++n;
      ++pos;
      continue;
    }
    // Anything else, and every invalid byte on its own, counts two.
    base::DecodedRune r = base::DecodeRune(text, pos);
    n += 2;
    pos += static_cast<size_t>(r.size);
  }
  return n;
}

Validator::Validator(base::log::Logger logger, const config::ValidationConfig& cfg, Clock clock)
    : cfg_(WithDefaults(cfg)),
      window_(cfg_.duplicate_window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      logger_(std::move(logger)) {}

void Validator::Normalize(kvel::v1::CanonicalMessage* msg) const {
  if (!cfg_.enabled) return;
  using M = kvel::v1::CanonicalMessage;
  if (cfg_.cr_remove) {
    RemoveCR(msg, &M::message, &M::mutable_message);
    RemoveCR(msg, &M::title, &M::mutable_title);
  }
  if (cfg_.trim) {
    Trim(msg, &M::message, &M::mutable_message);
    Trim(msg, &M::title, &M::mutable_title);
    Trim(msg, &M::phone, &M::mutable_phone);
    Trim(msg, &M::callback, &M::mutable_callback);
  }
  KeepDigits(msg, &M::phone, &M::mutable_phone);
  KeepDigits(msg, &M::callback, &M::mutable_callback);
}

std::optional<ValidationError> Validator::Validate(const kvel::v1::CanonicalMessage& msg) const {
  if (!cfg_.enabled) return std::nullopt;
  if (cfg_.phone_check) {
    if (msg.phone().empty()) return Fail("phone", "EMPTY", "수신번호가 비어있음");
    int digits = CountDigits(msg.phone());
    if (digits != 10 && digits != 11) {
      return Fail("phone", "INVALID_LENGTH", fmt::format("수신번호 길이 오류: {}자 (10~11자 필요)", digits));
    }
  }
  if (cfg_.callback_check) {
    if (msg.callback().empty()) return Fail("callback", "EMPTY", "발신번호가 비어있음");
    if (CountDigits(msg.callback()) < 2) return Fail("callback", "INVALID_FORMAT", "발신번호에 유효한 숫자 없음");
  }
  if (msg.message().empty()) return Fail("message", "EMPTY", "메시지 내용이 비어있음");
  std::string_view kind;
  int limit = 0;
  switch (msg.msg_type()) {
    case kvel::v1::SMS:
      kind = "SMS";
      limit = cfg_.max_sms_bytes;
      break;
    case kvel::v1::LMS:
      kind = "LMS";
      limit = cfg_.max_lms_bytes;
      break;
    case kvel::v1::MMS:
      kind = "MMS";
      limit = cfg_.max_mms_text_bytes;
      break;
    default:
      break;  // Kakao types: the gateway applies its own limits
  }
  if (limit > 0) {
    int64_t count = EstimateEUCKRBytes(msg.message());
    if (count > limit) {
      return Fail("message", "TOO_LONG",
                  fmt::format("{} 메시지 길이 초과: {}/{} bytes (EUC-KR 추정)", kind, count, limit));
    }
  }
  if (cfg_.duplicate_check) return CheckDuplicate(msg);
  return std::nullopt;
}

size_t Validator::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

Validator::Digest Validator::DuplicateKey(std::string_view phone, std::string_view message) {
  // Fetching the algorithm and making a context cost more than hashing a
  // short text: fetch once, and keep one context per thread.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context local;
  Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = local.ctx;
  // SHA-256 is always in OpenSSL's default provider; should it fail, the
  // all-zero digest only weakens duplicate detection.
  if (ctx != nullptr && sha256 != nullptr && EVP_DigestInit_ex2(ctx, sha256, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, phone.data(), phone.size()) == 1 && EVP_DigestUpdate(ctx, "|", 1) == 1 &&
      EVP_DigestUpdate(ctx, message.data(), message.size()) == 1) {
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  return out;
}

std::optional<ValidationError> Validator::CheckDuplicate(const kvel::v1::CanonicalMessage& msg) const {
  Digest key = DuplicateKey(msg.phone(), msg.message());
  auto window_start = clock_() - window_;
  std::lock_guard<std::mutex> lock(dup_mu_);
  auto it = dup_index_.find(key);
  if (it == dup_index_.end() || it->second->created_at <= window_start) return std::nullopt;
  return Fail("message", "DUPLICATE", fmt::format("중복 메시지 (동일 번호+내용, {}초 이내)", cfg_.duplicate_window));
}

void Validator::RegisterSent(std::string_view phone, std::string_view message) {
  if (!cfg_.enabled || !cfg_.duplicate_check) return;
  Digest key = DuplicateKey(phone, message);
  auto now = clock_();
  std::lock_guard<std::mutex> lock(dup_mu_);
  if (auto it = dup_index_.find(key); it != dup_index_.end()) {
    // A registration inside the window keeps the first time; one after the
    // window has passed starts a new window, so later copies are caught
    // again instead of passing until the entry is evicted.
    if (it->second->created_at > now - window_) return;
    it->second->created_at = now;
    dup_entries_.splice(dup_entries_.end(), dup_entries_, it->second);
    return;
  }
  while (!dup_entries_.empty() && dup_entries_.size() >= static_cast<size_t>(cfg_.duplicate_max_buf)) {
    dup_index_.erase(dup_entries_.front().hash);
    dup_entries_.pop_front();
  }
  dup_entries_.push_back(Entry{key, now});
  dup_index_.emplace(key, std::prev(dup_entries_.end()));
}

std::unique_ptr<Validator> NewValidator(base::log::Logger logger, const config::ValidationConfig& cfg) {
  return std::make_unique<Validator>(std::move(logger), cfg);
}

}  // namespace agentx::validator
