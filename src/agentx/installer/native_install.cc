/*
 * Puts an approved release and its credentials in place on the host and edits the agent's YAML
 * config to match. install checks the request and the child's digest, then copies programs and
 * package metadata. PrepareRuntime splits the credential envelope, stores the supervisor's token,
 * rewrites the child's config, writes the bootstrap config and makes sure an activation manifest
 * exists. Config text passes through a read and encode pair, so an encrypted config is opened,
 * edited and sealed again with the same key file. Both entry points stop at the first error, and
 * nothing here undoes what was already written.
 */
#include "agentx/installer/native_install.h"

#include <libfyaml.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "agentx/bootstrap/store.h"
#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "agentx/installer/hardening.h"
#include "agentx/installer/local_errors.h"
#include "agentx/installer/native_files.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/path.h"

namespace agentx::installer {
namespace {

// 2 MiB, equal to kNativeProtectedMax, the most WriteNativeProtected takes in one write.
constexpr int64_t kMaxAgentConfig = 2097152;

// The configuration's key file: exactly 32 bytes.
base::Result<std::string> ReadKey(const std::string& config_path) {
  // The cap of 32 already refuses a longer file, and the size test catches a shorter one: 33 bytes
  // fail in the read, 31 bytes fail after it and are wiped. Every failure gives the same text, so
  // the cause is not passed on.
  auto key = ReadNativeBounded(agentx::cfgcrypt::KeyPath(config_path), 32);
  if (!key || key->size() != 32) {
    if (key) durable::WipeString(*key);
    return base::Fail(Plain("read encrypted agent config key"));
  }
  return key;
}

// A JSON string is also a valid double-quoted YAML scalar, so colons, hashes, quotes or line
// breaks in a value cannot change the structure of the document it is put into.
std::string Quoted(std::string_view s) { return base::EncodeJSONString(s); }

// Gives an empty string for null and for non-scalar nodes. Callers that must tell those from an
// empty scalar test the node type first.
std::string ScalarText(fy_node* n) {
  size_t len = 0;
  const char* p = n != nullptr && fy_node_is_scalar(n) ? fy_node_get_scalar(n, &len) : nullptr;
  return p ? std::string(p, len) : std::string();
}

// Returns the first pair whose key is a scalar with this text, or null. The iterator has to start
// as null, and keys that are mappings or sequences are passed over.
fy_node_pair* FindPair(fy_node* map, std::string_view key) {
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
    fy_node* k = fy_node_pair_key(p);
    if (k != nullptr && fy_node_is_scalar(k) && ScalarText(k) == key) return p;
  }
  return nullptr;
}

// Sets one key of a mapping to a new plain scalar: a boolean for "true" and
// "false", an integer for the credential generation, text otherwise.
// The node refers to its source text, so the text is kept in `sources`,
// which must outlive the document (and is wiped then).
bool YamlSetScalar(fy_document* doc, fy_node* map, std::string_view key, const std::string& value,
                   std::vector<std::unique_ptr<Wiped>>& sources) {
  auto source = std::make_unique<Wiped>();
  // Bare text lets YAML see a boolean or an integer. Everything else is quoted so that it stays a
  // string: a token of 12345 is built from "12345" with its quotes, while generation 7 is built
  // from a bare 7.
  if (value == "true" || value == "false" || key == "credential_generation") {
    source->bytes = value;
  } else {
    source->bytes = Quoted(value);
  }
  fy_node* v = fy_node_build_from_string(doc, source->bytes.c_str(), source->bytes.size());
  // Stored even when the build failed, so the text is released in one place. The vector moves only
  // the pointer when it grows. The bytes keep their address, which matters for short strings that
  // live inside the string object itself.
  sources.push_back(std::move(source));
  if (v == nullptr) return false;
  // An existing key keeps its position and gets a new value. A key not found is appended at the
  // end of the mapping.
  if (fy_node_pair* p = FindPair(map, key)) return fy_node_pair_set_value(p, v) == 0;
  fy_node* k = fy_node_create_scalar_copy(doc, key.data(), key.size());
  return k != nullptr && fy_node_mapping_append(map, k, v) == 0;
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

}  // namespace

// Returns the config as plain text whether or not it is stored encrypted. The limit applies twice
// for an encrypted config, to the stored bytes and again to the decrypted ones. The caller owns
// the returned text and has to wipe it.
base::Result<std::string> ReadNativeAgentConfig(const std::string& path, int64_t max) {
  auto bytes = ReadNativeBounded(path, max);
  if (!bytes) return base::Fail(bytes.error());
  if (!agentx::cfgcrypt::IsEncrypted(path)) return bytes;
  Wiped stored{std::move(*bytes)};
  auto key = ReadKey(path);
  if (!key) return base::Fail(key.error());
  Wiped k{std::move(*key)};
  auto plain = agentx::cfgcrypt::Decrypt(k.bytes, stored.bytes);
  // An empty result counts as a failure just like a wrong key, and text over the limit is wiped
  // before it is dropped.
  if (!plain || plain->empty() || static_cast<int64_t>(plain->size()) > max) {
    if (plain) durable::WipeString(*plain);
    return base::Fail(Plain("decrypt bounded agent config"));
  }
  return plain;
}

// The counterpart of ReadNativeAgentConfig: it returns the bytes to store at this path, sealed if
// the config is encrypted and unchanged otherwise. The size rule covers the plain text, and empty
// text is refused so that a config is never replaced by nothing.
base::Result<std::string> EncodeNativeAgentConfig(const std::string& path, std::string_view plain) {
  if (plain.empty() || static_cast<int64_t>(plain.size()) > kMaxAgentConfig) {
    return base::Fail(Plain("invalid agent config material"));
  }
  if (!agentx::cfgcrypt::IsEncrypted(path)) return std::string(plain);
  auto key = ReadKey(path);
  if (!key) return base::Fail(key.error());
  Wiped k{std::move(*key)};
  auto sealed = agentx::cfgcrypt::Encrypt(k.bytes, plain);
  if (!sealed) return base::Fail(Plain("encrypt agent config"));
  return sealed;
}

// Edits the "control" section of the agent's config and leaves the other keys as they are. The
// whole change is built in memory first, so any failure up to the encoding leaves the file on disk
// untouched.
base::Status UpdateAgentControlConfig(const std::string& path, std::string_view child_token, int64_t generation,
                                      const NativePlatformConfig& cfg) {
  // Captured before anything is written, because the protected write puts a new file with mode
  // 0600 in place of the old one, and the earlier owner, group, mode and ACL could not be read
  // afterwards.
  auto security = CaptureNativeSecurity(path);
  if (!security) return base::Fail(security.error());
  auto read = ReadNativeAgentConfig(path, kMaxAgentConfig);
  if (!read) return base::Fail(read.error());
  // Declared ahead of the parser because libfyaml reads this buffer in place without copying it.
  // Locals are destroyed in reverse order, so the document goes first, then the parser, then the
  // texts they point into.
  Wiped plain{std::move(*read)};
  std::vector<std::unique_ptr<Wiped>> sources;  // outlives the document below

  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  // Swallows the parser's messages, which could otherwise quote lines of the config, tokens
  // included, on the error stream.
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  fy_parse_cfg pcfg{};
  // Comments have to be requested here and again when emitting. Without either flag the operator's
  // comments would be lost from the rewritten file.
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2 |
                                               FYPCF_JSON_NONE | FYPCF_PARSE_COMMENTS);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  if (!diag || !parser || fy_parser_set_string(parser.get(), plain.bytes.data(), plain.bytes.size()) != 0) {
    return base::Fail(Plain("invalid legacy agent config"));
  }
  fy_parser* fyp = parser.get();
  // The document belongs to its parser and has to be handed back to it, so the deleter carries the
  // parser pointer and the parser must still be alive when it runs.
  auto destroy = [fyp](fy_document* d) { fy_parse_document_destroy(fyp, d); };
  std::unique_ptr<fy_document, decltype(destroy)> doc(fy_parse_load_document(fyp), destroy);
  fy_node* root = doc ? fy_document_root(doc.get()) : nullptr;
  if (root == nullptr || !fy_node_is_mapping(root)) return base::Fail(Plain("invalid legacy agent config"));

