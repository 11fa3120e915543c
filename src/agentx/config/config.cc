/*
 * Turns a configuration file into a Config, and cleans up the names used as keys. Load runs
 * LoadPartial and then Validate; LoadPartial bounds the size, reads or decrypts the text, decodes
 * the YAML, wipes the text and fills in defaults. Defaults come in two passes: a schema walk sets
 * the plain ones, then ApplyDefaults derives those that depend on other settings, so the order of
 * the passes matters. The two Normalize functions stand apart from loading and keep no state.
 */
#include "agentx/config/config.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/config/schema.h"
#include "base/text.h"

namespace agentx::config {
namespace {

constexpr int64_t kDefaultMaxFileBytes = 2097152;

// Bounds for a derived max_open_conns. A non-zero value from the configuration is not clamped to
// them here.
struct PoolLimits {
  int cap;
  int floor;
};

// Case and outer spaces are ignored, so " Oracle " gives {16, 2}. An empty or unrecognised type
// falls through to the widest limits.
PoolLimits PoolLimitsFor(std::string_view db_type) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(db_type));
  if (t == "mssql") return {32, 3};
  if (t == "oracle") return {16, 2};
  return {128, 5};
}

// Go's strings.ToLower: simple Unicode lower-case mapping, invalid bytes
// become U+FFFD.
std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s, i);
    // Stepping at least one byte keeps the loop moving even when the decoder reports a size of
    // zero.
    i += r.size > 0 ? r.size : 1;
    base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
  }
  return out;
}

const StringMap& DefaultSuccessCodes() {
  static const StringMap kCodes = {
      {"sms", "6"},
      {"lms", "1000"},
      {"mms", "1000"},
      {"kakao_alim", "1800"},
      {"kakao_alim_image", "1800"},
      {"kakao_friend", "1800"},
      {"kakao_friend_image", "1800"},
      {"kakao_friend_wide", "1800"},
      {"kakao_brand_basic", "1800"},
      {"kakao_brand_free", "1800"},
      {"kakao_failover_sms", "7830"},
      {"kakao_failover_lms", "7831"},
  };
  return kCodes;
}

// Applies the plain defaults of the schema.
class Defaulter {
 public:
  void Text(std::string_view, std::string_view, std::string& s, const schema::Default<std::string>& d) {
    // Only a truly empty string counts as unset; one made of spaces is kept.
    if (d.when != schema::When::kNever && s.empty()) s = d.value;
  }
  // The visitors with an empty body leave their field exactly as decoded.
  void Secret(std::string_view, std::string_view, std::string&) {}
  void Int(std::string_view, std::string_view, int& v, const schema::Default<int64_t>& d) {
    int64_t wide = v;
    Apply(wide, d);
    v = static_cast<int>(wide);  // every plain default fits an int
  }
  void Int64(std::string_view, std::string_view, int64_t&) {}
  void Bool(std::string_view, std::string_view, bool&) {}
  void Real(std::string_view, std::string_view, double& v, const schema::Default<double>& d) { Apply(v, d); }
  void Dur(std::string_view, std::string_view, base::Duration& v, const schema::Default<base::Duration>& d) {
    Apply(v, d);
  }
  void Map(std::string_view, std::string_view, StringMap&) {}
  void List(std::string_view, std::string_view, std::vector<std::string>&) {}
  template <typename R>
  void Record(std::string_view, std::string_view, const char*, R& r) {
    // Descends with the same visitor, so nested records get their defaults in the same walk.
    schema::Describe(*this, r);
  }
  // Profile entries inherit from the root; each profile is defaulted whole
  // once it is built.
  void Sources(std::string_view, std::string_view, std::vector<TableSourceConfig>&) {}
  void MemoryText(std::string_view, std::string&) {}

 private:
  template <typename T>
  static void Apply(T& v, const schema::Default<T>& d) {
    // kZero replaces only an exact zero, so -1 survives it; kNotPositive replaces -1 as well.
    if ((d.when == schema::When::kZero && v == T{}) || (d.when == schema::When::kNotPositive && v <= T{})) {
      v = d.value;
    }
  }
};

}  // namespace

int SourcePoolCap(std::string_view db_type) { return PoolLimitsFor(db_type).cap; }

// Open must be settled before idle, which is capped by it. With oracle, send 10 and report 8, open
// is 10 + 8 + 2 = 20, clamped to 16, and idle is 8 + 1 = 9.
void Config::ApplySourcePoolDefaults() {
  const PoolLimits lim = PoolLimitsFor(source.db_type);
  if (source.max_open_conns == 0) {
    // Widened so that absurd concurrencies cannot overflow before clamping.
    int64_t open = int64_t{send_concurrency} + int64_t{report_concurrency} + 2;
    open = std::clamp<int64_t>(open, lim.floor, lim.cap);
    source.max_open_conns = static_cast<int>(open);
  }
  // A negative max_open_conns is left alone above, and idle then stays 0. An explicit open of 1
  // pulls idle down from 2 to 1.
  if (source.max_idle_conns == 0 && source.max_open_conns > 0) {
    int64_t idle = int64_t{report_concurrency} + 1;
    if (idle < 2) idle = 2;
    if (idle > source.max_open_conns) idle = source.max_open_conns;
    source.max_idle_conns = static_cast<int>(idle);
  }
}

