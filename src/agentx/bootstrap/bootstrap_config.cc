/*
 * Turns a YAML file and the token file it names into a LoadedBootstrapConfig, or into an error.
 * LoadBootstrapConfig runs the steps in a fixed order: bounded read, decode, defaults, validation,
 * and last the token, whose path is known only once the file is decoded. Decoding walks the
 * libfyaml node tree with Decoder, whose setters write straight into the config's fields and
 * gather their complaints in one list. Defaults must be filled before validation, because
 * validation refuses the empty channel and the zero durations that absent keys leave behind. No
 * state is kept between calls.
 */
#include "agentx/bootstrap/bootstrap_config.h"

#include <libfyaml.h>
#include <sys/stat.h>

#include <charconv>
#include <functional>
#include <map>
#include <memory>

#include "agentx/bootstrap/records.h"
#include "agentx/durable/state_file.h"
#include "base/duration.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::bootstrap {
namespace {

constexpr size_t kMaxConfigBytes = 65536;
// Serves twice: as the read limit for the token file and as the upper bound of the length check in
// LoadSupervisorToken.
constexpr size_t kMaxTokenBytes = 512;

base::Error Plain(std::string_view text) { return base::NewError(std::string(text)); }

// "unsafe or oversized bootstrap file" / "read bounded bootstrap file".
base::Result<std::string> ReadBoundedRegular(const std::string& path, size_t limit) {
  durable::ReadRules rules{
      .max_bytes = limit, .invalid_file = "unsafe or oversized bootstrap file", .not_canonical = ""};
  auto bytes = durable::ReadRegularFile(path, rules);
  if (bytes) return bytes;
  // The reader's messages are folded into two fixed texts, so its details do not reach the caller.
  // The configured invalid_file text passes unchanged, a message starting with "lstat " gets that
  // same text, and the rest become the generic read error.
  const std::string& m = bytes.error().Message();
  if (m == rules.invalid_file) return bytes;
  if (m.starts_with("lstat ")) return base::Fail(Plain("unsafe or oversized bootstrap file"));
  return base::Fail(Plain("read bounded bootstrap file"));
}

// The view points into memory held through the document, so a setter must copy the text before the
// document is destroyed. A node without scalar text gives an empty view.
std::string_view ScalarText(fy_node* n) {
  size_t len = 0;
  const char* p = fy_node_get_scalar(n, &len);
  return p ? std::string_view(p, len) : std::string_view();
}

int LineOf(fy_node* n) {
  fy_token* t = n && fy_node_is_scalar(n) ? fy_node_get_scalar_token(n) : nullptr;
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  return m ? m->line + 1 : 0;
}

// Only a plain scalar can be null: an unquoted null counts as no value, while a quoted "null" is
// ordinary text. The setters leave their field untouched on null, so a key with no value acts like
// an absent key.
bool IsNull(fy_node* n) {
  if (n == nullptr) return true;
  if (!fy_node_is_scalar(n) || fy_node_get_style(n) != FYNS_PLAIN) return false;
  const std::string_view s = ScalarText(n);
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Gives the tag used in error texts, and Dur also relies on it to spot bare integers. A plain
// scalar is !!int only if the whole text fits an int64: 120 is, 120s and "120" in quotes are
// !!str.
const char* KindOf(fy_node* n) {
  if (fy_node_is_mapping(n)) return "!!map";
  if (fy_node_is_sequence(n)) return "!!seq";
  const std::string_view s = ScalarText(n);
  if (fy_node_get_style(n) == FYNS_PLAIN) {
    int64_t v;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return "!!int";
  }
  return "!!str";
}

// Decodes one mapping into fields; the errors in yaml's words.
class Decoder {
 public:
  using Setter = std::function<void(fy_node*)>;
  // Filled by nested mappings too. A non-empty list means the decode failed, though some fields
  // may already have been written.
  std::vector<std::string> errors;

  // Walks the pairs once and hands each value to the setter of its key. A bad key or value is
  // recorded and the walk goes on, so one run reports several mistakes. A null node is accepted
  // and changes nothing.
  void Mapping(fy_node* n, const std::string& type, const std::map<std::string, Setter>& fields) {
    if (IsNull(n)) return;
    if (!fy_node_is_mapping(n)) {
      Fail(n, fmt::format("cannot unmarshal {} into {}", KindOf(n), type));
      return;
    }
    std::map<std::string, bool> seen;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
      fy_node* k = fy_node_pair_key(p);
      // A key that is not a scalar is treated as the empty name, which no field has, so it is
      // refused like an unknown key.
      const std::string key(k && fy_node_is_scalar(k) ? ScalarText(k) : "");
      if (seen[key]) {
        Fail(k, fmt::format("mapping key {} already defined", base::Quote(key)));
        continue;
      }
      // Marked before the lookup, so an unknown key written twice is reported first as not found
      // and then as already defined.
      seen[key] = true;
      auto f = fields.find(key);
      if (f == fields.end()) {
        Fail(k, fmt::format("field {} not found in type {}", key, type));
        continue;
      }
      f->second(fy_node_pair_value(p));
    }
  }

  // The returned setter holds references to this decoder and to the target field, so both must
  // outlive it. Style is not checked: an unquoted 42 is stored as the text "42".
  Setter Text(std::string& out) {
    return [this, &out](fy_node* n) {
      if (IsNull(n)) return;
      if (!fy_node_is_scalar(n)) return Fail(n, fmt::format("cannot unmarshal {} into string", KindOf(n)));
      out = std::string(ScalarText(n));
    };
  }
  template <typename T>
  Setter Int(T& out, const char* type) {
    return [this, &out, type](fy_node* n) {
      if (IsNull(n)) return;
      const std::string_view s = fy_node_is_scalar(n) ? ScalarText(n) : std::string_view();
      T v{};
      // The range comes from T: for a uint32_t field both -1 and 4294967296 fail here, while an
      // int64_t field takes -1 and leaves the sign to validation. The pointer check below refuses
      // trailing text such as 12x.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (!fy_node_is_scalar(n) || fy_node_get_style(n) != FYNS_PLAIN || s.empty() || ec != std::errc() ||
          p != s.data() + s.size()) {
        return Fail(n, fmt::format("cannot unmarshal {} `{}` into {}", KindOf(n), s, type));
      }
      out = v;
    };
  }
  Setter Dur(std::chrono::nanoseconds& out) {
    return [this, &out](fy_node* n) {
      if (IsNull(n)) return;
      const std::string_view s = fy_node_is_scalar(n) ? ScalarText(n) : std::string_view();
      // For a node that is not a scalar this parses an empty text; the scalar test below refuses
      // such a node whatever the parse gives.
      auto d = base::ParseDuration(s);
      // A bare number is not a duration, whatever its value.
      if (!fy_node_is_scalar(n) || !d || std::string_view(KindOf(n)) == "!!int") {
        return Fail(n, fmt::format("cannot unmarshal {} `{}` into time.Duration", KindOf(n), s));
      }
      out = *d;
    };
  }

