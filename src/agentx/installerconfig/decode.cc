// The two decoding passes over the installer configuration, with libfyaml.
//
// libfyaml's own duplicate-key refusal is switched off so that the structure
// pass reports a repeated key in our words (keys compare by their text, so a
// quoted and a plain spelling collide). Aliases stay unresolved in the tree,
// which lets the structure pass find every use of an anchor.
#include <libfyaml.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agentx/config/yaml_scalar.h"
#include "agentx/installerconfig/installerconfig.h"
#include "base/text.h"

namespace agentx::installerconfig {
namespace {

namespace yaml = agentx::config::yaml;

// Returned without the prefix that DecodeError adds, like the refusals of CheckNode and Validate,
// so the caller sees this fixed text whole.
const base::Error& ErrOneDocument() {
  static const base::Error e("installer config must contain one document");
  return e;
}

// Parser and typed-pass failures go through here, so an input without a document reads "decode
// installer config: EOF".
base::Error DecodeError(base::Error cause) { return base::Wrap(cause, "decode installer config"); }

// The view points into memory held by libfyaml, so whatever must outlive the document is copied
// into a std::string by the caller. A node without text gives an empty view.
std::string_view ScalarText(fy_node* n) {
  size_t len = 0;
  const char* p = fy_node_get_scalar(n, &len);
  return p ? std::string_view(p, len) : std::string_view();
}

// An untagged node gives an empty view, which matches none of the tags in Resolve and leaves the
// choice to style and spelling.
std::string_view TagOf(fy_node* n) {
  size_t len = 0;
  const char* t = fy_node_get_tag(n, &len);
  return t ? std::string_view(t, len) : std::string_view();
}

// Marks count lines from zero, hence the + 1. Zero is thus free to mean "unknown" for a null node,
// a collection or a scalar without a token; callers then fall back to the line of the key or of
// the enclosing record.
int LineOf(fy_node* n) {
  if (n == nullptr || !fy_node_is_scalar(n)) return 0;
  fy_token* t = fy_node_get_scalar_token(n);
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  return m ? m->line + 1 : 0;
}

// The text a key is compared and matched by; collections have none.
std::string KeyText(fy_node* k) { return k != nullptr && fy_node_is_scalar(k) ? std::string(ScalarText(k)) : ""; }

// ---- structure pass ----

std::optional<base::Error> CheckNode(fy_node* n) {
  if (n == nullptr) return std::nullopt;
  // libfyaml keeps an alias as a scalar node, so without this test the typed pass would read it as
  // plain text.
  if (fy_node_is_alias(n)) return base::NewError("installer config aliases are forbidden");
  std::vector<fy_node*> children;
  if (fy_node_is_mapping(n)) {
    // One set per mapping: `legacy` and `control` may share a key name, but neither may hold it
    // twice.
    std::set<std::string> seen;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
      fy_node* k = fy_node_pair_key(p);
      // KeyText would return the anchor name of an alias, which could collide with a real key. The
      // key is still queued as a child below, where the recursion refuses it.
      const std::string key = k != nullptr && fy_node_is_alias(k) ? std::string() : KeyText(k);
      // The whole mapping is compared before any child is visited, so a repeat at this level is
      // reported ahead of a fault deeper down.
      if (!seen.insert(key).second) {
        return base::Errorf("installer config field {} already defined", base::Quote(key));
      }
      // Keys are visited too, since a key may itself be a collection that holds an alias or a
      // repeated key.
      children.push_back(k);
      children.push_back(fy_node_pair_value(p));
    }
  } else if (fy_node_is_sequence(n)) {
    void* it = nullptr;
    while (fy_node* e = fy_node_sequence_iterate(n, &it)) children.push_back(e);
  }
  for (fy_node* c : children) {
    if (auto err = CheckNode(c)) return err;
  }
  return std::nullopt;
}

// ---- typed pass ----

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

// How YAML's core schema reads a node: an explicit tag wins, a quoted or
// block scalar is text, a plain scalar is resolved by its spelling.
Kind Resolve(fy_node* n) {
  // A key with no value can arrive as a null node and counts as an explicit null.
  if (n == nullptr) return Kind::kNull;
  if (fy_node_is_mapping(n)) return Kind::kMap;
  if (fy_node_is_sequence(n)) return Kind::kSeq;
  // The tag comes back in its resolved long form, so `!!str 7` matches the first comparison and
  // stays text. A tag outside these five falls through to the rules below.
  const std::string_view tag = TagOf(n);
  if (tag == "tag:yaml.org,2002:str") return Kind::kStr;
  if (tag == "tag:yaml.org,2002:int") return Kind::kInt;
  if (tag == "tag:yaml.org,2002:bool") return Kind::kBool;
  if (tag == "tag:yaml.org,2002:float") return Kind::kFloat;
  if (tag == "tag:yaml.org,2002:null") return Kind::kNull;
  // This is what separates '0' from 0: the quoted form stays text and can be a duration, the bare
  // one becomes an integer and Dur refuses it.
  if (fy_node_get_style(n) != FYNS_PLAIN) return Kind::kStr;
  const std::string_view s = ScalarText(n);
  if (s.empty() || yaml::IsNullWord(s)) return Kind::kNull;
  bool b;
  if (yaml::IsCoreBool(s, &b)) return Kind::kBool;
  // Integers are tried before floats so that a whole number is not taken for a float. A spelling
  // such as 1.2.3 fits neither and ends as text.
  if (yaml::ParseInt(s)) return Kind::kInt;
  if (yaml::ParseFloat(s)) return Kind::kFloat;
  return Kind::kStr;
}

// Walks the tree that CheckNode accepted and writes into the Config through references. A fault is
// recorded and the walk goes on, so one run reports every wrong field; Decode discards the
// half-filled Config when errors() is not empty.
class TypedDecoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }

  void Root(fy_node* n, Config& c) { ConfigMap(n, 1, c); }

 private:
  using Setter = std::function<void(fy_node* value, int line)>;

  // Quotes the value only for scalars, cut to its first 7 bytes plus " ..." when it is longer than
  // 10: "abcdefghijkl" shows as "abcdefg ...". A null node takes the other branch and is named by
  // its tag alone.
  void TypeError(fy_node* n, int line, std::string_view want) {
    const Kind k = Resolve(n);
    if (n != nullptr && fy_node_is_scalar(n)) {
      std::string value(ScalarText(n));
      if (value.size() > 10) value = value.substr(0, 7) + " ...";
      errors_.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", line, KindTag(k), value, want));
    } else {
      errors_.push_back(fmt::format("line {}: cannot unmarshal {} into {}", line, KindTag(k), want));
    }
  }

  // Visits a record's pairs (merge keys first, so own keys win) and hands
  // each known key to its setter; unknown keys are errors.
  void Record(fy_node* n, int line, const char* type, const std::map<std::string_view, Setter>& fields) {
    // An empty record is no type error; its members keep the values they had. For `legacy:` with
    // nothing under it that means empty paths, which Validate refuses.
    if (Resolve(n) == Kind::kNull) return;
    if (!fy_node_is_mapping(n)) {
      TypeError(n, line, type);
      return;
    }
    std::vector<std::pair<fy_node*, fy_node*>> pairs;
    // Collect leaves at most one pair for each key text, so no setter runs twice for one record.
    Collect(n, pairs, 0);
    for (auto [k, v] : pairs) {
      const std::string key = KeyText(k);
      // An unknown position falls back to the line of the record.
      const int at = LineOf(k) != 0 ? LineOf(k) : line;
      auto it = fields.find(key);
      if (it == fields.end()) {
        errors_.push_back(fmt::format("line {}: field {} not found in type {}", at, key, type));
        continue;
      }
      // LineOf gives 0 for a mapping or a list, so a nested record takes the line of its key as
      // its own fallback.
      it->second(v, LineOf(v) != 0 ? LineOf(v) : at);
    }
  }

  // Appends the pairs of `map` to `out`, with own keys held back until the merges are in. For {a:
  // 1, <<: {a: 2, b: 3}} the merge puts a: 2 and b: 3 into `out`, then the own a: 1 replaces a: 2,
  // wherever `<<` stood in the mapping.
  void Collect(fy_node* map, std::vector<std::pair<fy_node*, fy_node*>>& out, int depth) {
    std::vector<std::pair<fy_node*, fy_node*>> own;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
      fy_node* k = fy_node_pair_key(p);
      fy_node* v = fy_node_pair_value(p);
      // Only a plain `<<` merges; a quoted one is an ordinary key. From depth 8 on it is ordinary
      // as well, which bounds the recursion and makes Record report the key as unknown.
      if (k != nullptr && fy_node_is_scalar(k) && fy_node_get_style(k) == FYNS_PLAIN && ScalarText(k) == "<<" &&
          depth < 8) {
        // An inline merge: a mapping or a list of mappings (aliases were
        // refused already), earlier ones winning over later ones.
        if (v != nullptr && fy_node_is_mapping(v)) {
          Collect(v, out, depth + 1);
          continue;
        }
        if (v != nullptr && fy_node_is_sequence(v)) {
          std::vector<fy_node*> maps;
          void* sit = nullptr;
          while (fy_node* e = fy_node_sequence_iterate(v, &sit)) maps.push_back(e);
          // The list is checked as a whole first, so one wrong item refuses it before any of its
          // mappings reaches `out`.
          bool ok = true;
          for (fy_node* m : maps) ok = ok && m != nullptr && fy_node_is_mapping(m);
          if (ok) {
            // Collect lets later calls replace earlier pairs, so the list is walked backwards:
            // with [{a: 1}, {a: 2}] the 2 goes in first and the 1 replaces it.
            for (auto r = maps.rbegin(); r != maps.rend(); ++r) Collect(*r, out, depth + 1);
            continue;
          }
        }
        errors_.push_back(fmt::format("line {}: map merge requires map or sequence of maps as the value", LineOf(k)));
        continue;
      }
      own.emplace_back(k, v);
    }
    for (auto& o : own) {
      const std::string key = KeyText(o.first);
      std::erase_if(out, [&](const auto& e) { return KeyText(e.first) == key; });
      out.push_back(o);
    }
  }

  // Setters keep a reference to their target and to this decoder, so they may run only while both
  // exist; Record calls them before it returns.
  Setter Text(std::string& out) {
    return [this, &out](fy_node* n, int line) {
      const Kind k = Resolve(n);
      if (k == Kind::kNull) {
        out.clear();
      } else if (k == Kind::kSeq || k == Kind::kMap) {
        TypeError(n, line, "string");
      } else {
        // Booleans and numbers are accepted by their source spelling, so an unquoted `version:
        // 1.0` becomes "1.0" without rounding.
        out = std::string(ScalarText(n));
      }
    };
  }

  Setter List(std::vector<std::string>& out) {
    return [this, &out](fy_node* n, int line) {
      const Kind k = Resolve(n);
      // Cleared before the kind is checked, so a null or refused value leaves no old entries
      // behind.
      out.clear();
      if (k == Kind::kNull) return;
      if (k != Kind::kSeq) {
        TypeError(n, line, "[]string");
        return;
      }
      void* it = nullptr;
      while (fy_node* e = fy_node_sequence_iterate(n, &it)) {
        std::string s;
        // Reuses the rules for text on each item: a null item becomes an empty string, which
        // Validate later refuses as a path, and a nested collection is an error.
        Text(s)(e, LineOf(e) != 0 ? LineOf(e) : line);
        out.push_back(std::move(s));
      }
    };
  }

  Setter Int64(int64_t& out) {
    return [this, &out](fy_node* n, int line) {
      const Kind k = Resolve(n);
      if (k == Kind::kNull) {
        // An explicit `!!int` tag makes any scalar kInt, so the text has to be parsed again before
        // its value is used.
        out = 0;
      } else if (k == Kind::kInt && yaml::ParseInt(ScalarText(n))) {
        out = *yaml::ParseInt(ScalarText(n));
      } else {
        TypeError(n, line, "int64");
      }
    };
  }

  Setter Uint32(uint32_t& out) {
    return [this, &out](fy_node* n, int line) {
      const Kind k = Resolve(n);
      if (k == Kind::kNull) {
        out = 0;
        return;
      }
      std::optional<int64_t> v = k == Kind::kInt ? yaml::ParseInt(ScalarText(n)) : std::nullopt;
      // The range is checked in 64 bits before narrowing. Otherwise 4294967296 would wrap to 0 and
      // -1 to 4294967295.
      if (v && *v >= 0 && *v <= std::numeric_limits<uint32_t>::max()) {
        out = static_cast<uint32_t>(*v);
      } else {
        TypeError(n, line, "uint32");
      }
    };
  }

  // A duration is text with units; a bare number is refused.
  Setter Dur(base::Duration& out) {
    return [this, &out](fy_node* n, int line) {
      const Kind k = Resolve(n);
      if (k == Kind::kNull) {
        out = base::Duration(0);
        return;
      }
      // Only text reaches the parser; text it cannot read falls through to the same error as a
      // wrong kind.
      if (k == Kind::kStr) {
        if (auto d = base::ParseDuration(ScalarText(n))) {
          out = *d;
          return;
        }
      }
      TypeError(n, line, "time.Duration");
    };
  }

  // The keys of this table are the whole accepted vocabulary: a new Config member needs an entry
  // here, or documents that use it are refused as having an unknown field.
  void ConfigMap(fy_node* n, int line, Config& c) {
    Record(n, line, "installerconfig.Config",
           {
               {"schema", Text(c.schema)},
               {"agent_id", Text(c.agent_id)},
               {"service_id", Text(c.service_id)},
               {"service_name", Text(c.service_name)},
               {"bootstrap_service_name", Text(c.bootstrap_service_name)},
               {"os", Text(c.os)},
               {"arch", Text(c.arch)},
               {"base_root", Text(c.base_root)},
               {"package_root", Text(c.package_root)},
               {"version", Text(c.version)},
               {"release_id", Int64(c.release_id)},
               {"child_identity", Text(c.child_identity)},
               {"child_uid", Uint32(c.child_uid)},
               {"child_gid", Uint32(c.child_gid)},
               {"child_sid", Text(c.child_sid)},
               {"legacy", [this, &c](fy_node* v, int l) { LegacyMap(v, l, c.legacy); }},
               {"control", [this, &c](fy_node* v, int l) { ControlMap(v, l, c.control); }},
           });
  }

  void LegacyMap(fy_node* n, int line, LegacyConfig& c) {
    Record(n, line, "installerconfig.LegacyConfig",
           {
               {"config_path", Text(c.config_path)},
               {"token_path", Text(c.token_path)},
               {"tls_paths", List(c.tls_paths)},
               {"state_path", Text(c.state_path)},
               {"journal_path", Text(c.journal_path)},
               {"cursor_path", Text(c.cursor_path)},
               {"log_path", Text(c.log_path)},
           });
  }

  void ControlMap(fy_node* n, int line, ControlConfig& c) {
    Record(n, line, "installerconfig.ControlConfig",
           {
               {"base_url", Text(c.base_url)},
               {"channel", Text(c.channel)},
               {"tls_ca_file", Text(c.tls_ca_file)},
               {"tls_server_name", Text(c.tls_server_name)},
               {"request_timeout", Dur(c.request_timeout)},
               {"artifact_timeout", Dur(c.artifact_timeout)},
           });
  }

  // In the order the faults were met; empty means the typed pass succeeded.
  std::vector<std::string> errors_;
};

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// The first collected error, in the library's words with its position.
base::Error LibraryError(fy_diag* diag) {
  void* it = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    // Warnings and notes are collected as well, and must not be reported as the cause of a
    // failure.
    if (e->type < FYET_ERROR) continue;
    return base::Errorf("yaml: line {}, column {}: {}", e->line + 1, e->column + 1, e->msg ? e->msg : "syntax error");
  }
  return base::NewError("yaml: syntax error");
}

}  // namespace

