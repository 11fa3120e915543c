#include "agentx/durable/timestamp.h"

namespace agentx::durable {
namespace {
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
}  // namespace

std::string FormatTimestamp(const Timestamp& t) {
  if (!t.present) return std::string(kZeroText);
  return base::FormatRFC3339Nano(t.time);
}

base::Result<Timestamp> ParseTimestamp(std::string_view text) {
  if (text == kZeroText) return Timestamp{};
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return base::Fail(parsed.error());
  // Go keeps the zone a text was written in: only "Z" reads back as UTC.
  return Timestamp{parsed->time, true, parsed->zulu};
}

}  // namespace agentx::durable
