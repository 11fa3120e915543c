// YAML text -> Config, with libfyaml.
//
// The document may be a decrypted configuration holding the gateway token
// and the database password, so no error text here ever quotes the input:
// libfyaml's own diagnostics are collected (never printed), reduced to line,
// column and message with any quoted fragment blanked, and kind errors name
// the key path and the kinds, not the value.
#include <libfyaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agentx/config/config.h"
#include "agentx/config/schema.h"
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

  void Root(fy_node* n, Config& c) { Section(n, {1, ""}, "config.Config", c); }

  void Fail(const Loc& l, std::string_view msg) { errors_.push_back(fmt::format("line {}: {}", l.line, msg)); }

 private:
  using FieldFn = std::function<void(std::string_view key, fy_node* value, const Loc& loc)>;

  // The schema of one record as a table from YAML key to the code that
  // decodes that key's value into its member.
  class Binder {
   public:
    explicit Binder(Decoder& d) : d_(d) {}
    using Bind = std::function<void(fy_node*, const Loc&)>;
    std::map<std::string_view, Bind> fields;

    void Text(std::string_view key, std::string_view, std::string& s, const schema::Default<std::string>&) {
      fields[key] = [this, &s](fy_node* n, const Loc& l) { d_.Text(n, l, s); };
    }
    void Secret(std::string_view key, std::string_view, std::string& s) {
      fields[key] = [this, &s](fy_node* n, const Loc& l) { d_.Text(n, l, s); };
    }
    void Int(std::string_view key, std::string_view, int& v, const schema::Default<int64_t>&) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) {
        int64_t wide = v;
        d_.Int(n, l, "int", wide);
        v = static_cast<int>(
            std::clamp<int64_t>(wide, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      };
    }
    void Int64(std::string_view key, std::string_view, int64_t& v) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) { d_.Int(n, l, "int64", v); };
    }
    void Bool(std::string_view key, std::string_view, bool& v) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) { d_.Bool(n, l, v); };
    }
    void Real(std::string_view key, std::string_view, double& v, const schema::Default<double>&) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) { d_.Float(n, l, v); };
    }
    void Dur(std::string_view key, std::string_view, base::Duration& v, const schema::Default<base::Duration>&) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) { d_.Dur(n, l, v); };
    }
    void Map(std::string_view key, std::string_view, StringMap& m) {
      fields[key] = [this, &m](fy_node* n, const Loc& l) { d_.Map(n, l, m); };
    }
    void List(std::string_view key, std::string_view, std::vector<std::string>& v) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) { d_.List(n, l, v); };
    }
    template <typename R>
    void Record(std::string_view key, std::string_view, const char* type, R& r) {
      fields[key] = [this, type, &r](fy_node* n, const Loc& l) { d_.Section(n, l, type, r); };
    }
    void Sources(std::string_view key, std::string_view, std::vector<TableSourceConfig>& v) {
      fields[key] = [this, &v](fy_node* n, const Loc& l) { d_.Sources(n, l, v); };
    }
    void MemoryText(std::string_view, std::string&) {}

   private:
    Decoder& d_;
  };

  // A record's mapping: each known key, in document order, decoded into its
  // member; unknown keys are ignored.
  template <typename R>
  void Section(fy_node* raw, const Loc& l, const char* type, R& r) {
    Binder b(*this);
    schema::Describe(b, r);
    Fields(raw, l, type, [&](std::string_view key, fy_node* v, const Loc& vl) {
      if (auto it = b.fields.find(key); it != b.fields.end()) it->second(v, vl);
    });
  }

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

  // Every integer of the schema holds the full 64-bit range; `want` is only
  // the type named in an error.
  void Int(fy_node* raw, const Loc& l, const char* want, int64_t& out) {
    fy_node* n = Scalar(raw, l, want);
    if (n == nullptr) return;
    const Kind k = Resolve(n);
    if (k == Kind::kInt) {
      out = *yaml::ParseInt(ScalarText(n));
      return;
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
      Section(e, {LineOf(Deref(e), l.line), fmt::format("{}[{}]", l.path, i++)}, "config.TableSourceConfig", t);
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
