/*
 * Builds the migrator for one installer run from a configuration file, the embedded release
 * reference and the instance directory. BuildInstallerRuntime calls Open, which checks its inputs,
 * opens the signer, journal, platform and enroller in a fixed order, and hands them to
 * NewMigrator. The configuration, legacy token and key files come in through OpenProtectedInput
 * and are read with a limit one byte above their bound, so an oversized file shows itself. Secret
 * text is held in SecretString or wiped by hand on the way out, failures included.
 */
#include "agentx/installerruntime/runtime.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <libfyaml.h>

#include "agentx/bootstrap/process_manager.h"
#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/installer/enroller.h"
#include "agentx/installer/snapshot.h"
#include "agentx/installer/systemd_backend.h"
#include "agentx/release/embedded.h"
#include "agentx/trustbundle/trustbundle.h"
#include "base/files.h"
#include "base/path.h"

namespace agentx::installerruntime {
namespace {

using base::Error;
using base::Fail;

Error Plain(const char* m) { return base::NewError(m); }

bool IsAbsolutePath(std::string_view p) { return !p.empty() && p[0] == '/'; }

// A missing file, a wrong type, size or mode, and a file swapped during opening all give this one
// text; a failed open call reports the path and errno instead.
Error Unprotected(std::string_view label) {
  return base::Errorf("{} file must be a bounded owner-only regular file", label);
}

// Mode 0600 passes, 0640 passes only with group_bits_ok, and 0604 is refused either way. The size
// is tested for at least 1 before the cast, so a negative value cannot turn into a huge unsigned
// one.
bool Acceptable(const struct stat& st, size_t bound, bool group_bits_ok) {
  return S_ISREG(st.st_mode) && st.st_size >= 1 && static_cast<uint64_t>(st.st_size) <= bound &&
         (st.st_mode & 007) == 0 && (group_bits_ok || (st.st_mode & 070) == 0);
}

struct AclDeleter {
  void operator()(acl_t a) const { acl_free(a); }
};

// The file's access ACL lets nobody but its owner and `reader` in: no
// permission for the owning group, no named group entry, no named user entry
// for another account. Its group bits are then only the mask.
bool OnlyReaderAcl(int fd, uid_t reader) {
  std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter> acl(acl_get_fd(fd));
  if (!acl) return false;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) return false;
    // These are the entry's own permissions, before the mask is applied: a named group with read
    // is refused even if the mask currently cancels it. An entry that grants nothing is let
    // through.
    const bool any = acl_get_perm(perms, ACL_READ) == 1 || acl_get_perm(perms, ACL_WRITE) == 1 ||
                     acl_get_perm(perms, ACL_EXECUTE) == 1;
    if ((tag == ACL_GROUP_OBJ || tag == ACL_GROUP || tag == ACL_OTHER) && any) return false;
    if (tag == ACL_USER) {
      // The qualifier is an allocated copy that must go back through acl_free, so the comparison
      // is made first. Without a qualifier the entry counts as another account's.
      auto* who = static_cast<uid_t*>(acl_get_qualifier(entry));
      const bool ours = who != nullptr && *who == reader;
      if (who != nullptr) acl_free(who);
      if (!ours && any) return false;
    }
  }
  return true;
}

