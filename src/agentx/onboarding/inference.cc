/*
 * Turns sampled values and a finished field map into status codes, message-type codes, runtime
 * policies and the raw Kakao columns of a table. Codes start as placeholders; PickSample replaces
 * one when a sample resembles a keyword, and a set of used samples, shared by the picks of one
 * call, keeps a sample from filling two slots. ApplyLegacySchemaProfiles works on those codes and
 * fills remaining gaps, and InferRuntimePolicies compares the result, so the order is infer,
 * apply, then choose policies. Apart from constants built on first use, the functions keep no
 * state.
 */
#include "agentx/onboarding/inference.h"

#include <fmt/format.h>

#include "agentx/onboarding/fields.h"
#include "agentx/onboarding/tokens.h"

namespace agentx::onboarding {
namespace {

// The views point at string literals and own nothing; a row built from a temporary string would
// dangle.
struct TypeKeywords {
  std::string_view key;
  std::string_view placeholder;
  std::vector<std::string_view> keywords;
};

// Row order is priority, because InferMsgTypeValues lets earlier rows take samples first. A lone
// sample FB goes to kakao_friend through its keyword F, before kakao_brand_basic, which lists FB
// itself, is tried.
const std::vector<TypeKeywords>& MsgTypeKeywords() {
  // Built once and never destroyed, so the returned reference stays valid even while other statics
  // are torn down at exit.
  static const auto* table = new std::vector<TypeKeywords>{
      {"sms", "__SMS__", {"SMS", "S"}},
      {"lms", "__LMS__", {"LMS", "L"}},
      {"mms", "__MMS__", {"MMS", "M"}},
      {"kakao_alim", "__KAKAO_ALIM__", {"ALIM", "AT", "K"}},
      {"kakao_alim_image", "__KAKAO_ALIM_IMAGE__", {"ALIMIMAGE", "A"}},
      {"kakao_friend", "__KAKAO_FRIEND__", {"FRIEND", "FT", "F"}},
      {"kakao_friend_image", "__KAKAO_FRIEND_IMAGE__", {"FRIENDIMAGE", "FI", "G"}},
      {"kakao_friend_wide", "__KAKAO_FRIEND_WIDE__", {"FRIENDWIDE", "FW", "H"}},
      {"kakao_brand_basic", "__KAKAO_BRAND_BASIC__", {"BRANDBASIC", "BRAND_BASIC", "BASICBIZ", "FB", "BB"}},
      {"kakao_brand_free", "__KAKAO_BRAND_FREE__", {"BRANDFREE", "BRAND_FREE", "FREEBIZ", "FE", "BF"}},
  };
  return *table;
}

const StringMap& LegacyDorvanCodes() {
  static const auto* m = new StringMap{
      {"sms", "S"},
      {"lms", "L"},
      {"mms", "M"},
      {"kakao_alim", "K"},
      {"kakao_alim_image", "A"},
      {"kakao_friend", "F"},
      {"kakao_friend_image", "G"},
      {"kakao_friend_wide", "H"},
      {"kakao_brand_basic", "BB"},
      {"kakao_brand_free", "BF"},
  };
  return *m;
}

// Gives twelve entries: the five listed first and seven Kakao kinds that share one code. The two
// failover keys have no row in MsgTypeKeywords.
StringMap DefaultSuccessCodes() {
  StringMap m{
      {"sms", "6"}, {"lms", "1000"}, {"mms", "1000"}, {"kakao_failover_sms", "7830"}, {"kakao_failover_lms", "7831"}};
  for (std::string_view k : {"kakao_alim", "kakao_alim_image", "kakao_friend", "kakao_friend_image",
                             "kakao_friend_wide", "kakao_brand_basic", "kakao_brand_free"}) {
    m[std::string(k)] = "1800";
  }
  return m;
}

std::string JoinSamples(const std::vector<std::string>& samples) {
  std::string out;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i) out += ", ";
    out += samples[i];
  }
  return out;
}

std::string MappedColumn(const StringMap& field_map, const std::string& field) {
  auto it = field_map.find(field);
  return it == field_map.end() ? std::string() : it->second;
}

// Returns a reference into the caller's map, or to one shared empty vector, so the result must not
// outlive that map.
const std::vector<std::string>& SamplesOf(const SampleMap& samples, const std::string& column) {
  static const std::vector<std::string> kNone;
  auto it = samples.find(column);
  return it == samples.end() ? kNone : it->second;
}

}  // namespace

bool IsPlaceholder(std::string_view value) { return value.substr(0, 2) == "__"; }

