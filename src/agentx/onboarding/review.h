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
  std::string Type;
  std::string Host;
  int Port = 0;
  std::string Database;
  std::string Username;
};

struct OnboardingManualChange {
  std::string Section;
  std::string Field;
  std::string Before;
  std::string After;

  bool operator==(const OnboardingManualChange&) const = default;
};

struct OnboardingAIAssistReview {
  bool Applied = true;
  std::string Summary;
  std::vector<std::string> Questions;
};

struct OnboardingReviewRecord {
  std::string Version;     // "v1"
  std::string ApprovedAt;  // RFC 3339, whole seconds, the time's own offset
  std::string ApprovedBy;
  OnboardingReviewDB DB;
  std::string Table;
  std::string ConfigPath;
  std::string ConfigHash;
  MappingReviewPayload Review;
  std::vector<OnboardingManualChange> ManualChanges;
  std::optional<OnboardingAIAssistReview> AIAssist;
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
  std::string ApprovedBy;
  std::string ConfigPath;
  config::SourceConfig Source;
  const config::Config* Config = nullptr;  // the configuration written
  TableSuggestion Suggestion;              // as approved
  std::vector<OnboardingManualChange> ManualChanges;
  const AIMappingAssistResponse* AIReply = nullptr;  // the reply applied, if any
  std::optional<ZonedTime> ApprovedAt;               // none: LocalNow()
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