  // The config must already name the agent being installed, which keeps credentials out of another
  // agent's file. An alias is refused explicitly because libfyaml treats it as a kind of scalar:
  // for "agent_id: *x" the text would be the anchor name "x", not the value behind it.
  fy_node_pair* id = FindPair(root, "agent_id");
  fy_node* id_value = id ? fy_node_pair_value(id) : nullptr;
  if (id_value == nullptr || !fy_node_is_scalar(id_value) || fy_node_is_alias(id_value) ||
      ScalarText(id_value) != cfg.agent_id) {
    return base::Fail(Plain("legacy agent config identity mismatch"));
  }
  fy_node* control = nullptr;
  // A missing section is created, but one that exists with another type, such as a list or an
  // alias, is refused and not overwritten.
  if (fy_node_pair* c = FindPair(root, "control")) {
    control = fy_node_pair_value(c);
    if (control == nullptr || !fy_node_is_mapping(control)) {
      return base::Fail(Plain("legacy agent control config is not a mapping"));
    }
  } else {
    control = fy_node_create_mapping(doc.get());
    fy_node* key = fy_node_create_scalar_copy(doc.get(), "control", 7);
    if (control == nullptr || key == nullptr || fy_node_mapping_append(root, key, control) != 0) {
      return base::Fail(Plain("invalid legacy agent config"));
    }
  }
  Wiped token{std::string(child_token)};
  // A null pointer marks a value that the loop below works out itself. A new entry with null
  // therefore needs its own branch there, or the loop would dereference null.
  const std::pair<std::string_view, const std::string*> values[] = {
      {"enabled", nullptr},
      {"base_url", &cfg.control_base_url},
      {"channel", nullptr},
      {"child_token", &token.bytes},
      {"credential_generation", nullptr},
      {"tls_ca_file", &cfg.control_ca_file},
      {"tls_server_name", &cfg.control_server},
      {"trusted_instance_root", &cfg.adapter.instance_root},
  };
  for (const auto& [key, value] : values) {
    std::string v;
    if (key == "enabled") {
      v = "true";
    } else if (key == "channel") {
      v = cfg.control_channel.empty() ? "stable" : cfg.control_channel;
    } else if (key == "credential_generation") {
      v = std::to_string(generation);
    } else {
      v = *value;
    }
    const bool ok = YamlSetScalar(doc.get(), control, key, v, sources);
    // This copy may hold the child token, so it is wiped on every pass, whether or not the key
    // could be set.
    durable::WipeString(v);
    if (!ok) return base::Fail(Plain("invalid legacy agent config"));
  }
  char* emitted =
      fy_emit_document_to_string(doc.get(), static_cast<fy_emitter_cfg_flags>(FYECF_DEFAULT | FYECF_OUTPUT_COMMENTS));
  if (emitted == nullptr) return base::Fail(Plain("invalid legacy agent config"));
  // Copies the emitted text, after which the library's malloc buffer is zeroed and freed by hand,
  // since it holds the token as well.
  Wiped text{emitted};
  durable::WipeBytes(emitted, text.bytes.size());
  std::free(emitted);
  doc.reset();