// Containment is tested both ways: READY1 fits the keyword READY, and the short sample R fits
// PROC. The sample comes back in its own spelling while `used` keeps the normalised form, so wait
// and WAIT count as one.
std::optional<std::string> PickSample(const std::vector<std::string>& samples, std::set<std::string>& used,
                                      std::span<const std::string_view> keywords) {
  for (std::string_view kw : keywords) {
    const std::string k = NormalizeToken(kw);
    for (const auto& sample : samples) {
      const std::string n = NormalizeToken(sample);
      // A sample that normalises to nothing is skipped, since an empty string would count as
      // contained in any keyword.
      if (n.empty() || used.contains(n)) continue;
      if (n == k || Contains(n, k) || Contains(k, n)) {
        used.insert(n);
        return sample;
      }
    }
  }
  return std::nullopt;
}

// Compares whole normalised values, unlike PickSample: a sample 1000 does not count as 100.
bool ContainsSample(const std::vector<std::string>& samples, std::string_view value) {
  const std::string v = NormalizeToken(value);
  if (v.empty()) return false;
  for (const auto& s : samples) {
    if (NormalizeToken(s) == v) return true;
  }
  return false;
}

// All slots draw on one `used` set, so an earlier slot wins a sample that would fit several. One
// slot left as a placeholder is enough to produce the note.
std::pair<config::StatusValues, std::string> InferStatusValues(const std::vector<std::string>& samples) {
  config::StatusValues v{"__PENDING__", "__CLAIMED__", "__SENT__", "__DONE__", "__FAILED__"};
  if (samples.empty()) return {v, "status_values는 실제 상태값 확인 후 보정 필요"};
  std::set<std::string> used;
  auto pick = [&](std::string& slot, std::initializer_list<std::string_view> kws) {
    // The array behind the initializer list lives until the pick call ends, which is long enough
    // for the span. Without a match the slot keeps its placeholder.
    if (auto s = PickSample(samples, used, std::span<const std::string_view>(kws.begin(), kws.size()))) slot = *s;
  };
  pick(v.pending, {"PENDING", "WAIT", "READY", "NEW", "0", "1"});
  pick(v.claimed, {"CLAIM", "LOCK", "PROC", "WORK", "2"});
  pick(v.sent, {"SENT", "SEND", "DISPATCH", "3"});
  pick(v.done, {"DONE", "SUCCESS", "COMPLETE", "DELIV", "4"});
  pick(v.failed, {"FAIL", "ERROR", "REJECT", "9", "8", "F"});
  std::string note;
  for (const auto* x : {&v.pending, &v.claimed, &v.sent, &v.done, &v.failed}) {
    if (IsPlaceholder(*x)) {
      note = "status 후보 샘플: " + JoinSamples(samples);
      break;
    }
  }
  return {v, note};
}

std::pair<StringMap, std::string> InferMsgTypeValues(const std::vector<std::string>& samples) {
  StringMap codes;
  for (const auto& t : MsgTypeKeywords()) codes[std::string(t.key)] = std::string(t.placeholder);
  if (samples.empty()) return {codes, "msg_type_values는 실제 타입 코드 확인 후 보정 필요"};
  std::set<std::string> used;
  for (const auto& t : MsgTypeKeywords()) {
    if (auto s = PickSample(samples, used, t.keywords)) codes[std::string(t.key)] = *s;
  }
  std::string note;
  // Only these three kinds decide the note; an unresolved Kakao kind keeps its placeholder without
  // one.
  for (const char* k : {"sms", "lms", "mms"}) {
    if (IsPlaceholder(codes[k])) {
      note = "msg_type 후보 샘플: " + JoinSamples(samples);
      break;
    }
  }
  return {codes, note};
}

// Each of the three signs is enough, and the schema name is ignored. The last sign needs both
// columns, and an unmapped field yields an empty name that equals neither.
bool IsLegacyDorvanSchema(std::string_view, std::string_view table, const StringMap& field_map) {
  if (Contains(NormalizeToken(table), "smsqsend")) return true;
  if (NormalizeToken(MappedColumn(field_map, "status")) == "rsv1") return true;
  return NormalizeToken(MappedColumn(field_map, "result_code")) == "statuscode" &&
         NormalizeToken(MappedColumn(field_map, "msg_type")) == "msgtype";
}

// Codes already found are kept; missing, empty and placeholder entries are replaced. The loop runs
// over the constant table, so adding keys to `codes` cannot disturb it.
void FillLegacyDorvanMsgTypes(StringMap& codes) {
  for (const auto& [key, code] : LegacyDorvanCodes()) {
    auto it = codes.find(key);
    if (it == codes.end() || it->second.empty() || IsPlaceholder(it->second)) codes[key] = code;
  }
}

