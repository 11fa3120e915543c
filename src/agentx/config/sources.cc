// Expansion of `sources` into source profiles: each entry is laid over a
// copy of the root, so a profile names only what differs from the root.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "base/text.h"

namespace agentx::config {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A blank entry counts as unset and keeps the root's text, so an entry cannot clear a root value;
// other text is stored trimmed.
void OverlayText(const std::string& entry, std::string& target) {
  if (!Blank(entry)) target = std::string(base::TrimSpace(entry));
}

// Merges key by key, unlike the maps that Overlay replaces whole. Normalizing the entry's keys
// makes its "SMS" overwrite the root's "sms" instead of sitting beside it.
void MergeResultPolicy(const ResultPolicyConfig& entry, ResultPolicyConfig& target) {
  for (const auto& [key, code] : entry.success_codes) target.success_codes[NormalizeMsgTypeKey(key)] = code;
  if (!entry.failure_code_source.empty()) target.failure_code_source = entry.failure_code_source;
}

void Overlay(const TableSourceConfig& e, Config& c) {
  OverlayText(e.table, c.table);
  OverlayText(e.order_by, c.order_by);
  OverlayText(e.send_time_column, c.send_time_column);
  OverlayText(e.where_extra, c.where_extra);
  if (e.poll_interval > base::Duration::zero()) c.poll_interval = e.poll_interval;
  if (e.batch_size > 0) c.batch_size = e.batch_size;
  if (e.send_concurrency > 0) c.send_concurrency = e.send_concurrency;
  if (!e.field_map.empty()) c.field_map = e.field_map;
  if (!e.msg_type_values.empty()) c.msg_type_values = e.msg_type_values;
  if (!e.kakao_payload_map.empty()) c.kakao_payload_map = e.kakao_payload_map;
  const StatusValues& s = e.status_values;
  // One non-empty value replaces all five: an entry with only pending "W" leaves claimed empty,
  // which validation then refuses.
  if (!s.pending.empty() || !s.claimed.empty() || !s.sent.empty() || !s.done.empty() || !s.failed.empty()) {
    c.status_values = s;
  }
  const StatePolicyConfig& sp = e.state_policy;
  if (!sp.mode.empty()) c.state_policy.mode = sp.mode;
  if (!sp.journal_path.empty()) c.state_policy.journal_path = sp.journal_path;
  // Only zero means unset here, while the sizes above must be positive to count.
  if (sp.journal_compact_every != 0) c.state_policy.journal_compact_every = sp.journal_compact_every;
  if (!e.result_policy.success_codes.empty() || !e.result_policy.failure_code_source.empty()) {
    MergeResultPolicy(e.result_policy, c.result_policy);
  }
  if (!Blank(e.static_msg_type)) c.static_msg_type = NormalizeMsgTypeKey(e.static_msg_type);
}

}  // namespace

base::Result<std::vector<Config>> Config::SourceConfigs() const {
  if (sources.empty()) return std::vector<Config>{*this};
  std::vector<Config> out;
  out.reserve(sources.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < sources.size(); ++i) {
    const TableSourceConfig& entry = sources[i];
    std::string id = NormalizeSourceID(entry.id);
    // An id of "+++" normalizes to nothing, so the table name is used, then the one-based
    // position.
    if (id.empty()) id = NormalizeSourceID(entry.table);
    if (id.empty()) id = fmt::format("source{}", i + 1);
    // Compared after normalizing, since "Orders" and "orders " are one id.
    if (!seen.insert(id).second) return base::Fail(base::Errorf("sources id 중복: {}", id));

    Config c = *this;
    // The copy brings the root's list along; a profile must hold none, as it is itself a single
    // source.
    c.sources.clear();
    c.source_id = id;
    c.source_seq_prefix = id + ":";
    Overlay(entry, c);
    // Runs after the overlay, so an entry that switches to a journal mode gets the default path
    // that the check below looks for.
    c.ApplyDefaults();
    // Profiles must not share one journal file: the default path gets the id.
    if (c.UsesJournalPolicy() && c.state_policy.journal_path == kDefaultJournalPath &&
        Blank(entry.state_policy.journal_path)) {
      // An entry that names the default path itself keeps it.
      c.state_policy.journal_path = fmt::format("data/agent-journal-{}.jsonl", id);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace agentx::config
