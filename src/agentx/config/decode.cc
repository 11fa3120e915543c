// YAML text -> Config, with libfyaml.
//
// The document may be a decrypted configuration holding the gateway token
// and the database password, so no error text here ever quotes the input:
// libfyaml's own diagnostics are collected (never printed), reduced to line,
// column and message with any quoted fragment blanked, and kind errors name
// the key path and the kinds, not the value.
#include <libfyaml.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "agentx/config/yaml_scalar.h"

namespace agentx::config {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr int kMaxMergeDepth = 16;
// Mapping pairs the decoder may visit, merged ones counted each time. A real
// configuration stays far below; merge keys over aliases can otherwise grow
// the walk geometrically with every level.
constexpr int64_t kMaxVisitedPairs = 100000;

std::string_view ScalarText(fy_node* n) {
  size_t len = 0;
  const char* p = fy_node_get_scalar(n, &len);
  return p ? std::string_view(p, len) : std::string_view();
}

// A scalar whose meaning YAML's core schema decides (not quoted, no !!str).
bool IsPlain(fy_node* n) {
  if (fy_node_get_style(n) != FYNS_PLAIN) return false;
  size_t len = 0;
  const char* tag = fy_node_get_tag(n, &len);
  return !(tag && std::string_view(tag, len) == kStrTag);
}

int LineOf(fy_node* n, int fallback) {
  if (n == nullptr || !fy_node_is_scalar(n)) return fallback;
  fy_token* t = fy_node_get_scalar_token(n);
  if (t == nullptr) return fallback;
  const fy_mark* m = fy_token_start_mark(t);
  return m ? m->line + 1 : fallback;
}

enum class Kind { kNull, kBool, kInt, kFloat, kStr, kSeq, kMap };

const char* KindTag(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kStr:
      return "!!str";
    case Kind::kSeq:
      return "!!seq";
    case Kind::kMap:
      return "!!map";
  }
  return "!!str";
}

Kind Resolve(fy_node* n) {
  if (n == nullptr) return Kind::kNull;
  if (fy_node_is_mapping(n)) return Kind::kMap;
  if (fy_node_is_sequence(n)) return Kind::kSeq;
  if (!IsPlain(n)) return Kind::kStr;
  const std::string_view s = ScalarText(n);
  if (s.empty() || yaml::IsNullWord(s)) return Kind::kNull;
  bool b;
  if (yaml::IsCoreBool(s, &b)) return Kind::kBool;
  if (yaml::ParseInt(s)) return Kind::kInt;
  if (yaml::ParseFloat(s)) return Kind::kFloat;
  return Kind::kStr;
}

// libfyaml's message with every '...' fragment blanked: some messages quote
// a character or an escape of the input.
std::string RedactDiagMessage(std::string_view msg) {
  std::string out;
  bool quoted = false;
  for (char c : msg) {
    if (c == '\'') {
      out += quoted ? "'" : "'...";
      quoted = !quoted;
      continue;
    }
    if (!quoted) out.push_back(c);
  }
  if (quoted) out.push_back('\'');
  return out;
}

struct Loc {
  int line;
  std::string path;
};

Loc Child(const Loc& parent, std::string_view key, int line) {
  return {line, parent.path.empty() ? std::string(key) : parent.path + "." + std::string(key)};
}

class Decoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }
  bool exhausted() const { return exhausted_; }

  void Root(fy_node* n, Config& c) {
    Fields(n, {1, ""}, "config.Config", [&](std::string_view k, fy_node* v, const Loc& l) {
      if (k == "agent_id")
        Text(v, l, c.agent_id);
      else if (k == "gateway")
        Gateway(v, l, c.gateway);
      else if (k == "control")
        Control(v, l, c.control);
      else if (k == "source")
        Source(v, l, c.source);
      else if (k == "sources")
        Sources(v, l, c.sources);
      else if (k == "table")
        Text(v, l, c.table);
      else if (k == "poll_interval")
        Dur(v, l, c.poll_interval);
      else if (k == "batch_size")
        Int(v, l, c.batch_size);
      else if (k == "send_concurrency")
        Int(v, l, c.send_concurrency);
      else if (k == "report_concurrency")
        Int(v, l, c.report_concurrency);
      else if (k == "order_by")
        Text(v, l, c.order_by);
      else if (k == "field_map")
        Map(v, l, c.field_map);
      else if (k == "status_values")
        Status(v, l, c.status_values);
      else if (k == "msg_type_values")
        Map(v, l, c.msg_type_values);
      else if (k == "state_policy")
        StatePolicy(v, l, c.state_policy);
      else if (k == "result_policy")
        ResultPolicy(v, l, c.result_policy);
      else if (k == "static_msg_type")
        Text(v, l, c.static_msg_type);
      else if (k == "kakao_payload_map")
        Map(v, l, c.kakao_payload_map);
      else if (k == "reconnect")
        Reconnect(v, l, c.reconnect);
      else if (k == "poll_timeout")
        Dur(v, l, c.poll_timeout);
      else if (k == "claimed_recovery")
        Dur(v, l, c.claimed_recovery);
      else if (k == "claimed_max_age")
        Dur(v, l, c.claimed_max_age);
      else if (k == "status_log_interval")
        Dur(v, l, c.status_log_interval);
      else if (k == "send_time_column")
        Text(v, l, c.send_time_column);
      else if (k == "where_extra")
        Text(v, l, c.where_extra);
      else if (k == "validation")
        Validation(v, l, c.validation);
      else if (k == "kakao_failover")
        KakaoFailover(v, l, c.kakao_failover);
      else if (k == "history")
        History(v, l, c.history);
      else if (k == "mms")
        MMS(v, l, c.mms);
    });
  }

  void Fail(const Loc& l, std::string_view msg) { errors_.push_back(fmt::format("line {}: {}", l.line, msg)); }

 private:
  using FieldFn = std::function<void(std::string_view key, fy_node* value, const Loc& loc)>;

  static fy_node* Deref(fy_node* n) {
    int hops = 0;
    while (n != nullptr && fy_node_is_alias(n) && hops++ < kMaxMergeDepth) n = fy_node_resolve_alias(n);
    return n;
  }

  bool CheckAlias(fy_node* raw, const Loc& l) {
    if (raw != nullptr && fy_node_is_alias(raw) && Deref(raw) == nullptr) {
      Fail(l, fmt::format("unknown anchor ({})", l.path));
      return false;
    }
    return true;
  }

  void KindError(Kind got, const char* want, const Loc& l) {
    Fail(l, fmt::format("cannot unmarshal {} into {} ({})", KindTag(got), want, l.path.empty() ? "<root>" : l.path));
  }

  // Absent, empty or null: the field keeps its zero value.
  static bool IsEmpty(fy_node* n) {
    if (n == nullptr) return true;
    if (!fy_node_is_scalar(n)) return false;
    const std::string_view s = ScalarText(n);
    return s.empty() || (IsPlain(n) && yaml::IsNullWord(s));
  }

  // Walks a mapping's pairs, merge keys ("<<") first so that the mapping's
  // own keys win over merged ones.
  void Fields(fy_node* raw, const Loc& l, const char* type, const FieldFn& fn) {
    if (!CheckAlias(raw, l)) return;
    fy_node* n = Deref(raw);
    if (IsEmpty(n)) return;
    if (!fy_node_is_mapping(n)) {
      KindError(Resolve(n), type, l);
      return;
    }
    std::vector<std::pair<std::string, std::pair<fy_node*, Loc>>> pairs;
    Collect(n, l, 0, pairs);
    for (auto& [key, vl] : pairs) fn(key, vl.first, vl.second);
  }

  void Collect(fy_node* map, const Loc& l, int depth,
               std::vector<std::pair<std::string, std::pair<fy_node*, Loc>>>& out) {
    std::vector<std::pair<std::string, std::pair<fy_node*, Loc>>> own;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
      if (exhausted_ || ++visited_pairs_ > kMaxVisitedPairs) {
        exhausted_ = true;
        return;
      }
      fy_node* k = Deref(fy_node_pair_key(p));
      fy_node* v = fy_node_pair_value(p);
      if (k == nullptr) continue;
      if (!fy_node_is_scalar(k)) {
        // Keys are read as text, like every key of the schema.
        KindError(Resolve(k), "string", {LineOf(Deref(v), l.line), l.path});
        continue;
      }
      const std::string_view key = ScalarText(k);
      const int line = LineOf(Deref(v), LineOf(k, l.line));
      if (key == "<<" && IsPlain(k)) {
        Merge(v, Child(l, key, line), depth, out);
        continue;
      }
      own.emplace_back(std::string(key), std::make_pair(v, Child(l, key, line)));
    }
    for (auto& o : own) {
      std::erase_if(out, [&](const auto& e) { return e.first == o.first; });
      out.push_back(std::move(o));
    }
  }

  void Merge(fy_node* raw, const Loc& l, int depth,
             std::vector<std::pair<std::string, std::pair<fy_node*, Loc>>>& out) {
    if (!CheckAlias(raw, l)) return;
    fy_node* v = Deref(raw);
    if (depth >= kMaxMergeDepth) {
      Fail(l, fmt::format("merge keys nested too deeply ({})", l.path));
      return;
    }
    if (v != nullptr && fy_node_is_mapping(v)) {
      Collect(v, l, depth + 1, out);
      return;
    }
    if (v != nullptr && fy_node_is_sequence(v)) {
      // Earlier mappings in the list take precedence over later ones.
      std::vector<fy_node*> maps;
      void* it = nullptr;
      while (fy_node* e = fy_node_sequence_iterate(v, &it)) maps.push_back(e);
      for (auto r = maps.rbegin(); r != maps.rend(); ++r) {
        fy_node* m = Deref(*r);
        if (m == nullptr || !fy_node_is_mapping(m)) {
          Fail(l, fmt::format("map merge requires map or sequence of maps as the value ({})", l.path));
          return;
        }
        Collect(m, l, depth + 1, out);
      }
      return;
    }
    Fail(l, fmt::format("map merge requires map or sequence of maps as the value ({})", l.path));
  }

  // Returns the dereferenced scalar, or nullptr when the field keeps its zero
  // value (absent/empty/null) or has the wrong kind (error recorded).
  fy_node* Scalar(fy_node* raw, const Loc& l, const char* want) {
    if (!CheckAlias(raw, l)) return nullptr;
    fy_node* n = Deref(raw);
    if (IsEmpty(n)) return nullptr;
    if (!fy_node_is_scalar(n)) {
      KindError(Resolve(n), want, l);
      return nullptr;
    }
    return n;
  }

  void Text(fy_node* raw, const Loc& l, std::string& out) {
    if (fy_node* n = Scalar(raw, l, "string")) out = std::string(ScalarText(n));
  }

  template <typename T>
  void Int(fy_node* raw, const Loc& l, T& out) {
    const char* want = sizeof(T) == 8 ? "int64" : "int";
    fy_node* n = Scalar(raw, l, want);
    if (n == nullptr) return;
    const Kind k = Resolve(n);
    if (k == Kind::kInt) {
      const int64_t v = *yaml::ParseInt(ScalarText(n));
      if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(v);
        return;
      }
    }
    KindError(k, want, l);
  }

  void Float(fy_node* raw, const Loc& l, double& out) {
    fy_node* n = Scalar(raw, l, "float64");
    if (n == nullptr) return;
    const Kind k = Resolve(n);
    if (k == Kind::kInt) {
      out = static_cast<double>(*yaml::ParseInt(ScalarText(n)));
    } else if (k == Kind::kFloat) {
      out = *yaml::ParseFloat(ScalarText(n));
    } else {
      KindError(k, "float64", l);
    }
  }

  void Bool(fy_node* raw, const Loc& l, bool& out) {
    fy_node* n = Scalar(raw, l, "bool");
    if (n == nullptr) return;
    const std::string_view s = ScalarText(n);
    bool v;
    if ((IsPlain(n) && yaml::IsCoreBool(s, &v)) || yaml::IsLegacyBool(s, &v)) {
      out = v;
      return;
    }
    KindError(Resolve(n), "bool", l);
  }

  // A duration must be a text with units; a bare number (even 0) is refused
  // so that "500" is never silently read as 500 ns.
  void Dur(fy_node* raw, const Loc& l, base::Duration& out) {
    fy_node* n = Scalar(raw, l, "time.Duration");
    if (n == nullptr) return;
    const Kind k = Resolve(n);
    if (k == Kind::kStr) {
      if (auto d = base::ParseDuration(ScalarText(n))) {
        out = *d;
        return;
      }
    }
    KindError(k, "time.Duration", l);
  }

  void Map(fy_node* raw, const Loc& l, StringMap& out) {
    Fields(raw, l, "map[string]string", [&](std::string_view k, fy_node* v, const Loc& vl) {
      std::string value;
      Text(v, vl, value);
      out[std::string(k)] = std::move(value);
    });
  }

  void List(fy_node* raw, const Loc& l, std::vector<std::string>& out) {
    if (!CheckAlias(raw, l)) return;
    fy_node* n = Deref(raw);
    if (IsEmpty(n)) return;
    if (!fy_node_is_sequence(n)) {
      KindError(Resolve(n), "[]string", l);
      return;
    }
    void* it = nullptr;
    int i = 0;
    while (fy_node* e = fy_node_sequence_iterate(n, &it)) {
      Loc el{LineOf(Deref(e), l.line), fmt::format("{}[{}]", l.path, i++)};
      std::string value;
      Text(e, el, value);
      out.push_back(std::move(value));
    }
  }

  void Gateway(fy_node* n, const Loc& l, GatewayConfig& g) {
    Fields(n, l, "config.GatewayConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "host")
        Text(v, vl, g.host);
      else if (k == "port")
        Int(v, vl, g.port);
      else if (k == "token")
        Text(v, vl, g.token);
      else if (k == "use_tls")
        Bool(v, vl, g.use_tls);
      else if (k == "tls_ca_file")
        Text(v, vl, g.tls_ca_file);
      else if (k == "tls_cert_file")
        Text(v, vl, g.tls_cert_file);
      else if (k == "tls_key_file")
        Text(v, vl, g.tls_key_file);
      else if (k == "tls_server_name")
        Text(v, vl, g.tls_server_name);
    });
  }

  void Control(fy_node* n, const Loc& l, ControlConfig& c) {
    Fields(n, l, "config.ControlConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "enabled")
        Bool(v, vl, c.enabled);
      else if (k == "base_url")
        Text(v, vl, c.base_url);
      else if (k == "channel")
        Text(v, vl, c.channel);
      else if (k == "heartbeat_interval")
        Dur(v, vl, c.heartbeat_interval);
      else if (k == "command_interval")
        Dur(v, vl, c.command_interval);
      else if (k == "request_timeout")
        Dur(v, vl, c.request_timeout);
      else if (k == "artifact_timeout")
        Dur(v, vl, c.artifact_timeout);
      else if (k == "claim_limit")
        Int(v, vl, c.claim_limit);
      else if (k == "child_token")
        Text(v, vl, c.child_token);
      else if (k == "credential_generation")
        Int(v, vl, c.credential_generation);
      else if (k == "tls_ca_file")
        Text(v, vl, c.tls_ca_file);
      else if (k == "tls_server_name")
        Text(v, vl, c.tls_server_name);
      else if (k == "trusted_instance_root")
        Text(v, vl, c.trusted_instance_root);
    });
  }

  void Source(fy_node* n, const Loc& l, SourceConfig& s) {
    Fields(n, l, "config.SourceConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "db_type")
        Text(v, vl, s.db_type);
      else if (k == "host")
        Text(v, vl, s.host);
      else if (k == "port")
        Int(v, vl, s.port);
      else if (k == "database")
        Text(v, vl, s.database);
      else if (k == "username")
        Text(v, vl, s.username);
      else if (k == "password")
        Text(v, vl, s.password);
      else if (k == "max_open_conns")
        Int(v, vl, s.max_open_conns);
      else if (k == "max_idle_conns")
        Int(v, vl, s.max_idle_conns);
      else if (k == "use_tls")
        Bool(v, vl, s.use_tls);
      else if (k == "tls_ca_file")
        Text(v, vl, s.tls_ca_file);
      else if (k == "tls_skip_verify")
        Bool(v, vl, s.tls_skip_verify);
      else if (k == "tls_server_name")
        Text(v, vl, s.tls_server_name);
    });
  }

  void Status(fy_node* n, const Loc& l, StatusValues& s) {
    Fields(n, l, "config.StatusValues", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "pending")
        Text(v, vl, s.pending);
      else if (k == "claimed")
        Text(v, vl, s.claimed);
      else if (k == "sent")
        Text(v, vl, s.sent);
      else if (k == "done")
        Text(v, vl, s.done);
      else if (k == "failed")
        Text(v, vl, s.failed);
    });
  }

  void StatePolicy(fy_node* n, const Loc& l, StatePolicyConfig& s) {
    Fields(n, l, "config.StatePolicyConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "mode")
        Text(v, vl, s.mode);
      else if (k == "journal_path")
        Text(v, vl, s.journal_path);
      else if (k == "journal_compact_every")
        Int(v, vl, s.journal_compact_every);
    });
  }

  void ResultPolicy(fy_node* n, const Loc& l, ResultPolicyConfig& r) {
    Fields(n, l, "config.ResultPolicyConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "success_codes")
        Map(v, vl, r.success_codes);
      else if (k == "failure_code_source")
        Text(v, vl, r.failure_code_source);
    });
  }

  void Reconnect(fy_node* n, const Loc& l, ReconnectConfig& r) {
    Fields(n, l, "config.ReconnectConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "initial_delay")
        Dur(v, vl, r.initial_delay);
      else if (k == "max_delay")
        Dur(v, vl, r.max_delay);
      else if (k == "multiplier")
        Float(v, vl, r.multiplier);
      else if (k == "max_retries")
        Int(v, vl, r.max_retries);
      else if (k == "jitter_factor")
        Float(v, vl, r.jitter_factor);
    });
  }

  void Validation(fy_node* n, const Loc& l, ValidationConfig& c) {
    Fields(n, l, "config.ValidationConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "enabled")
        Bool(v, vl, c.enabled);
      else if (k == "phone_check")
        Bool(v, vl, c.phone_check);
      else if (k == "callback_check")
        Bool(v, vl, c.callback_check);
      else if (k == "duplicate_check")
        Bool(v, vl, c.duplicate_check);
      else if (k == "duplicate_window")
        Int(v, vl, c.duplicate_window);
      else if (k == "duplicate_max_buf")
        Int(v, vl, c.duplicate_max_buf);
      else if (k == "trim")
        Bool(v, vl, c.trim);
      else if (k == "cr_remove")
        Bool(v, vl, c.cr_remove);
      else if (k == "max_sms_bytes")
        Int(v, vl, c.max_sms_bytes);
      else if (k == "max_lms_bytes")
        Int(v, vl, c.max_lms_bytes);
      else if (k == "max_mms_text_bytes")
        Int(v, vl, c.max_mms_text_bytes);
    });
  }

  void KakaoFailover(fy_node* n, const Loc& l, KakaoFailoverConfig& c) {
    Fields(n, l, "config.KakaoFailoverConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "enabled")
        Bool(v, vl, c.enabled);
      else if (k == "resend_table")
        Text(v, vl, c.resend_table);
      else if (k == "failover_codes")
        List(v, vl, c.failover_codes);
    });
  }

  void History(fy_node* n, const Loc& l, HistoryConfig& h) {
    Fields(n, l, "config.HistoryConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "enabled")
        Bool(v, vl, h.enabled);
      else if (k == "table_pattern")
        Text(v, vl, h.table_pattern);
      else if (k == "interval")
        Dur(v, vl, h.interval);
      else if (k == "batch_size")
        Int(v, vl, h.batch_size);
      else if (k == "include_failed")
        Bool(v, vl, h.include_failed);
    });
  }

  void MMS(fy_node* n, const Loc& l, MMSConfig& m) {
    Fields(n, l, "config.MMSConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "file_base_path")
        Text(v, vl, m.file_base_path);
      else if (k == "allowed_base_dirs")
        List(v, vl, m.allowed_base_dirs);
      else if (k == "max_files")
        Int(v, vl, m.max_files);
      else if (k == "max_file_bytes")
        Int(v, vl, m.max_file_bytes);
      else if (k == "max_file_size")
        Int(v, vl, m.max_file_size);
      else if (k == "parallel_reads")
        Int(v, vl, m.parallel_reads);
      else if (k == "allowed_types")
        List(v, vl, m.allowed_types);
      else if (k == "on_error")
        Text(v, vl, m.on_error);
    });
  }

  void TableSource(fy_node* n, const Loc& l, TableSourceConfig& t) {
    Fields(n, l, "config.TableSourceConfig", [&](std::string_view k, fy_node* v, const Loc& vl) {
      if (k == "id")
        Text(v, vl, t.id);
      else if (k == "table")
        Text(v, vl, t.table);
      else if (k == "poll_interval")
        Dur(v, vl, t.poll_interval);
      else if (k == "batch_size")
        Int(v, vl, t.batch_size);
      else if (k == "send_concurrency")
        Int(v, vl, t.send_concurrency);
      else if (k == "order_by")
        Text(v, vl, t.order_by);
      else if (k == "field_map")
        Map(v, vl, t.field_map);
      else if (k == "status_values")
        Status(v, vl, t.status_values);
      else if (k == "msg_type_values")
        Map(v, vl, t.msg_type_values);
      else if (k == "state_policy")
        StatePolicy(v, vl, t.state_policy);
      else if (k == "result_policy")
        ResultPolicy(v, vl, t.result_policy);
      else if (k == "static_msg_type")
        Text(v, vl, t.static_msg_type);
      else if (k == "kakao_payload_map")
        Map(v, vl, t.kakao_payload_map);
      else if (k == "send_time_column")
        Text(v, vl, t.send_time_column);
      else if (k == "where_extra")
        Text(v, vl, t.where_extra);
    });
  }

  void Sources(fy_node* raw, const Loc& l, std::vector<TableSourceConfig>& out) {
    if (!CheckAlias(raw, l)) return;
    fy_node* n = Deref(raw);
    if (IsEmpty(n)) return;
    if (!fy_node_is_sequence(n)) {
      KindError(Resolve(n), "[]config.TableSourceConfig", l);
      return;
    }
    void* it = nullptr;
    int i = 0;
    while (fy_node* e = fy_node_sequence_iterate(n, &it)) {
      TableSourceConfig t;
      TableSource(e, {LineOf(Deref(e), l.line), fmt::format("{}[{}]", l.path, i++)}, t);
      out.push_back(std::move(t));
    }
  }

  std::vector<std::string> errors_;
  int64_t visited_pairs_ = 0;
  bool exhausted_ = false;
};

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

}  // namespace

