/*
 * Builds the record of an approved onboarding run and writes it as JSON, finds what changed
 * between two suggestions, and masks sample rows. The builder settles the time and the
 * configuration hash first, then copies the rest into a plain record that the writer takes as a
 * separate step. It takes the manual changes ready made, so a caller compares the suggestions
 * beforehand. Row masking first works out which field's rule each mapped column follows, then
 * masks the values one by one. Nothing is kept between calls.
 */
#include "agentx/onboarding/review.h"

#include <time.h>

#include <set>

#include "agentx/dbutil/unicode_case.h"
#include "agentx/onboarding/assist_request.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::onboarding {
namespace {

// The first `n` code points of `s` (an invalid byte counts as one and comes
// out as U+FFFD).
std::string FirstRunes(std::string_view s, size_t n) {
  std::string out;
  size_t pos = 0;
  // The index counts code points while pos counts bytes: a Hangul syllable moves them by 1 and 3.
  // The cut therefore never falls inside a valid UTF-8 sequence, and a shorter text simply ends
  // the loop early.
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    base::DecodedRune r = base::DecodeRune(s, pos);
    base::AppendRune(out, r.rune);
    pos += static_cast<size_t>(r.size);
  }
  return out;
}

std::string ReviewTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// How much of a value a field's masking rule hides, for columns that two
// fields share.
int MaskStrictness(std::string_view field) {
  // Only the order of these numbers matters. The ranks follow MaskReviewValue: a payload shows its
  // length alone, a phone number is starred, a message keeps its first 24 characters, and other
  // fields keep up to 48. A new rule there needs a rank here too.
  if (field == "kakao_payload") return 3;
  if (field == "phone" || field == "callback") return 2;
  if (field == "message" || field == "kakao_alt_msg") return 1;
  return 0;
}

void WriteManualChange(base::JSONWriter& w, const OnboardingManualChange& c) {
  w.BeginObject()
      .Field("section", c.section)
      .Field("field", c.field)
      .FieldOmitEmpty("before", c.before)
      .FieldOmitEmpty("after", c.after)
      .EndObject();
}

}  // namespace

ZonedTime LocalNow() {
  base::Time now = base::Now();
  const time_t secs = static_cast<time_t>(base::UnixNanos(now) / 1'000'000'000);
  struct tm tm {};
  // tm_gmtoff is the offset in force at this very instant, daylight saving included, in seconds
  // east of UTC.
  localtime_r(&secs, &tm);
  return {now, static_cast<int>(tm.tm_gmtoff)};
}

std::string FormatRFC3339At(const ZonedTime& t) {
  // Shift the instant by the offset and format the shifted wall clock as if
  // it were UTC, then put the offset in place of the "Z".
  const auto shifted = t.time + std::chrono::seconds(t.offset_seconds);
  std::string text = base::FormatRFC3339(shifted, /*utc=*/true);
  if (t.offset_seconds == 0) return text;
  // This relies on the UTC form ending in "Z". Offset zero has already returned, so its "Z" stays.
  text.pop_back();  // "Z"
  // The sign is taken off before dividing, or the hours and minutes would each carry their own.
  // For -12600, off is 12600, giving 3 hours and 210 % 60 = 30 minutes, written "-03:30".
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  text += fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  return text;
}

base::Result<OnboardingReviewRecord> BuildOnboardingReviewRecord(const OnboardingReviewInput& in) {
  const ZonedTime at = in.approved_at ? *in.approved_at : LocalNow();
  // Hashing comes before anything is filled in, so a failure, such as a null configuration,
  // returns no partial record.
  auto hash = RuntimeConfigHash(in.config);
  if (!hash) return base::Fail(hash.error());
  OnboardingReviewRecord r;
  r.version = "v1";
  r.approved_at = FormatRFC3339At(at);
  r.approved_by = ReviewTrimmed(in.approved_by);
  if (r.approved_by.empty()) r.approved_by = "unknown";
  // The values are matched by position to OnboardingReviewDB. Swapping two of the strings would
  // still compile, so keep the order of its fields.
  r.db = {in.source.db_type, in.source.host, in.source.port, in.source.database, in.source.username};
  r.table = in.suggestion.full_name;
  r.config_path = in.config_path;
  r.config_hash = *hash;
  r.review = BuildMappingReviewPayload(in.suggestion);
  r.manual_changes = in.manual_changes;
  // The summary and questions are copied, so the record does not need the reply to outlive this
  // call. With no reply, ai_assist stays unset and the writer leaves the member out.
  if (in.ai_reply != nullptr)
    r.ai_assist = OnboardingAIAssistReview{true, in.ai_reply->summary, in.ai_reply->questions};
  return r;
}

void WriteOnboardingReviewRecord(base::JSONWriter& w, const OnboardingReviewRecord& r) {
  // The read_only texts are constants, the same in each record. The chain ends on the key
  // "review", so WriteMappingReviewPayload must come next to supply its value.
  w.BeginObject()
      .Field("version", r.version)
      .Field("approved_at", r.approved_at)
      .Field("approved_by", r.approved_by)
      .Key("db")
      .BeginObject()
      .Field("type", r.db.type)
      .Field("host", r.db.host)
      .FieldOmitEmpty("port", r.db.port)
      .Field("database", r.db.database)
      .FieldOmitEmpty("username", r.db.username)
      .EndObject()
      .Field("table", r.table)
      .Field("config_path", r.config_path)
      .Field("config_hash", r.config_hash)
      .Key("read_only")
      .BeginObject()
      .Field("discovery_mode", "metadata/sample SELECT only")
      .Field("query_guard", "ValidateReadOnlySelect")
      .Field("dry_run_mode", "test-poll SELECT only; no status UPDATE and no GW send")
      .EndObject()
      .Key("review");
  WriteMappingReviewPayload(w, r.review);
  if (!r.manual_changes.empty()) w.Key("manual_changes").ArrayOf(r.manual_changes, WriteManualChange);
  if (r.ai_assist) {
    w.Key("ai_assist")
        .BeginObject()
        .Field("applied", r.ai_assist->applied)
        .FieldOmitEmpty("summary", r.ai_assist->summary)
        .FieldOmitEmpty("questions", r.ai_assist->questions)
        .EndObject();
  }
  w.EndObject();
}

std::vector<OnboardingManualChange> CompareStringMaps(std::string_view section, const StringMap& before,
                                                      const StringMap& after) {
  // Collecting the keys of both maps in a set visits each once and in ascending order, so the
  // result order does not depend on which side has the key.
  std::set<std::string> keys;
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);
  std::vector<OnboardingManualChange> out;
  for (const auto& k : keys) {
    auto b = before.find(k);
    auto a = after.find(k);
    // A missing key counts as an empty value. Adding or removing a key whose value is blank is
    // therefore no change, and a real change is recorded with trimmed texts.
    std::string bv = b == before.end() ? "" : ReviewTrimmed(b->second);
    std::string av = a == after.end() ? "" : ReviewTrimmed(a->second);
    if (bv != av) out.push_back({std::string(section), k, bv, av});
  }
  return out;
}

