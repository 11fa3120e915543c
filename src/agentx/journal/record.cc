// One journal line: its encoding and the succession rule.
#include <fmt/format.h>

#include "agentx/journal/journal.h"
#include "agentx/journal/journal_internal.h"
#include "base/json.h"
#include "base/text.h"

namespace agentx::journal {

// Members go out in a fixed order and each value passes through AppendJSONString, so only the key
// names are literal text. The result has no line break at its end.
std::string StateJournalRecord::EncodeJSON() const {
  std::string out = "{\"agent_id\":";
  base::AppendJSONString(out, agent_id);
  out += ",\"table\":";
  base::AppendJSONString(out, table);
  out += ",\"source_seq\":";
  base::AppendJSONString(out, source_seq);
  out += ",\"state\":";
  base::AppendJSONString(out, state);
  // An empty msg_type is left out; ParseRecord leaves a missing member empty, so the record reads
  // back the same.
  if (!msg_type.empty()) {
    out += ",\"msg_type\":";
    base::AppendJSONString(out, msg_type);
  }
  out += ",\"updated_at\":";
  base::AppendJSONString(out, base::FormatRFC3339Nano(updated_at));
  out += '}';
  return out;
}

namespace internal {

// An empty prev is the start of a chain. The longest cycle is claimed, dispatched, sent to
// gateway, cleared, claimed again; some steps may be skipped forward, but claimed after claimed is
// refused, and so is anything after an unknown prev.
bool SuccessionAllowed(std::string_view prev, std::string_view next) {
  if (prev.empty()) return next == kStateClaimed || next == kStateSentToGateway;
  if (prev == kStateClaimed) {
    return next == kStateDispatched || next == kStateSentToGateway || next == kStateCleared;
  }
  if (prev == kStateDispatched) return next == kStateSentToGateway || next == kStateCleared;
  if (prev == kStateSentToGateway) return next == kStateCleared;
  if (prev == kStateCleared) return next == kStateClaimed;
  return false;
}

// Checks JSON types only: an unknown state name or an empty agent_id still parses.
base::Result<StateJournalRecord> ParseRecord(std::string_view line) {
  auto doc = base::ParseLenient(line);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type agentx.stateJournalRecord",
                                   base::JSONKindName(*doc)));
  }
  StateJournalRecord rec;
  struct Field {
    const char* name;
    std::string* dst;
  };
  std::string updated;
  const Field fields[] = {{"agent_id", &rec.agent_id}, {"table", &rec.table},       {"source_seq", &rec.source_seq},
                          {"state", &rec.state},       {"msg_type", &rec.msg_type}, {"updated_at", &updated}};
  for (const Field& f : fields) {
    const auto* v = base::FindMember(*doc, f.name);
    // A missing or null member keeps its empty default and is not an error.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into Go struct field stateJournalRecord.{} of type {}",
                                     base::JSONKindName(*v), f.name,
                                     std::string_view(f.name) == "updated_at" ? "time.Time" : "string"));
    }
    *f.dst = v->get<std::string>();
  }
  // Presence decides here, not whether the text is empty: "" still goes to the time parser, while
  // a missing or null member leaves rec.updated_at at its default.
  if (const auto* v = base::FindMember(*doc, "updated_at"); v && v->is_string()) {
    auto t = base::ParseRFC3339(updated);
    if (!t) return base::Fail(t.error());
    rec.updated_at = t->time;
  }
  return rec;
}

}  // namespace internal
}  // namespace agentx::journal