// Reads up to limit bytes (stops early at the end of the file); false on a
// read error. Whatever was read stays in *out, for the caller to wipe.
bool ReadUpTo(int fd, size_t limit, std::string* out) {
  // Reserving the full limit up front keeps append from reallocating, which would leave earlier
  // copies of a secret behind in freed memory.
  out->reserve(limit);
  char buf[4096];
  while (out->size() < limit) {
    // Shrinks the last request so that the total cannot pass the limit. With limit 33 and a
    // 32-byte file, the first read asks for 33 and gets 32, the next asks for 1 and gets 0, which
    // ends the loop.
    const size_t want = std::min(sizeof buf, limit - out->size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      durable::WipeBytes(buf, sizeof buf);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  durable::WipeBytes(buf, sizeof buf);
  return true;
}

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when
// it is not valid UTF-8 (overlong forms and surrogates included).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // The caller must pass i below s.size(). Bytes C3 A9 give length 2 and starting bits 3, then (3
  // << 6) | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and so is
  // refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Unicode White_Space, as Go's unicode.IsSpace knows it.
bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// Accepts null and non-mapping nodes and answers null, so lookups can be nested without checks in
// between. The first matching key wins, and the returned node still belongs to the document.
fy_node* MappingValue(fy_node* map, std::string_view key) {
  if (map == nullptr || !fy_node_is_mapping(map)) return nullptr;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
    fy_node* k = fy_node_pair_key(p);
    size_t len = 0;
    const char* text = k != nullptr && fy_node_is_scalar(k) ? fy_node_get_scalar(k, &len) : nullptr;
    if (text != nullptr && std::string_view(text, len) == key) return fy_node_pair_value(p);
  }
  return nullptr;
}

// gateway.token of an agent configuration; other keys are not looked at.
base::Result<durable::SecretString> TokenFromConfig(const std::string& yaml) {
  // Diagnostics are collected and dropped: they quote the input, which holds
  // the secret.
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  fy_parse_cfg pcfg{};
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_2);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(diag ? fy_parser_create(&pcfg) : nullptr);
  if (!parser || fy_parser_set_string(parser.get(), yaml.data(), yaml.size()) != 0) {
    return Fail(Plain("invalid protected legacy token"));
  }
  fy_parser* fyp = parser.get();
  // A document loaded through a parser has to be destroyed through that same parser, hence the
  // captured pointer. Locals go in reverse order, so the document is released before the parser,
  // and the parser before the diagnostics.
  auto destroy = [fyp](fy_document* d) { fy_parse_document_destroy(fyp, d); };
  std::unique_ptr<fy_document, decltype(destroy)> doc(fy_parse_load_document(fyp), destroy);
  fy_node* root = doc ? fy_document_root(doc.get()) : nullptr;
  fy_node* value = MappingValue(MappingValue(root, "gateway"), "token");
  size_t len = 0;
  // An alias is refused, not resolved: `token: *t` ends as an invalid token even when the anchor
  // holds a good one.
  const char* text = value != nullptr && fy_node_is_scalar(value) && !fy_node_is_alias(value)
                         ? fy_node_get_scalar(value, &len)
                         : nullptr;
  if (text == nullptr) return Fail(Plain("invalid protected legacy token"));
  // The scalar text points into the document's memory, so it is copied before the document is
  // destroyed.
  durable::SecretString token{std::string(text, len)};
  if (!ValidLegacyToken(token.get())) return Fail(Plain("invalid protected legacy token"));
  return token;
}

// The whole content of a protected input: at most bound + 1 bytes are read,
// and nothing or more than the bound fails with `fail_text`. The close
// counts when `check_close`.
base::Result<durable::SecretString> ReadProtected(ProtectedFile file, size_t bound, const char* fail_text,
                                                  bool check_close) {
  durable::SecretString content{std::string()};
  std::string raw;
  const bool ok = ReadUpTo(file.fd(), bound + 1, &raw);
  // Moved into the secret holder before any check, so that a partial or oversized read is covered
  // on the failure path too.
  content = durable::SecretString(std::move(raw));
  auto closed = file.Close();
  if (!ok || (check_close && !closed) || content.empty() || content.get().size() > bound) {
    return Fail(Plain(fail_text));
  }
  return content;
}

base::Result<durable::SecretString> DecryptLegacyConfig(const std::string& token_path, const std::string& sealed) {
  const std::string key_path = cfgcrypt::KeyPath(token_path);
  // Opening accepts a key file of 1 to 32 bytes; the exact length is settled by the size test
  // after the read, which turns down a 31-byte key.
  auto key_file = OpenProtectedInput(key_path, "legacy config key", kLegacyKeyBytes);
  if (!key_file) return Fail(key_file.error());
  std::string key;
  const bool ok = ReadUpTo(key_file->fd(), kLegacyKeyBytes + 1, &key);
  auto closed = key_file->Close();
  if (!ok || !closed || key.size() != kLegacyKeyBytes) {
    durable::WipeString(key);
    return Fail(Plain("read protected legacy config key"));
  }
  auto plain = cfgcrypt::Decrypt(key, sealed);
  // Wiped before the result is looked at, so that a failed decryption does not leave the key in
  // memory.
  durable::WipeString(key);
  if (!plain) return Fail(Plain("decrypt protected legacy config"));
  durable::SecretString out{std::move(*plain)};
  if (out.empty() || out.get().size() > kMaxTokenSourceBytes) return Fail(Plain("decrypt protected legacy config"));
  return out;
}

}  // namespace