base::Result<Config> DecodeYAML(std::string_view text) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  // Diagnostics carry source snippets: never let libfyaml print them.
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.colorize = false;
  dcfg.show_source = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Fail(base::NewError("yaml: cannot create a diagnostics object"));
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg pcfg{};
  pcfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return base::Fail(base::NewError("yaml: cannot create a parser"));
  }
  // Only the first document counts; a stream without one is an empty file.
  fy_parser* fyp = parser.get();
  auto destroy = [fyp](fy_document* d) { fy_parse_document_destroy(fyp, d); };
  std::unique_ptr<fy_document, decltype(destroy)> doc(fy_parse_load_document(fyp), destroy);

  void* it = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
    if (e->type < FYET_ERROR) continue;
    return base::Fail(base::Errorf("yaml: line {}, column {}: {}", e->line, e->column,
                                   RedactDiagMessage(e->msg ? e->msg : "syntax error")));
  }
  if (fy_parser_get_stream_error(fyp)) return base::Fail(base::NewError("yaml: syntax error"));
  Config cfg;
  if (!doc) return cfg;
  Decoder dec;
  dec.Root(fy_document_root(doc.get()), cfg);
  if (dec.exhausted()) return base::Fail(base::NewError("yaml: document contains excessive aliasing"));
  if (!dec.errors().empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& e : dec.errors()) msg += "\n  " + e;
    return base::Fail(base::NewError(std::move(msg)));
  }
  return cfg;
}

}  // namespace agentx::config