 private:
  void Fail(fy_node* n, std::string text) { errors.push_back(fmt::format("line {}: {}", LineOf(n), text)); }
};

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

base::Error DecodeError(const base::Error& cause) {
  return base::Error::WithCause("decode bootstrap config: " + cause.Message(), cause);
}

// Holds only for a path already in its cleaned form, so /srv//agent/ fails here unless
// CleanAbsolute has first made it /srv/agent.
bool AbsoluteClean(const std::string& p) { return !p.empty() && p[0] == '/' && base::Clean(p) == p; }

// A relative path is left as it is, so that validation still sees and refuses it.
void CleanAbsolute(std::string& p) {
  if (!p.empty() && p[0] == '/') p = base::Clean(p);
}

// Folds ASCII letters only and does not depend on the locale; other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

base::Result<BootstrapConfig> DecodeBootstrapConfig(std::string_view document) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  // Diagnostics are swallowed here and collected in the object instead, from where the error
  // branch below picks the one to report.
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.colorize = false;
  dcfg.show_source = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Fail(DecodeError(Plain("yaml: cannot create a diagnostics object")));
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg pcfg{};
  // Duplicate keys are let through the parser so that Decoder::Mapping can refuse them with its
  // own message and line.
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                               FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  // The parser reads the caller's buffer in place, so document must stay alive until the parser is
  // gone; both end within this call at the latest.
  if (!parser || fy_parser_set_string(parser.get(), document.data(), document.size()) != 0) {
    return base::Fail(DecodeError(Plain("yaml: cannot create a parser")));
  }
  fy_parser* fyp = parser.get();
  auto destroy = [fyp](fy_document* d) { fy_parse_document_destroy(fyp, d); };
  using DocPtr = std::unique_ptr<fy_document, decltype(destroy)>;
  // Declared after the parser, so it is destroyed before it, as its deleter needs the parser.
  DocPtr doc(fy_parse_load_document(fyp), destroy);
  if (!doc) {
    // No document has two causes: a syntax error, reported by the first collected entry of error
    // level, or a stream with nothing in it, such as one of comments only, reported as EOF.
    if (fy_parser_get_stream_error(fyp)) {
      void* it = nullptr;
      while (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
        if (e->type < FYET_ERROR) continue;
        return base::Fail(
            DecodeError(base::Errorf("yaml: line {}: {}", e->line + 1, e->msg ? e->msg : "syntax error")));
      }
      return base::Fail(DecodeError(Plain("yaml: syntax error")));
    }
    return base::Fail(DecodeError(Plain("EOF")));
  }
  BootstrapConfig c;
  Decoder d;
  BootstrapControlConfig& k = c.control;
  d.Mapping(fy_document_root(doc.get()), "main.bootstrapConfig",
            {
                {"schema", d.Text(c.schema)},
                {"agent_id", d.Text(c.agent_id)},
                {"service_id", d.Text(c.service_id)},
                {"base_root", d.Text(c.base_root)},
                {"service_name", d.Text(c.service_name)},
                {"bootstrap_service_name", d.Text(c.bootstrap_service_name)},
                {"child_identity", d.Text(c.child_identity)},
                {"child_config_path", d.Text(c.child_config_path)},
                {"child_uid", d.Int(c.child_uid, "uint32")},
                {"child_gid", d.Int(c.child_gid, "uint32")},
                {"child_sid", d.Text(c.child_sid)},
                {"stabilization_window", d.Dur(c.stabilization_window)},
                {"control",
                 [&](fy_node* n) {
                   // Uses the same decoder, so mistakes under control join the list of the top
                   // level and are reported together with them.
                   d.Mapping(n, "main.bootstrapControlConfig",
                             {
                                 {"base_url", d.Text(k.base_url)},
                                 {"channel", d.Text(k.channel)},
                                 {"supervisor_token_file", d.Text(k.supervisor_token_file)},
                                 {"credential_generation", d.Int(k.credential_generation, "int64")},
                                 {"tls_ca_file", d.Text(k.tls_ca_file)},
                                 {"tls_server_name", d.Text(k.tls_server_name)},
                                 {"request_timeout", d.Dur(k.request_timeout)},
                                 {"artifact_timeout", d.Dur(k.artifact_timeout)},
                                 {"poll_interval", d.Dur(k.poll_interval)},
                                 {"heartbeat_interval", d.Dur(k.heartbeat_interval)},
                                 {"lease_renew_interval", d.Dur(k.lease_renew_interval)},
                             });
                 }},
            });
  if (!d.errors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& e : d.errors) msg += "\n  " + e;
    return base::Fail(DecodeError(base::NewError(std::move(msg))));
  }
  // A second load must find the end of the stream. Another document, or broken text after the
  // first one, is refused with the same message.
  DocPtr extra(fy_parse_load_document(fyp), destroy);
  if (extra || fy_parser_get_stream_error(fyp)) return base::Fail(Plain("bootstrap config must contain one document"));
  return c;
}