void Config::ApplyDefaults() {
  Defaulter plain;
  schema::Describe(plain, *this);

  // The rules that depend on other settings; the concurrencies and the mode
  // they read have their defaults by now.
  ApplySourcePoolDefaults();
  if (UsesJournalPolicy() && state_policy.journal_path.empty()) {
    state_policy.journal_path = std::string(kDefaultJournalPath);
  }
  for (const auto& [key, code] : DefaultSuccessCodes()) {
    // try_emplace adds only missing keys, so a configured code wins, even an empty one.
    result_policy.success_codes.try_emplace(key, code);
  }
  // The two size settings fill each other, max_file_bytes first. Only max_file_size = 500000 gives
  // 500000 for both, neither gives 2097152 for both, and two positive values stay as they are even
  // if they differ.
  if (mms.max_file_bytes <= 0) {
    mms.max_file_bytes = mms.max_file_size > 0 ? mms.max_file_size : kDefaultMaxFileBytes;
  }
  if (mms.max_file_size <= 0) mms.max_file_size = mms.max_file_bytes;
  if (mms.allowed_types.empty()) {
    mms.allowed_types = {"image/jpeg", "image/png", "image/gif", "image/bmp"};
  }
}

bool Config::UsesJournalPolicy() const {
  // The match is exact, so the mode's spelling and case matter.
  return state_policy.mode == "final_result_only" || state_policy.mode == "external_journal";
}

std::string Config::GatewayAddr() const { return gateway.host + ":" + std::to_string(gateway.port); }

// Trimming comes first, so outer spaces vanish instead of turning into underscores: " Kakao-Alim "
// becomes "kakao_alim". Two inner spaces still give two underscores.
std::string NormalizeMsgTypeKey(std::string_view text) {
  std::string s = ToLowerUnicode(base::TrimSpace(text));
  std::replace(s.begin(), s.end(), '-', '_');
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

// "Main DB #1" becomes "main_db__1": the space maps to an underscore and the "#" adds its own. The
// result may be empty, when no ASCII letter or digit is left, and different inputs may meet, as
// "a.b" and "a b" do.
std::string NormalizeSourceID(std::string_view text) {
  const std::string lowered = ToLowerUnicode(base::TrimSpace(text));
  std::string s;
  s.reserve(lowered.size());
  bool in_run = false;  // inside a run of characters outside the allowed set
  // Works byte by byte; the bytes of a multi-byte character are all outside the set, so a whole
  // Hangul word collapses into one underscore.
  for (char ch : lowered) {
    const char c = (ch == '.' || ch == ' ') ? '_' : ch;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (allowed) {
      s.push_back(c);
      in_run = false;
    } else if (!in_run) {
      s.push_back('_');
      in_run = true;
    }
  }
  auto trim_marks = [](std::string& v) {
    const size_t b = v.find_first_not_of("_-");
    if (b == std::string::npos) {
      v.clear();
      return;
    }
    const size_t e = v.find_last_not_of("_-");
    v = v.substr(b, e - b + 1);
  };
  trim_marks(s);
  // Only ASCII is left here, so the cut cannot split a character, but it can expose a trailing
  // mark, hence the second trim.
  if (s.size() > 48) {
    s.resize(48);
    trim_marks(s);
  }
  return s;
}

bool IsStandardMsgTypeKey(std::string_view key) {
  // Compares exactly, without folding case or dashes, so the key should have been through
  // NormalizeMsgTypeKey.
  return std::find(kStandardMsgTypeKeys.begin(), kStandardMsgTypeKeys.end(), key) != kStandardMsgTypeKeys.end();
}

namespace {

// No real configuration comes near this; the YAML parser's time grows
// faster than linearly with the number of keys, so larger text is refused
// before it is read whole, and again before it is parsed.
constexpr int64_t kMaxConfigBytes = int64_t{1} << 20;
// The encrypted form adds a nonce and a tag.
constexpr int64_t kMaxEncryptedOverhead = 64;

base::Error TooLarge() { return base::Errorf("설정 파일이 너무 큽니다: 최대 1 MiB({} 바이트)", kMaxConfigBytes); }

}  // namespace

base::Result<Config> LoadPartial(const std::string& path) {
  struct stat st {};
  // Whether the file is encrypted is not known yet, so the overhead is allowed for every file. A
  // failed stat or a non-regular file passes on to the loader.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxConfigBytes + kMaxEncryptedOverhead) {
    return base::Fail(base::Wrap(TooLarge(), "config 파일 읽기 실패"));
  }
  auto data = cfgcrypt::LoadConfigData(path, cfgcrypt::KeyPath(path));
  if (!data) return base::Fail(base::Wrap(data.error(), "config 파일 읽기 실패"));
  // The exact limit, on the text after any decryption: a plain file of 1048600 bytes passes the
  // check above and is refused here.
  if (static_cast<int64_t>(data->size()) > kMaxConfigBytes) {
    OPENSSL_cleanse(data->data(), data->size());
    return base::Fail(base::Wrap(TooLarge(), "config 파일 읽기 실패"));
  }
  auto cfg = DecodeYAML(*data);
  // The text may hold the decrypted token and password: do not leave it in
  // freed memory.
  OPENSSL_cleanse(data->data(), data->size());
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "config YAML 파싱 실패"));
  // Runs before Load validates, so Validate sees the filled-in values. Callers of LoadPartial get
  // a Config that has not been validated.
  cfg->ApplyDefaults();
  return cfg;
}

base::Result<Config> Load(const std::string& path) {
  auto cfg = LoadPartial(path);
  if (!cfg) return cfg;
  if (auto st = cfg->Validate(); !st) return base::Fail(st.error());
  return cfg;
}

}  // namespace agentx::config
