/*
 * Turns the JSON reply of a mapping-assist service into a typed record and merges that record into
 * a table suggestion. Decoding first reads the body as the reply itself; if that fails or finds
 * nothing of substance, it takes the text out of an envelope, strips a code fence and decodes
 * again. One Reader is passed through the nested callbacks of a decode and holds its first error,
 * so a bad member deep inside fails the whole reply. Merging edits the suggestion in place, and
 * its last step settles the review flag from what the earlier steps changed or left open.
 */
#include "agentx/onboarding/assist_reply.h"

#include <algorithm>

#include <fmt/format.h>

#include "agentx/onboarding/tokens.h"
#include "base/json.h"

namespace agentx::onboarding {
namespace {

using Json = nlohmann::ordered_json;

// Member lookup in the decoder's manner: names match in any letter case and
// a later duplicate wins. Type mismatches fail the whole decode.
class Reader {
 public:
  explicit Reader(std::string where) : where_(std::move(where)) {}

  // Holds the first failure for the nested reads that share this Reader. Targets may be partly
  // filled by then, so test it before using them.
  std::optional<base::Error> err;

  // Hands `fn` lowercased names in document order, which ordered_json preserves; with "Summary"
  // followed by "summary", the second value wins. Callbacks must therefore compare against
  // lowercase names. The loop tests `err` on each turn because `fn` can fail in a nested read.
  // Null is treated as an object without members.
  template <typename Fn>
  void Members(const Json& obj, Fn&& fn) {
    if (err) return;
    if (obj.is_null()) return;
    if (!obj.is_object()) return Fail(obj, "object");
    for (auto it = obj.begin(); it != obj.end() && !err; ++it) fn(Lower(it.key()), it.value());
  }

  // Null leaves `out` untouched, so defaults survive and a null duplicate does not erase an
  // earlier value. The other readers follow the same rule.
  void String(const Json& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return Fail(v, "string");
    out = v.get<std::string>();
  }
  void Bool(const Json& v, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return Fail(v, "bool");
    out = v.get<bool>();
  }
  void Int(const Json& v, int& out) {
    if (v.is_null()) return;
    if (!v.is_number_integer()) return Fail(v, "int");
    // Reading 64 bits first lets 2147483648 be reported as an error instead of being narrowed to a
    // wrong int.
    int64_t x = v.get<int64_t>();
    if (x < INT32_MIN || x > INT32_MAX) return Fail(v, "int");
    out = static_cast<int>(x);
  }
  // Adds to `out` without clearing it, unlike the list readers, so a repeated member merges:
  // {"a":"1"} and then {"b":"2"} leaves both entries. Keys keep their letter case, and a null
  // value is stored as an empty string.
  void Map(const Json& v, StringMap& out) {
    if (v.is_null()) return;
    if (!v.is_object()) return Fail(v, "map[string]string");
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string s;
      String(it.value(), s);
      if (err) return;
      out[it.key()] = s;
    }
  }
  void Strings(const Json& v, std::vector<std::string>& out) {
    if (v.is_null()) return;
    if (!v.is_array()) return Fail(v, "[]string");
    // A repeated list replaces the earlier one. Within a list, a null element still takes a place,
    // as an empty string.
    out.clear();
    for (const auto& e : v) {
      std::string s;
      String(e, s);
      if (err) return;
      out.push_back(s);
    }
  }
  // `one` fills a default-constructed T for each element, so T needs a default constructor. When
  // `one` ignores null, as Members and String do, a null element becomes an item with default
  // values.
  template <typename T, typename Fn>
  void List(const Json& v, std::vector<T>& out, Fn&& one) {
    if (v.is_null()) return;
    if (!v.is_array()) return Fail(v, "array");
    out.clear();
    for (const auto& e : v) {
      T item;
      one(e, item);
      if (err) return;
      out.push_back(std::move(item));
    }
  }