// ------------------------------------------------------------ protected input

ProtectedFile::~ProtectedFile() {
  if (fd_ >= 0) ::close(fd_);
}

ProtectedFile& ProtectedFile::operator=(ProtectedFile&& o) noexcept {
  // Without the self-assignment test, moving an object onto itself would close its descriptor and
  // then forget it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Status ProtectedFile::Close() {
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared before the close, so the destructor does not close the number again even when close
  // reports an error; by then it could belong to another file. A second Close call returns Ok.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(base::PathError("close", "", errno));
  return base::Ok();
}

base::Result<ProtectedFile> OpenProtectedInput(const std::string& path, std::string_view label, size_t bound,
                                               std::optional<uid_t> acl_reader) {
  struct stat before {};
  // lstat describes a link itself, not its target, so a link fails the regular-file test here.
  if (::lstat(path.c_str(), &before) != 0 || !Acceptable(before, bound, acl_reader.has_value())) {
    return Fail(Unprotected(label));
  }
  // No link is followed and no pipe can block the open; the descriptor must
  // then name the very file examined above.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  // Ownership is taken at once, so each refusal below closes the descriptor.
  ProtectedFile file(fd);
  struct stat after {};
  // Size and mode are tested again because they can change between the two looks. The order
  // matters: Acceptable refuses group bits when no reader was given, so *acl_reader is reached
  // only when it holds a value.
  if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      !Acceptable(after, bound, acl_reader.has_value()) ||
      ((after.st_mode & 070) != 0 && !OnlyReaderAcl(fd, *acl_reader))) {
    return Fail(Unprotected(label));
  }
  return file;
}

SecretFdStreamBuf::~SecretFdStreamBuf() { durable::WipeBytes(buf_, sizeof buf_); }