// The order of the steps decides which message wins when a document has several faults: syntax,
// then structure, then a second document, then types, then the groups of Validate.
base::Result<Config> Decode(std::string_view document, std::string_view target_os, std::string_view target_arch) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  // No stream and an output function that does nothing keep libfyaml from printing; the messages
  // are collected in `diag` for LibraryError instead.
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.colorize = false;
  dcfg.show_source = false;
  // Declared before the parser and the documents because locals are destroyed in reverse order:
  // documents first, then the parser, then the diagnostics it reports to.
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Fail(DecodeError(base::NewError("yaml: cannot create a diagnostics object")));
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg pcfg{};
  // No resolve flag is set, so aliases and `<<` keys reach the two passes as written.
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                               FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  // The parser reads the caller's bytes in place, so `document` must stay unchanged until Decode
  // returns.
  if (!parser || fy_parser_set_string(parser.get(), document.data(), document.size()) != 0) {
    return base::Fail(DecodeError(base::NewError("yaml: cannot create a parser")));
  }
  fy_parser* fyp = parser.get();
  auto destroy = [fyp](fy_document* d) { fy_parse_document_destroy(fyp, d); };
  using DocPtr = std::unique_ptr<fy_document, decltype(destroy)>;

  DocPtr doc(fy_parse_load_document(fyp), destroy);
  if (!doc) {
    // A null document means either a syntax error or the end of the input; the stream error flag
    // tells them apart.
    if (fy_parser_get_stream_error(fyp)) return base::Fail(DecodeError(LibraryError(diag.get())));
    // No document at all (only comments or white space).
    return base::Fail(DecodeError(base::NewError("EOF")));
  }
  fy_node* root = fy_document_root(doc.get());
  if (auto err = CheckNode(root)) return base::Fail(*err);
  {
    DocPtr extra(fy_parse_load_document(fyp), destroy);
    // Both a further document and a syntax error after the first one count as more than one
    // document. A bare `---` at the end is enough, as it opens an empty second document.
    if (extra || fy_parser_get_stream_error(fyp)) return base::Fail(ErrOneDocument());
  }

  Config cfg;
  TypedDecoder dec;
  dec.Root(root, cfg);
  if (!dec.errors().empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& e : dec.errors()) msg += "\n  " + e;
    return base::Fail(DecodeError(base::NewError(std::move(msg))));
  }
  // Defaults come before validation: a timeout left out is still zero here and would fail the
  // lower bound that Validate sets.
  ApplyDefaults(&cfg, target_os, target_arch);
  if (auto st = Validate(target_os, target_arch, cfg); !st) return base::Fail(st.error());
  return cfg;
}

}  // namespace agentx::installerconfig