  auto stored = EncodeNativeAgentConfig(path, text.bytes);
  if (!stored) return base::Fail(stored.error());
  Wiped out{std::move(*stored)};
  // The new file has mode 0600 until the next call puts the captured owner and permissions back.
  // If that call fails, the new content is already in place with the tight mode.
  if (auto st = WriteNativeProtected(path, out.bytes); !st) return st;
  return RestoreNativeSecurity(*security);
}

// Builds the YAML by hand in a fixed key order. Strings are quoted, while ids and the generation
// are written as bare numbers. The supervisor's token appears only as the path of its file, so
// this document holds no token itself.
std::string BootstrapConfigDocument(const std::string& token_path, int64_t generation,
                                    const NativePlatformConfig& cfg) {
  // Zero and negative durations mean "not set" and take the fallback: an unset request timeout
  // becomes five seconds and an unset artifact timeout fifteen minutes.
  auto dur = [](base::Duration d, base::Duration fallback) {
    return base::FormatDuration(d.count() > 0 ? d : fallback);
  };
  std::string y;
  auto text = [&](std::string_view indent, std::string_view key, std::string_view value) {
    y += std::string(indent) + std::string(key) + ": " + Quoted(value) + "\n";
  };
  text("", "schema", "welm-agent-bootstrap-config/v1");
  text("", "agent_id", cfg.agent_id);
  text("", "service_id", cfg.adapter.service_id);
  text("", "base_root", cfg.base_root);
  text("", "service_name", cfg.adapter.service_name);
  text("", "bootstrap_service_name", cfg.adapter.bootstrap_service_name);
  text("", "child_identity", cfg.child_identity);
  text("", "child_config_path", cfg.legacy.config_path);
  y += "child_uid: " + std::to_string(cfg.child_uid) + "\n";
  y += "child_gid: " + std::to_string(cfg.child_gid) + "\n";
  text("", "child_sid", cfg.child_sid);
  text("", "stabilization_window", "2m");
  y += "control:\n";
  text("  ", "base_url", cfg.control_base_url);
  // The same default as in UpdateAgentControlConfig, so that both configs name the same channel
  // when none is set. Change the two together.
  text("  ", "channel", cfg.control_channel.empty() ? "stable" : cfg.control_channel);
  text("  ", "supervisor_token_file", token_path);
  y += "  credential_generation: " + std::to_string(generation) + "\n";
  text("  ", "tls_ca_file", cfg.control_ca_file);
  text("  ", "tls_server_name", cfg.control_server);
  text("  ", "request_timeout", dur(cfg.request_timeout, std::chrono::seconds(5)));
  text("  ", "artifact_timeout", dur(cfg.artifact_timeout, std::chrono::minutes(15)));
  text("  ", "poll_interval", "1s");
  text("  ", "heartbeat_interval", "30s");
  text("  ", "lease_renew_interval", "30s");
  return y;
}