std::vector<OnboardingManualChange> CompareSuggestionChanges(const TableSuggestion& before,
                                                             const TableSuggestion& after) {
  std::vector<OnboardingManualChange> out;
  auto add = [&out](std::vector<OnboardingManualChange> part) {
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  };
  add(CompareStringMaps("field_map", before.field_map, after.field_map));
  add(CompareStringMaps("kakao_payload_map", before.kakao_payload_map, after.kakao_payload_map));
  add(CompareStringMaps("msg_type_values", before.msg_type_values, after.msg_type_values));
  // The status struct is turned into a map so that it is compared key by key like the other
  // sections.
  add(CompareStringMaps("status_values", StatusValueMap(before.status_values), StatusValueMap(after.status_values)));
  // Trimming serves the comparison only: the texts recorded here, and for the send-time column
  // below, keep their white space, unlike those from CompareStringMaps.
  if (ReviewTrimmed(before.state_policy.mode) != ReviewTrimmed(after.state_policy.mode)) {
    out.push_back({"state_policy", "mode", before.state_policy.mode, after.state_policy.mode});
  }
  if (ReviewTrimmed(before.send_time_column) != ReviewTrimmed(after.send_time_column)) {
    out.push_back({"send_time_column", "send_time_column", before.send_time_column, after.send_time_column});
  }
  return out;
}

std::string MaskReviewValue(std::string_view field, std::string_view value) {
  const std::string v = ReviewTrimmed(value);
  // Blank input ends here, so it gives an empty string and not a label such as "[text 0 chars]".
  if (v.empty()) return v;
  const size_t n = base::RuneCount(v);
  if (field == "phone" || field == "callback") return MaskPhoneSample(v);
  if (field == "message" || field == "kakao_alt_msg") {
    // n counts code points, not bytes. A text of 24 is shown whole; at 25 it is cut to 24 and gets
    // "...".
    if (n < 25) return fmt::format("[text {} chars] {}", n, v);
    return fmt::format("[text {} chars] {}...", n, FirstRunes(v, 24));
  }
  if (field == "kakao_payload") return fmt::format("[payload {} chars]", n);
  if (n <= 48) return v;
  return FirstRunes(v, 48) + "...";
}

std::vector<StringMap> MaskPreviewRows(const std::vector<StringMap>& rows, const TableSuggestion& s) {
  std::vector<StringMap> out;
  if (rows.empty()) return out;
  // Column (upper case) -> the field whose masking rule it follows. A
  // column that two fields name follows the stricter rule of the two, so a
  // phone number mapped a second time as, say, a title stays masked; a
  // payload column always follows the payload rule.
  StringMap index;
  for (const auto& [field, column] : s.field_map) {
    if (base::TrimSpace(column).empty()) continue;
    // A new slot starts empty and takes the first field. After that only a strictly higher rank
    // replaces it: "message" (1) gives way to "phone" (2), but "title" (0) does not displace
    // "phone".
    std::string& slot = index[dbutil::ToUpperUnicode(column)];
    if (slot.empty() || MaskStrictness(field) > MaskStrictness(slot)) slot = field;
  }
  // This must run after the loop above, because the plain assignment overrides whatever rule a
  // column got there.
  for (const auto& [key, column] : s.kakao_payload_map) {
    if (!base::TrimSpace(column).empty()) index[dbutil::ToUpperUnicode(column)] = "kakao_payload";
  }
  for (const auto& row : rows) {
    StringMap masked;
    for (const auto& [column, value] : row) {
      // Row columns are looked up in upper case, as the index was built, but the masked row keeps
      // its own spelling. A column without an entry passes an empty field name and gets the
      // general 48-character cut.
      auto it = index.find(dbutil::ToUpperUnicode(column));
      masked[column] = MaskReviewValue(it == index.end() ? std::string_view() : std::string_view(it->second), value);
    }
    out.push_back(std::move(masked));
  }
  return out;
}

}  // namespace agentx::onboarding