SecretFdStreamBuf::int_type SecretFdStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Reached once the previous chunk is used up, so at most one chunk of 512 bytes of the nonce
  // sits here at a time.
  durable::WipeBytes(buf_, sizeof buf_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

// ------------------------------------------------------------ configuration

base::Result<installerconfig::Config> LoadConfig(const std::string& path) {
  if (!IsAbsolutePath(path)) return Fail(Plain("installer config path must be absolute"));
  auto file = OpenProtectedInput(base::Clean(path), "installer config", kMaxConfigBytes);
  if (!file) return Fail(file.error());
  std::string doc;
  // One byte past the bound is requested, so a file that grew after its size was checked is
  // refused and not silently cut off.
  const bool ok = ReadUpTo(file->fd(), kMaxConfigBytes + 1, &doc);
  (void)file->Close();
  if (!ok || doc.empty() || doc.size() > kMaxConfigBytes) return Fail(Plain("read installer config"));
  return installerconfig::Decode(doc, "linux", "amd64");
}

base::Result<control::ReleaseRef> BindRelease(int64_t release_id, control::ReleaseRef ref) {
  // A reference can be bound only once, and only to a positive id: id 42 with an unbound reference
  // gives 42, while id 0 or a reference that already has an id fails.
  if (ref.release_id != 0 || release_id < 1) return Fail(Plain("invalid installer release binding"));
  ref.release_id = release_id;
  return ref;
}

bool ValidLegacyToken(std::string_view token) {
  // The limits count bytes, not characters: sixteen two-byte characters make 32 bytes and pass.
  if (token.size() < 32 || token.size() > 512) return false;
  for (size_t i = 0; i < token.size();) {
    auto [cp, len] = DecodeRune(token, i);
    if (len == 0) return false;
    // Refuses C0 controls, DEL and C1 controls; the plain space is caught by IsUnicodeSpace.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || IsUnicodeSpace(cp)) return false;
    i += len;
  }
  return true;
}

// The content is tried as a bare token first, then as an encrypted configuration if the path says
// so, then as plain YAML. A bare token followed by a newline is not valid as it stands, and as
// YAML it is a scalar without a gateway key, so it is refused.
base::Result<durable::SecretString> LoadLegacyToken(const std::string& path, std::optional<uid_t> child_uid) {
  auto file = OpenProtectedInput(path, "legacy token source", kMaxTokenSourceBytes, child_uid);
  if (!file) return Fail(file.error());
  auto content = ReadProtected(std::move(*file), kMaxTokenSourceBytes, "read protected legacy token source", true);
  if (!content) return Fail(content.error());
  if (ValidLegacyToken(content->get())) return durable::SecretString(std::string(content->get()));
  if (cfgcrypt::IsEncrypted(path)) {
    auto plain = DecryptLegacyConfig(path, content->get());
    if (!plain) return Fail(plain.error());
    return TokenFromConfig(plain->get());
  }
  return TokenFromConfig(content->get());
}

// ------------------------------------------------------------ open

base::Result<OpenResult> Open(const base::Context* ctx, const std::string& config_path,
                              const std::string& manifest_path, std::string_view mode, const OpenSeams& seams) {
  // The steps run from checks to effects: arguments, configuration, embedded release and, for
  // migrate, the package manifest must all pass before Materialize is called on the instance root.
  if (ctx == nullptr) return Fail(Plain("invalid installer context"));
  if (mode != "migrate" && mode != "recover" && mode != "committed_rollback") {
    return Fail(Plain("invalid installer runtime mode"));
  }
  if (auto err = ctx->Err()) return Fail(*err);
  const bool migrate = mode == "migrate";
  if (migrate && !IsAbsolutePath(manifest_path)) return Fail(Plain("installer manifest path must be absolute"));
  if (!migrate && !manifest_path.empty()) return Fail(Plain("installer manifest is forbidden for this runtime mode"));

  auto cfg = LoadConfig(config_path);
  if (!cfg) return Fail(cfg.error());
  auto initial = seams.initial_artifact.empty() ? trustbundle::InitialArtifact()
                                                : trustbundle::InitialArtifactFromText(seams.initial_artifact);
  if (!initial) return Fail(Plain("load embedded initial artifact"));
  // The embedded reference comes without a release id; the configuration supplies it, and the
  // comparison below ties the remaining identity fields to the program's own release.
  auto approved = BindRelease(cfg->release_id, std::move(*initial));
  if (!approved) return Fail(approved.error());
  if (approved->version != cfg->version || approved->os != cfg->os || approved->arch != cfg->arch ||
      approved->channel != cfg->control.channel) {
    return Fail(Plain("installer config does not match embedded release"));
  }

  OpenResult out;
  // Recover and committed_rollback skip this block, so their release_id stays 0 and child_digest
  // stays empty.
  if (migrate) {
    auto trust = release::Embedded();
    if (!trust) return Fail(Plain("load embedded installer trust"));
    // Filled by position, and neighbouring members are given similar text values, so a changed
    // order could still compile and bind the wrong ones.
    trustbundle::PublicManifestBinding binding{cfg->package_root,    cfg->version, cfg->os,      cfg->arch,
                                               cfg->control.channel, *approved,    trust->policy};
    auto checked = trustbundle::LoadPublicManifest(manifest_path, binding);
    if (!checked) return Fail(checked.error());
    out.release_id = checked->release_id;
    out.child_digest = checked->child_digest;
  }

  auto layout = bootstrap::ResolveInstanceLayout(cfg->base_root, cfg->agent_id);
  if (!layout) return Fail(layout.error());
  const std::string root = layout->root;
  if (mode != "committed_rollback") {
    if (auto trust = trustbundle::Materialize(root); !trust) return Fail(Plain("materialize installer trust"));
  }
  auto signer = installer::OpenSnapshotSigner(root, migrate);
  if (!signer) return Fail(Plain("open snapshot signer"));
  // The journal is given what follows the first 32 bytes of the 64-byte signing key. substr throws
  // if the key is shorter than 32 bytes.
  auto journal = installer::OpenJournal(root, cfg->service_id, std::string_view(signer->get()).substr(32));
  if (!journal) return Fail(journal.error());

  installer::NativePlatformConfig pc;
  pc.adapter = {cfg->service_id, cfg->service_name, cfg->bootstrap_service_name, root, nullptr};
  pc.agent_id = cfg->agent_id;
  pc.base_root = cfg->base_root;
  pc.package_root = cfg->package_root;
  pc.version = cfg->version;
  pc.child_identity = cfg->child_identity;
  pc.child_uid = cfg->child_uid;
  pc.child_gid = cfg->child_gid;
  pc.child_sid = cfg->child_sid;
  pc.legacy = {cfg->legacy.config_path,  cfg->legacy.token_path,  cfg->legacy.tls_paths, cfg->legacy.state_path,
               cfg->legacy.journal_path, cfg->legacy.cursor_path, cfg->legacy.log_path};
  pc.approved_release = *approved;
  pc.control_base_url = cfg->control.base_url;
  pc.control_channel = cfg->control.channel;
  pc.control_ca_file = cfg->control.tls_ca_file;
  pc.control_server = cfg->control.tls_server_name;
  pc.request_timeout = cfg->control.request_timeout;
  pc.artifact_timeout = cfg->control.artifact_timeout;
  auto platform = seams.new_platform ? seams.new_platform(pc) : installer::NewNativePlatform(pc);
  if (!platform) return Fail(platform.error());

  // The child account's uid is passed because its read entry on this file may already have been
  // added by an earlier migration.
  auto token = LoadLegacyToken(cfg->legacy.token_path, static_cast<uid_t>(cfg->child_uid));
  if (!token) return Fail(token.error());
  installer::HTTPEnrollerConfig ec;
  ec.base_url = cfg->control.base_url;
  ec.agent_id = cfg->agent_id;
  ec.service_id = cfg->service_id;
  ec.legacy_token = token->get();
  ec.os = cfg->os;
  ec.arch = cfg->arch;
  // Taken from the approved reference and not from `out`, whose release fields are filled for
  // migrate alone.
  ec.release_id = approved->release_id;
  ec.child_digest = approved->child_digest;
  ec.ca_file = cfg->control.tls_ca_file;
  ec.tls_server_name = cfg->control.tls_server_name;
  ec.request_timeout = cfg->control.request_timeout;
  auto enroller = installer::NewHTTPEnroller(ec);
  // The enroller configuration holds a plain copy of the token, so it is wiped before the result
  // is tested and both outcomes are covered.
  durable::WipeString(ec.legacy_token);
  if (!enroller) return Fail(enroller.error());

  // The moves come last because the code above still reads cfg and approved; moving either earlier
  // would hand emptied values to the platform or the enroller.
  out.components.config = std::move(*cfg);
  out.components.approved = std::move(*approved);
  out.components.instance_root = root;
  out.components.migration = std::move(*journal);
  out.components.platform = std::move(*platform);
  out.components.enroller = std::move(*enroller);
  out.components.signer = std::move(*signer);
  return out;
}

base::Result<std::unique_ptr<installer::Migrator>> NewMigrator(const Components* c) {
  if (c == nullptr) return Fail(Plain("invalid installer runtime components"));
  installer::MigratorConfig mc;
  mc.agent_id = c->config.agent_id;
  mc.service_id = c->config.service_id;
  // The journal, platform and enroller are shared with the components, so the migrator keeps them
  // alive after the components are gone.
  mc.journal = c->migration;
  mc.signer = c->signer.get();
  mc.platform = c->platform;
  mc.enroller = c->enroller;
  mc.approved = c->approved;
  auto m = installer::Migrator::New(std::move(mc));
  // A moved-from string may still hold its old text, so this copy of the signing key is wiped
  // explicitly.
  durable::WipeString(mc.signer);
  return m;
}

base::Result<InstallerRuntime> BuildInstallerRuntime(const base::Context& ctx, const std::string& config_path,
                                                     const std::string& manifest_path, const OpenSeams& seams) {
  // The manifest path alone decides the mode, which satisfies Open's rule that migrate needs a
  // manifest and the other modes forbid one. The committed_rollback mode cannot be reached from
  // here.
  auto opened = Open(&ctx, config_path, manifest_path, manifest_path.empty() ? "recover" : "migrate", seams);
  if (!opened) return Fail(opened.error());
  auto migrator = NewMigrator(&opened->components);
  if (!migrator) return Fail(migrator.error());
  // Just these three values outlive the call; the opened components, with their own copy of the
  // signing key, are destroyed on return.
  return InstallerRuntime{std::move(*migrator), opened->release_id, std::move(opened->child_digest)};
}

}  // namespace agentx::installerruntime
