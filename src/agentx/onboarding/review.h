// The approval history of an onboarding run: who approved which table and
// mapping when, the hash of the configuration written, what the operator
// changed by hand and what the mapping-assist service said. Also the masking
// of sample rows so that only shortened message texts and masked phone
// numbers are ever shown or recorded.
//
// The record never holds the database password (the source section is
// reduced to type, host, port, database and user). Pure functions; the only
// clock read is the default approval time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/config/config.h"
#include "agentx/onboarding/assist_reply.h"
#include "agentx/onboarding/bundle.h"
#include "agentx/onboarding/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace agentx::onboarding {

struct OnboardingReviewDB {
  std::string type;
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
};

struct OnboardingManualChange {
  std::string section;
  std::string field;
  std::string before;
  std::string after;

  bool operator==(const OnboardingManualChange&) const = default;
};

struct OnboardingAIAssistReview {
  bool applied = true;
  std::string summary;
  std::vector<std::string> questions;
};

struct OnboardingReviewRecord {
  std::string version;      // "v1"
  std::string approved_at;  // RFC 3339, whole seconds, the time's own offset
  std::string approved_by;
  OnboardingReviewDB db;
  std::string table;
  std::string config_path;
  std::string config_hash;
  MappingReviewPayload review;
  std::vector<OnboardingManualChange> manual_changes;
  std::optional<OnboardingAIAssistReview> ai_assist;
};

// An instant with the zone offset it is to be written in.
struct ZonedTime {
  base::Time time;
  int offset_seconds = 0;
};
// The current time with the process's local offset.
ZonedTime LocalNow();
// Go's RFC 3339 form at that offset: "2026-12-16T09:00:00Z",
// "2026-12-16T18:00:00+09:00".
std::string FormatRFC3339At(const ZonedTime& t);

struct OnboardingReviewInput {
  std::string approved_by;
  std::string config_path;
  config::SourceConfig source;
  const config::Config* config = nullptr;  // the configuration written
  TableSuggestion suggestion;              // as approved
  std::vector<OnboardingManualChange> manual_changes;
  const AIMappingAssistResponse* ai_reply = nullptr;  // the reply applied, if any
  std::optional<ZonedTime> approved_at;               // none: LocalNow()
};

// Fails only when the configuration cannot be hashed (its error as is).
base::Result<OnboardingReviewRecord> BuildOnboardingReviewRecord(const OnboardingReviewInput& in);
void WriteOnboardingReviewRecord(base::JSONWriter& w, const OnboardingReviewRecord& r);

// The operator's edits, comparing the first suggestion with the approved
// one: field map, Kakao payload map, message types, status values (each
// key by key, values compared trimmed), then state mode and send-time column.
std::vector<OnboardingManualChange> CompareSuggestionChanges(const TableSuggestion& before,
                                                             const TableSuggestion& after);
std::vector<OnboardingManualChange> CompareStringMaps(std::string_view section, const StringMap& before,
                                                      const StringMap& after);

// Rows with every value masked by the field its column is mapped to.
std::vector<StringMap> MaskPreviewRows(const std::vector<StringMap>& rows, const TableSuggestion& s);
// Phones masked, message texts shortened to 24 characters with their length,
// payloads reduced to their length, anything else cut at 48 characters.
std::string MaskReviewValue(std::string_view field, std::string_view value);

}  // namespace agentx::onboarding
