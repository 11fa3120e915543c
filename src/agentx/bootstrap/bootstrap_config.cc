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
constexpr size_t kMaxTokenBytes = 512;

base::Error Plain(std::string_view text) { return base::NewError(std::string(text)); }

// "unsafe or oversized bootstrap file" / "read bounded bootstrap file".
base::Result<std::string> readBoundedRegular(const std::string& path, size_t limit) {
  durable::ReadRules rules{
      .max_bytes = limit, .invalid_file = "unsafe or oversized bootstrap file", .not_canonical = ""};
  auto bytes = durable::ReadRegularFile(path, rules);
  if (bytes) return bytes;
  const std::string& m = bytes.error().Message();
  if (m == rules.invalid_file) return bytes;
  if (m.starts_with("lstat ")) return base::Fail(Plain("unsafe or oversized bootstrap file"));
  return base::Fail(Plain("read bounded bootstrap file"));
}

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

bool IsNull(fy_node* n) {
  if (n == nullptr) return true;
  if (!fy_node_is_scalar(n) || fy_node_get_style(n) != FYNS_PLAIN) return false;
  const std::string_view s = ScalarText(n);
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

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
  std::vector<std::string> errors;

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
      const std::string key(k && fy_node_is_scalar(k) ? ScalarText(k) : "");
      if (seen[key]) {
        Fail(k, fmt::format("mapping key {} already defined", base::Quote(key)));
        continue;
      }
      seen[key] = true;
      auto f = fields.find(key);
      if (f == fields.end()) {
        Fail(k, fmt::format("field {} not found in type {}", key, type));
        continue;
      }
      f->second(fy_node_pair_value(p));
    }
  }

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

bool AbsoluteClean(const std::string& p) { return !p.empty() && p[0] == '/' && base::Clean(p) == p; }

void CleanAbsolute(std::string& p) {
  if (!p.empty() && p[0] == '/') p = base::Clean(p);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

base::Result<BootstrapConfig> decodeBootstrapConfig(std::string_view document) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.colorize = false;
  dcfg.show_source = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Fail(DecodeError(Plain("yaml: cannot create a diagnostics object")));
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg pcfg{};
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                               FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  if (!parser || fy_parser_set_string(parser.get(), document.data(), document.size()) != 0) {
    return base::Fail(DecodeError(Plain("yaml: cannot create a parser")));
  }
  fy_parser* fyp = parser.get();
  auto destroy = [fyp](fy_document* d) { fy_parse_document_destroy(fyp, d); };
  using DocPtr = std::unique_ptr<fy_document, decltype(destroy)>;
  DocPtr doc(fy_parse_load_document(fyp), destroy);
  if (!doc) {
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
  BootstrapControlConfig& k = c.Control;
  d.Mapping(fy_document_root(doc.get()), "main.bootstrapConfig",
            {
                {"schema", d.Text(c.Schema)},
                {"agent_id", d.Text(c.AgentID)},
                {"service_id", d.Text(c.ServiceID)},
                {"base_root", d.Text(c.BaseRoot)},
                {"service_name", d.Text(c.ServiceName)},
                {"bootstrap_service_name", d.Text(c.BootstrapServiceName)},
                {"child_identity", d.Text(c.ChildIdentity)},
                {"child_config_path", d.Text(c.ChildConfigPath)},
                {"child_uid", d.Int(c.ChildUID, "uint32")},
                {"child_gid", d.Int(c.ChildGID, "uint32")},
                {"child_sid", d.Text(c.ChildSID)},
                {"stabilization_window", d.Dur(c.StabilizationWindow)},
                {"control",
                 [&](fy_node* n) {
                   d.Mapping(n, "main.bootstrapControlConfig",
                             {
                                 {"base_url", d.Text(k.BaseURL)},
                                 {"channel", d.Text(k.Channel)},
                                 {"supervisor_token_file", d.Text(k.SupervisorTokenFile)},
                                 {"credential_generation", d.Int(k.CredentialGeneration, "int64")},
                                 {"tls_ca_file", d.Text(k.TLSCAFile)},
                                 {"tls_server_name", d.Text(k.TLSServerName)},
                                 {"request_timeout", d.Dur(k.RequestTimeout)},
                                 {"artifact_timeout", d.Dur(k.ArtifactTimeout)},
                                 {"poll_interval", d.Dur(k.PollInterval)},
                                 {"heartbeat_interval", d.Dur(k.HeartbeatInterval)},
                                 {"lease_renew_interval", d.Dur(k.LeaseRenewInterval)},
                             });
                 }},
            });
  if (!d.errors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& e : d.errors) msg += "\n  " + e;
    return base::Fail(DecodeError(base::NewError(std::move(msg))));
  }
  DocPtr extra(fy_parse_load_document(fyp), destroy);
  if (extra || fy_parser_get_stream_error(fyp)) return base::Fail(Plain("bootstrap config must contain one document"));
  return c;
}