 private:
  // Later failures are dropped, so the message names the first mismatch met in document order.
  void Fail(const Json& v, std::string_view want) {
    if (!err) {
      err =
          base::Errorf("json: cannot unmarshal {} into Go value of type {} ({})", base::JSONKindName(v), want, where_);
    }
  }
  std::string where_;
};

void ReadDecision(Reader& r, const Json& v, AIMappingDecision& d) {
  r.Members(v, [&](const std::string& k, const Json& x) {
    if (k == "standard_field")
      r.String(x, d.standard_field);
    else if (k == "column")
      r.String(x, d.column);
    else if (k == "action")
      r.String(x, d.action);
    else if (k == "reason")
      r.String(x, d.reason);
    else if (k == "confidence")
      r.String(x, d.confidence);
  });
}

void ReadRisk(Reader& r, const Json& v, AIRiskDecision& d) {
  r.Members(v, [&](const std::string& k, const Json& x) {
    if (k == "code")
      r.String(x, d.code);
    else if (k == "severity")
      r.String(x, d.severity);
    else if (k == "disposition")
      r.String(x, d.disposition);
    else if (k == "reason")
      r.String(x, d.reason);
  });
}

void ReadCustom(Reader& r, const Json& v, AICustomFieldDecision& d) {
  r.Members(v, [&](const std::string& k, const Json& x) {
    if (k == "column")
      r.String(x, d.column);
    else if (k == "label")
      r.String(x, d.label);
    else if (k == "category")
      r.String(x, d.category);
    else if (k == "reason")
      r.String(x, d.reason);
  });
}

// Decodes one reply object without looking for an envelope. An envelope passed here decodes
// without error to an empty record if its members are all unknown, which is why the caller also
// tests HasSubstance.
base::Result<AIMappingAssistResponse> DecodeReply(std::string_view body) {
  auto doc = base::ParseLenient(body);
  if (!doc) return base::Fail(doc.error());
  AIMappingAssistResponse out;
  Reader r("AIMappingAssistResponse");
  r.Members(*doc, [&](const std::string& k, const Json& x) {
    if (k == "approval_ready") {
      r.Bool(x, out.approval_ready);
    } else if (k == "table_archetype") {
      r.String(x, out.table_archetype);
    } else if (k == "summary") {
      r.String(x, out.summary);
    } else if (k == "mapping_decisions") {
      r.List(x, out.mapping_decisions, [&](const Json& e, AIMappingDecision& d) { ReadDecision(r, e, d); });
    } else if (k == "status_values") {
      r.Map(x, out.status_values);
    } else if (k == "msg_type_values") {
      r.Map(x, out.msg_type_values);
    } else if (k == "kakao_payload_map") {
      r.Map(x, out.kakao_payload_map);
    } else if (k == "incremental_column") {
      r.String(x, out.incremental_column);
    } else if (k == "state_policy") {
      // Leaves the optional empty on null, so the merge can tell an absent policy from an empty
      // object, which does set one.
      if (x.is_null()) return;
      // Starting from the value already read makes a repeated "state_policy" merge field by field
      // instead of resetting the first one.
      config::StatePolicyConfig p = out.state_policy.value_or(config::StatePolicyConfig{});
      r.Members(x, [&](const std::string& pk, const Json& px) {
        if (pk == "mode")
          r.String(px, p.mode);
        else if (pk == "journal_path")
          r.String(px, p.journal_path);
        else if (pk == "journal_compact_every")
          r.Int(px, p.journal_compact_every);
      });
      out.state_policy = p;
    } else if (k == "result_policy") {
      if (x.is_null()) return;
      AIResultPolicy p = out.result_policy.value_or(AIResultPolicy{});
      r.Members(x, [&](const std::string& pk, const Json& px) {
        if (pk == "success_codes") {
          // Null keeps `success_codes` unset, while {} sets it to an empty map; the merge keeps
          // the suggestion's codes in the first case and replaces them in the second.
          if (px.is_null()) return;
          StringMap m = p.success_codes.value_or(StringMap{});
          r.Map(px, m);
          p.success_codes = std::move(m);
        } else if (pk == "failure_code_source") {
          r.String(px, p.failure_code_source);
        }
      });
      out.result_policy = p;
    } else if (k == "custom_field_decisions") {
      r.List(x, out.custom_field_decisions, [&](const Json& e, AICustomFieldDecision& d) { ReadCustom(r, e, d); });
    } else if (k == "risk_decisions") {
      r.List(x, out.risk_decisions, [&](const Json& e, AIRiskDecision& d) { ReadRisk(r, e, d); });
    } else if (k == "sql_draft") {
      r.Members(x, [&](const std::string& dk, const Json& dx) {
        if (dk == "mode")
          r.String(dx, out.sql_draft.mode);
        else if (dk == "select_sql")
          r.String(dx, out.sql_draft.select_sql);
        else if (dk == "claim_sql")
          r.String(dx, out.sql_draft.claim_sql);
        else if (dk == "result_update_sql")
          r.String(dx, out.sql_draft.result_update_sql);
        else if (dk == "notes")
          r.Strings(dx, out.sql_draft.notes);
      });
    } else if (k == "questions") {
      r.Strings(x, out.questions);
    }
  });
  // `out` may hold members read before the failure, so it is dropped as a whole.
  if (r.err) return base::Fail(*r.err);
  return out;
}

// Tells a real reply from an object that merely decoded. Members left out of this test, such as
// `table_archetype` or `kakao_payload_map`, are not enough for a body to be accepted directly,
// though the same reply is accepted inside an envelope.
bool HasSubstance(const AIMappingAssistResponse& r) {
  return r.approval_ready || !r.summary.empty() || !r.mapping_decisions.empty() || !r.status_values.empty() ||
         !r.msg_type_values.empty() || !r.questions.empty();
}

// The text of a text-output envelope, or "" when the body is not one.
std::string ExtractResponseText(std::string_view body) {
  auto doc = base::ParseLenient(body);
  if (!doc) return "";
  std::string output_text;
  std::vector<std::string> texts;
  Reader r("envelope");
  r.Members(*doc, [&](const std::string& k, const Json& x) {
    if (k == "output_text") {
      r.String(x, output_text);
    } else if (k == "output") {
      // Builds one string per output item by joining the non-blank "text" values of its content
      // with newlines. Items without content give an empty string, which the final join skips.
      r.List(x, texts, [&](const Json& item, std::string& joined) {
        r.Members(item, [&](const std::string& ik, const Json& ix) {
          if (ik != "content") return;
          std::vector<std::string> parts;
          r.List(ix, parts, [&](const Json& c, std::string& text) {
            r.Members(c, [&](const std::string& ck, const Json& cx) {
              if (ck == "text") r.String(cx, text);
            });
          });
          // A repeated "content" member replaces the text gathered from the earlier one.
          joined.clear();
          for (const auto& p : parts) {
            if (Trim(p).empty()) continue;
            if (!joined.empty()) joined += '\n';
            joined += p;
          }
        });
      });
    }
  });
  // A type mismatch in either member gives up on the envelope, even if the other one held usable
  // text.
  if (r.err) return "";
  // A non-blank "output_text" wins over "output", wherever the two stand in the body. It is
  // returned untrimmed.
  if (!Trim(output_text).empty()) return output_text;
  std::string out;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// No word at all counts as "medium", but an unrecognized one such as "certain" drops to "low".
std::string NormalizeAIConfidence(std::string_view word) {
  std::string w = Lower(Trim(word));
  if (w.empty()) return "medium";
  if (w == "high" || w == "medium" || w == "low") return w;
  return "low";
}

// Ignores letter case, so a reply may write PHONE_NO for phone_no. The caller then stores the
// reply's spelling, not the table's.
bool IsKnownSuggestionColumn(const TableSuggestion& s, std::string_view column) {
  return std::any_of(s.columns.begin(), s.columns.end(),
                     [&](const ColumnInfo& c) { return EqualFold(c.name, column); });
}

// Compares exact text. Repeated notes and field marks collapse into one, and the first position is
// kept.
void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void Remove(std::vector<std::string>& list, const std::string& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Overwrites just the statuses that come with a non-blank value, so a blank proposal cannot erase
// a configured one. Unknown keys are ignored.
void ApplyStatusValues(config::StatusValues& v, const StringMap& proposals) {
  for (const auto& [key, value] : proposals) {
    std::string val = Trim(value);
    if (val.empty()) continue;
    std::string k = Lower(Trim(key));
    if (k == "pending")
      v.pending = val;
    else if (k == "claimed")
      v.claimed = val;
    else if (k == "sent")
      v.sent = val;
    else if (k == "done")
      v.done = val;
    else if (k == "failed")
      v.failed = val;
  }
}

}  // namespace

std::string StripJSONFence(std::string_view text) {
  std::string t = Trim(text);
  if (!t.starts_with("```")) return t;
  t = Trim(std::string_view(t).substr(3));
  if (t.size() >= 4 && Lower(t.substr(0, 4)) == "json") t = Trim(std::string_view(t).substr(4));
  // Searching from the end keeps earlier fences inside the text: "{} ``` trailing ```" gives "{}
  // ``` trailing". With no closing fence, the rest is returned whole.
  size_t close = t.rfind("```");
  if (close != std::string::npos) return Trim(std::string_view(t).substr(0, close));
  return t;
}

base::Result<AIMappingAssistResponse> DecodeAIMappingAssistResponse(std::string_view body) {
  // An error from this first attempt is discarded, since the body may still be an envelope; if no
  // text is found either, the general message below is returned.
  if (auto direct = DecodeReply(body); direct && HasSubstance(*direct)) return direct;
  std::string text = ExtractResponseText(body);
  if (Trim(text).empty()) return base::Fail(base::NewError("자동 매핑 보조 응답을 해석하지 못했습니다"));
  // No substance test here: text that decodes is accepted even when the record is nearly empty.
  auto inner = DecodeReply(StripJSONFence(text));
  if (!inner) return base::Fail(base::Wrap(inner.error(), "자동 매핑 보조 결과를 해석하지 못했습니다"));
  return inner;
}

void ApplyAIAssistResponse(TableSuggestion* s, const AIMappingAssistResponse& reply) {
  if (s == nullptr) return;
  // Set by steps that need a person to confirm them, and it stops the last step from clearing the
  // review flag. Filling a field that had no mapping, or confirming the same column, leaves it
  // false.
  bool changed = false;
  auto note = [&](const std::string& text) { AddOnce(s->notes, text); };
  auto mark = [&](const std::string& field) {
    AddOnce(s->low_confidence_fields, field);
    s->review_required = true;
  };

  for (const auto& d : reply.mapping_decisions) {
    const std::string field = Trim(d.standard_field);
    const std::string column = Trim(d.column);
    const std::string action = Lower(Trim(d.action));
    if (field.empty()) continue;
    if (action == "ask") {
      mark(field);
      changed = true;
      continue;
    }
    // Other actions, and approvals without a column, are skipped with no note or mark.
    if ((action != "approve" && action != "change") || column.empty()) continue;
    if (!IsKnownSuggestionColumn(*s, column)) {
      mark(field);
      note("자동 매핑 보조가 확인하지 못한 컬럼입니다: " + column);
      changed = true;
      continue;
    }
    // The old column must be copied before the assignment below overwrites it, or a move could not
    // be detected.
    auto prev_it = s->field_map.find(field);
    const std::string previous = prev_it == s->field_map.end() ? std::string() : Trim(prev_it->second);
    s->field_map[field] = column;
    s->field_confidence[field] = NormalizeAIConfidence(d.confidence);
    const std::string reason = Trim(d.reason);
    s->field_reasons[field] = reason.empty() ? "자동 매핑 보조" : reason;
    // The field counts as settled here. A move to another column marks it again below, so these
    // removals must come before that mark.
    Remove(s->missing_required, field);
    Remove(s->low_confidence_fields, field);
    if (!previous.empty() && !EqualFold(previous, column)) {
      mark(field);
      note(field + " 매핑 후보가 변경되어 담당자 확인이 필요합니다");
      changed = true;
    }
  }

  ApplyStatusValues(s->status_values, reply.status_values);

  for (const auto& [key, value] : reply.msg_type_values) {
    std::string k = Trim(key), v = Trim(value);
    if (!k.empty() && !v.empty()) s->msg_type_values[k] = v;
  }

  if (!Trim(reply.incremental_column).empty()) s->incremental_column = Trim(reply.incremental_column);

  // The suggestion's policy is replaced as a whole only for a supported mode. Either way the flag
  // is raised and `changed` is set, so even a ready reply leaves the policy to be reviewed.
  if (reply.state_policy) {
    const std::string mode = Trim(reply.state_policy->mode);
    if (mode == "external_journal" || mode == "final_result_only" || mode == "transition_column") {
      s->state_policy = *reply.state_policy;
      // Zero, which is also what an omitted member may leave, is replaced by an interval of 1000.
      if (s->state_policy.journal_compact_every == 0) s->state_policy.journal_compact_every = 1000;
      // Only these two modes get a default journal path; "transition_column" keeps a blank one.
      if ((mode == "final_result_only" || mode == "external_journal") && Trim(s->state_policy.journal_path).empty()) {
        s->state_policy.journal_path = "data/agent-journal.jsonl";
      }
      note("상태 처리 방식 후보는 담당자 확인이 필요합니다");
    } else {
      note("지원하지 않는 상태 처리 방식 후보가 있어 확인이 필요합니다");
    }
    s->review_required = true;
    changed = true;
  }

  if (reply.result_policy) {
    if (reply.result_policy->success_codes) s->result_policy.success_codes = *reply.result_policy->success_codes;
    if (std::string src = Trim(reply.result_policy->failure_code_source); !src.empty()) {
      s->result_policy.failure_code_source = src;
    }
    s->review_required = true;
    note("결과 처리 방식 후보는 담당자 확인이 필요합니다");
    changed = true;
  }

  for (const auto& r : reply.risk_decisions) {
    if (EqualFold(r.disposition, "block")) s->review_required = true;
    if (!r.reason.empty()) note("설치 위험 검토가 필요합니다");
  }

  for (const auto& q : reply.questions) {
    std::string t = Trim(q);
    if (t.empty()) continue;
    note("추가 확인이 필요한 항목: " + t);
    s->review_required = true;
  }

  // A reply that is not ready always ends in review. A ready one clears the flag only if nothing
  // changed and both field lists are empty; otherwise the flag keeps the value it had, and is not
  // raised here.
  if (!reply.approval_ready) {
    s->review_required = true;
  } else if (!changed && s->missing_required.empty() && s->low_confidence_fields.empty()) {
    s->review_required = false;
  }
}

}  // namespace agentx::onboarding