// Copies the approved child, the bootstrap program and the package metadata to their targets. All
// tests on the two programs come before the first write, so a wrong root, release or digest leaves
// the targets untouched.
base::Status install(const NativePlatformFiles& f, const base::Context& ctx, const std::string& root,
                     const control::ReleaseRef& release) {
  if (ctx.Done() || !SameNativePath(root, f.config.adapter.instance_root) || release != f.config.approved_release) {
    // A finished context takes precedence as the cause, so a cancelled install does not look like
    // a wrong root or release.
    const base::Error cause = ctx.Done() ? *ctx.Err() : Plain("instance root or release is not the approved one");
    return base::Fail(base::Wrap(cause, "candidate install binding mismatch"));
  }
  for (const std::string* src : {&f.child_source, &f.bootstrap_source}) {
    if (auto st = RequireNativeRegular(*src, kNativeFileMax); !st) return base::Fail(st.error());
  }
  auto digest = DigestNativeFile(f.child_source, kNativeFileMax);
  if (!digest) return base::Fail(digest.error());
  if (*digest != release.child_digest) return base::Fail(Plain("public child digest mismatch"));
  // Needed although the copy creates missing directories, because the copy leaves the mode of an
  // existing one alone. This call sets it to exactly 0700.
  if (auto st = EnsureNativeDirectory(base::Dir(f.child_target), 0700); !st) return st;
  if (auto st = CopyNativeExact(f.child_source, f.child_target, 0700); !st) return st;
  if (auto st = EnsureNativeDirectory(base::Dir(f.bootstrap_target), 0700); !st) return st;
  if (auto st = CopyNativeExact(f.bootstrap_source, f.bootstrap_target, 0700); !st) return st;
  for (const char* name : {"checksums.sha256", "package-manifest.json", "package-manifest.sig"}) {
    const std::string src = base::Join({f.config.package_root, name});
    // The copy takes no size limit, so the 128 KiB cap on metadata has to be applied here. A
    // missing or empty file stops the install too, possibly after earlier files were copied.
    if (auto st = RequireNativeRegular(src, kNativeMetadataMax); !st) return base::Fail(st.error());
    if (auto st = CopyNativeExact(src, base::Join({f.candidate_root, name}), 0600); !st) return st;
  }
  return PrepareNativeChildPayload(f.candidate_root, f.child_target, f.config);
}