void setBootstrapDefaults(BootstrapConfig& c) {
  using namespace std::chrono_literals;
  CleanAbsolute(c.BaseRoot);
  CleanAbsolute(c.ChildConfigPath);
  CleanAbsolute(c.Control.SupervisorTokenFile);
  CleanAbsolute(c.Control.TLSCAFile);
  auto dur = [](std::chrono::nanoseconds& d, std::chrono::nanoseconds def) {
    if (d <= std::chrono::nanoseconds::zero()) d = def;
  };
  dur(c.StabilizationWindow, 2min);
  if (c.Control.Channel.empty()) c.Control.Channel = "stable";
  dur(c.Control.RequestTimeout, 5s);
  dur(c.Control.ArtifactTimeout, 15min);
  dur(c.Control.PollInterval, 1s);
  dur(c.Control.HeartbeatInterval, 30s);
  dur(c.Control.LeaseRenewInterval, 30s);
  if (c.BootstrapServiceName.empty()) c.BootstrapServiceName = c.ServiceName + "-Bootstrap";
}

base::Status validateBootstrapConfig(const BootstrapConfig& c) {
  using namespace std::chrono_literals;
  const BootstrapControlConfig& k = c.Control;
  auto blank = [](std::string_view s) { return base::TrimSpace(s).empty(); };
  const bool ok = c.Schema == kBootstrapConfigSchema && IsIdentifier(c.AgentID) && IsIdentifier(c.ServiceID) &&
                  AbsoluteClean(c.BaseRoot) && !blank(c.ServiceName) && !blank(c.BootstrapServiceName) &&
                  Lower(c.BootstrapServiceName) != Lower(c.ServiceName) && !blank(c.ChildIdentity) &&
                  AbsoluteClean(c.ChildConfigPath) && c.StabilizationWindow >= 1s && c.StabilizationWindow <= 30min &&
                  k.BaseURL.starts_with("https://") &&
                  (k.Channel == "dev" || k.Channel == "pilot" || k.Channel == "stable" || k.Channel == "emergency") &&
                  AbsoluteClean(k.SupervisorTokenFile) && k.CredentialGeneration > 0 && k.RequestTimeout >= 1s &&
                  k.ArtifactTimeout >= 60s && k.PollInterval > 0s && k.HeartbeatInterval >= 1s &&
                  k.LeaseRenewInterval >= 1s;
  if (!ok) return base::Fail(Plain("invalid bootstrap config binding"));
  if (!k.TLSCAFile.empty() && k.TLSCAFile[0] != '/') return base::Fail(Plain("bootstrap CA path must be absolute"));
  return base::Ok();
}

base::Result<durable::SecretString> loadSupervisorToken(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Fail(Plain("supervisor token path must be absolute"));
  auto bytes = readBoundedRegular(path, kMaxTokenBytes);
  if (!bytes) return base::Fail(bytes.error());
  durable::SecretString token(std::move(*bytes));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
    return base::Fail(Plain("supervisor token file permissions must be 0600"));
  }
  const std::string& t = token.get();
  bool ok = t.size() >= 32 && t.size() <= kMaxTokenBytes;
  for (char ch : t) ok = ok && ch >= 0x21 && ch <= 0x7e;
  if (!ok) return base::Fail(Plain("invalid supervisor token"));
  return token;
}

base::Result<LoadedBootstrapConfig> loadBootstrapConfig(const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Fail(Plain("bootstrap config path must be absolute"));
  auto bytes = readBoundedRegular(path, kMaxConfigBytes);
  if (!bytes) return base::Fail(bytes.error());
  auto c = decodeBootstrapConfig(*bytes);
  if (!c) return base::Fail(c.error());
  setBootstrapDefaults(*c);
  if (auto st = validateBootstrapConfig(*c); !st) return base::Fail(st.error());
  auto token = loadSupervisorToken(c->Control.SupervisorTokenFile);
  if (!token) return base::Fail(token.error());
  return LoadedBootstrapConfig{std::move(*token), std::move(*c)};
}

}  // namespace agentx::bootstrap