// Must run between decoding and validation. Paths are cleaned in place.
void SetBootstrapDefaults(BootstrapConfig& c) {
  using namespace std::chrono_literals;
  CleanAbsolute(c.base_root);
  CleanAbsolute(c.child_config_path);
  CleanAbsolute(c.control.supervisor_token_file);
  CleanAbsolute(c.control.tls_ca_file);
  auto dur = [](std::chrono::nanoseconds& d, std::chrono::nanoseconds def) {
    // Zero stands for an absent key, and a negative value is replaced as well. A small positive
    // value is kept, so a 999ms window is not raised to 2min but refused by validation.
    if (d <= std::chrono::nanoseconds::zero()) d = def;
  };
  dur(c.stabilization_window, 2min);
  if (c.control.channel.empty()) c.control.channel = "stable";
  dur(c.control.request_timeout, 5s);
  dur(c.control.artifact_timeout, 15min);
  dur(c.control.poll_interval, 1s);
  dur(c.control.heartbeat_interval, 30s);
  dur(c.control.lease_renew_interval, 30s);
  // For service_name agent this gives agent-Bootstrap, which always differs from the service name,
  // as validation demands.
  if (c.bootstrap_service_name.empty()) c.bootstrap_service_name = c.service_name + "-Bootstrap";
}