std::vector<std::string> ApplyLegacySchemaProfiles(std::string_view schema, std::string_view table,
                                                   const StringMap& field_map, const SampleMap& samples,
                                                   config::StatusValues& status, StringMap& codes) {
  if (!IsLegacyDorvanSchema(schema, table, field_map)) return {};
  // These comparisons name the exact placeholders InferStatusValues writes, so both places must
  // change together. Done is settled before failed, because failed may copy it below.
  if (status.pending == "__PENDING__") status.pending = "1";
  if (status.claimed == "__CLAIMED__") status.claimed = "2";
  if (status.sent == "__SENT__") status.sent = "3";
  if (status.done == "__DONE__") status.done = "4";
  std::vector<std::string> notes;
  const auto& status_samples = SamplesOf(samples, MappedColumn(field_map, "status"));
  // The placeholder needs its own test because ContainsSample normalises: __FAILED__ becomes
  // failed and would match a real sample FAILED. A failed code absent from the samples is replaced
  // too.
  if (status.failed == "__FAILED__" || !ContainsSample(status_samples, status.failed)) {
    // This layout writes one "received" code for both outcomes; the result
    // code column tells success from failure.
    status.failed = status.done;
    notes.emplace_back(
        "기존 Dorvan형 테이블 전환: Rsv1=4는 성공/실패 공통 결과수신완료로 보고 status_code로 최종 성공 여부를 "
        "판단합니다.");
  }
  FillLegacyDorvanMsgTypes(codes);
  return notes;
}

RuntimePolicies InferRuntimePolicies(const StringMap& field_map, const SampleMap& samples,
                                     const config::StatusValues& status) {
  RuntimePolicies p;
  p.state.mode = "transition_column";
  p.state.journal_path = "data/agent-journal.jsonl";
  p.state.journal_compact_every = 1000;
  p.result.success_codes = DefaultSuccessCodes();
  p.result.failure_code_source = "gateway_report";

  const std::string s = Trim(MappedColumn(field_map, "status"));
  const std::string r = Trim(MappedColumn(field_map, "result_code"));
  const std::string n = NormalizeToken(s);
  // A status column named like STATUS_CODE counts as combined even when result_code is mapped to
  // another column.
  const bool combined = EqualFold(s, r) || ContainsAny(n, {"statuscode", "resultcode", "reportcode"});
  const auto& status_samples = SamplesOf(samples, s);
  bool shows_results = false;
  for (std::string_view code : {"100", "6", "1000", "1800"}) {
    if (ContainsSample(status_samples, code)) shows_results = true;
  }
  // The emptiness test matters because two unmapped fields both give empty names, which compare
  // equal and set `combined`.
  if (!s.empty() && (combined || shows_results)) {
    p.state.mode = "final_result_only";
    p.note = fmt::format("상태/결과 겸용 컬럼({}) 감지: final_result_only + Agent journal 권장", s);
  } else if (status.pending == status.claimed || status.pending == status.sent) {
    // With pending equal to claimed or sent, the status value cannot show that a row has moved on.
    // Unresolved placeholders differ from one another, so they do not lead here.
    p.state.mode = "final_result_only";
    p.note = "claimed/sent 전이값이 불명확해 final_result_only + Agent journal 권장";
  } else {
    p.note = "상태 전이 전용 컬럼으로 추정: transition_column 권장";
  }
  return p;
}

// Aliases are tried in order for each key and the first one present decides. Columns are not
// marked as used, so keys sharing an alias share the column; keys without a match are left out.
StringMap InferKakaoPayloadMap(const std::vector<ColumnInfo>& columns) {
  std::map<std::string, std::string> by_name;
  for (const auto& c : columns) {
    std::string n = NormalizeToken(c.name);
    if (!n.empty()) by_name.emplace(n, c.name);  // the first column of a name wins
  }
  StringMap out;
  for (const auto& entry : KakaoPayloadKeyAliases()) {
    for (std::string_view alias : entry.aliases) {
      auto it = by_name.find(NormalizeToken(alias));
      if (it != by_name.end()) {
        out[std::string(entry.key)] = it->second;
        break;
      }
    }
  }
  return out;
}

// A missing key or a blank value counts as unresolved; an empty key list gives true.
bool HasResolvedMsgTypes(const StringMap& codes, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = codes.find(std::string(k));
    if (it == codes.end()) return false;
    std::string v = Trim(it->second);
    if (v.empty() || IsPlaceholder(v)) return false;
  }
  return true;
}

}  // namespace agentx::onboarding