// Expects the token argument to be a canonical JSON envelope holding both tokens. The supervisor's
// token goes to its own file and the child's token into the agent config. The credential id is not
// used.
base::Status PrepareRuntime(const NativePlatformFiles& f, std::string_view /*credential_id*/, int64_t generation,
                            std::string_view token) {
  Wiped child, supervisor;
  auto decoded = DecodeExactJSON(token, [&](release::ObjectReader& r) {
    r.String("child_token", child.bytes);
    r.String("supervisor_token", supervisor.bytes);
  });
  // A malformed envelope, an empty token and a generation of zero or less all end here with one
  // text, before anything is written.
  if (!decoded || generation <= 0 || child.bytes.empty() || supervisor.bytes.empty()) {
    return base::Fail(Plain("invalid provisional credential envelope"));
  }
  const NativePlatformConfig& cfg = f.config;
  if (auto st = EnsureNativeDirectory(base::Dir(f.supervisor_token), 0700); !st) return st;
  // Written before the bootstrap config that refers to it, so that config never names a token file
  // that was not yet stored.
  if (auto st = WriteNativeProtected(f.supervisor_token, supervisor.bytes); !st) return st;
  if (auto st = UpdateAgentControlConfig(cfg.legacy.config_path, child.bytes, generation, cfg); !st) return st;
  if (auto st = GrantNativeChildLegacyAccess(cfg); !st) return st;
  if (auto st = EnsureNativeDirectory(base::Dir(f.bootstrap_config), 0700); !st) return st;
  if (auto st = WriteNativeProtected(f.bootstrap_config, BootstrapConfigDocument(f.supervisor_token, generation, cfg));
      !st) {
    return st;
  }
  auto store = bootstrap::OpenStore(cfg.adapter.instance_root, cfg.adapter.service_id);
  if (!store) return base::Fail(store.error());
  bootstrap::ActivationManifest m;
  m.schema = bootstrap::kStateSchema;
  m.service_id = cfg.adapter.service_id;
  m.active = cfg.approved_release;
  m.generation = 1;
  m.updated_at = durable::Timestamp::Now();
  // Only a missing manifest is created. One that exists is accepted when service and active
  // release match, so a repeated run does not reset it, and its generation and time are not
  // compared. Any other read error stops the run, so an unreadable manifest is not overwritten.
  auto current = (*store)->CurrentManifest();
  if (!current) {
    if (!durable::IsNotExist(current.error())) return base::Fail(current.error());
    if (auto st = (*store)->SaveManifest(m); !st) return st;
  } else if (current->service_id != m.service_id || !(current->active == m.active)) {
    return base::Fail(Plain("initial activation manifest conflict"));
  }
  return PrepareNativeChildRuntime(cfg);
}

}  // namespace agentx::installer