// Expects defaults to be filled already. One message covers nearly every rule and does not say
// which value failed; only a relative CA path has its own text.
base::Status ValidateBootstrapConfig(const BootstrapConfig& c) {
  using namespace std::chrono_literals;
  const BootstrapControlConfig& k = c.control;
  auto blank = [](std::string_view s) { return base::TrimSpace(s).empty(); };
  // The two service names are compared without regard to ASCII case, so agent and AGENT count as
  // the same. The window limits are inclusive: 1s and 30min both pass.
  const bool ok = c.schema == kBootstrapConfigSchema && IsIdentifier(c.agent_id) && IsIdentifier(c.service_id) &&
                  AbsoluteClean(c.base_root) && !blank(c.service_name) && !blank(c.bootstrap_service_name) &&
                  Lower(c.bootstrap_service_name) != Lower(c.service_name) && !blank(c.child_identity) &&
                  AbsoluteClean(c.child_config_path) && c.stabilization_window >= 1s &&
                  c.stabilization_window <= 30min && k.base_url.starts_with("https://") &&
                  (k.channel == "dev" || k.channel == "pilot" || k.channel == "stable" || k.channel == "emergency") &&
                  AbsoluteClean(k.supervisor_token_file) && k.credential_generation > 0 && k.request_timeout >= 1s &&
                  k.artifact_timeout >= 60s && k.poll_interval > 0s && k.heartbeat_interval >= 1s &&
                  k.lease_renew_interval >= 1s;
  if (!ok) return base::Fail(Plain("invalid bootstrap config binding"));
  // The CA file is optional, so an empty path is accepted.
  if (!k.tls_ca_file.empty() && k.tls_ca_file[0] != '/') return base::Fail(Plain("bootstrap CA path must be absolute"));
  return base::Ok();
}

base::Result<durable::SecretString> LoadSupervisorToken(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Fail(Plain("supervisor token path must be absolute"));
  auto bytes = ReadBoundedRegular(path, kMaxTokenBytes);
  if (!bytes) return base::Fail(bytes.error());
  // Moved into the secret holder before any check, so the early returns below leave the bytes in
  // its care.
  durable::SecretString token(std::move(*bytes));
  struct stat st;
  // Any group or other bit refuses the file: 0640 & 077 is 040, so it fails, while 0400 passes
  // although the message names 0600.
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
    return base::Fail(Plain("supervisor token file permissions must be 0600"));
  }
  const std::string& t = token.get();
  bool ok = t.size() >= 32 && t.size() <= kMaxTokenBytes;
  // Printable ASCII without the space. A trailing newline is not trimmed but refused. Bytes from
  // 0x80 up fail whether char is signed or not, being either negative or above 0x7e.
  for (char ch : t) ok = ok && ch >= 0x21 && ch <= 0x7e;
  if (!ok) return base::Fail(Plain("invalid supervisor token"));
  return token;
}

base::Result<LoadedBootstrapConfig> LoadBootstrapConfig(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Fail(Plain("bootstrap config path must be absolute"));
  auto bytes = ReadBoundedRegular(path, kMaxConfigBytes);
  if (!bytes) return base::Fail(bytes.error());
  auto c = DecodeBootstrapConfig(*bytes);
  if (!c) return base::Fail(c.error());
  SetBootstrapDefaults(*c);
  if (auto st = ValidateBootstrapConfig(*c); !st) return base::Fail(st.error());
  // Read last, so a config that fails validation never causes the token file to be opened.
  auto token = LoadSupervisorToken(c->control.supervisor_token_file);
  if (!token) return base::Fail(token.error());
  return LoadedBootstrapConfig{std::move(*token), std::move(*c)};
}

}  // namespace agentx::bootstrap
