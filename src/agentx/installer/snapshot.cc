/*
 * Validates, serializes, signs and verifies the snapshot of a legacy service, and keeps the
 * Ed25519 key that signs it. Signing and verifying share one path: the snapshot is validated,
 * written as JSON, brought into canonical form, hashed, and then signed or checked with the schema
 * name in front. Decoding restores the structure from canonical bytes but does not check digest or
 * signature, which is the task of VerifyLegacySnapshot. The key file holds seed and public key
 * together, and OpenSnapshotSigner loads it or creates it so that concurrent installers end up
 * with the same key. Absent lists and empty lists are kept apart throughout, since only present
 * ones are valid.
 */
#include "agentx/installer/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "agentx/durable/secret.h"
#include "agentx/durable/state_file.h"
#include "agentx/installer/hexdigest.h"
#include "agentx/installer/local_errors.h"
#include "agentx/release/canonical_json.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::installer {

namespace internal {
// Called with the final key path just before the link that publishes a new key. When unset, that
// step is skipped.
std::function<void(const std::string&)> before_signer_create_for_test;
}  // namespace internal

namespace {

// A 32-byte Ed25519 seed followed by its 32-byte public key.
constexpr size_t kKeyBytes = 64;

// Accepts 1 to 128 characters. The ranges are written out, so the result does not depend on the
// locale: "svc.1" passes, while "svc 1" and "svc/1" do not.
bool ValidID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == ':' || c == '-')) {
      return false;
    }
  }
  return true;
}

bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The schema name and a NUL stand before the canonical text, which ties a signature to this kind
// of document. Signer and verifier must build the message the same way, so a change here
// invalidates existing signatures.
std::string SigningMessage(std::string_view canonical) {
  std::string m(kLegacySnapshotSchema);
  m.push_back('\0');
  m.append(canonical);
  return m;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The 32-byte public key of a 32-byte seed.
std::optional<std::string> PublicOfSeed(std::string_view seed) {
  // OpenSSL derives the public half from the raw seed. A seed of the wrong length yields no key,
  // and the function returns nothing.
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                      seed.size()));
  if (!k) return std::nullopt;
  std::string pub(32, '\0');
  size_t len = pub.size();
  // The length goes in as the buffer size and comes back as the number of bytes written, hence the
  // test afterwards.
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  return pub;
}

// Signs in one call with no digest named, because Ed25519 does its own hashing and OpenSSL offers
// no piecewise signing for it. Failure gives an empty optional, never a partial signature.
std::optional<std::string> Ed25519Sign(std::string_view seed, std::string_view msg) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                      seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return std::nullopt;
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return sig;
}

// A malformed public key, a failed setup and a wrong signature all give false.
bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                     pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!k || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return a negative value on error, which would count
  // as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// An absent list becomes null and an empty one becomes []. The two must differ in the output, or
// reading it back could not restore which one it was.
void WriteList(base::JSONWriter& w, std::string_view key, const TextList& l) {
  if (l) {
    w.Field(key, *l);
  } else {
    w.Key(key).Null();
  }
}

void WriteResource(base::JSONWriter& w, const ResourceSecurity& r) {
  w.BeginObject()
      .Field("path", r.path)
      .FieldOmitEmpty("kind", r.kind)
      .Field("owner", r.owner)
      .Field("group", r.group)
      .Field("mode", static_cast<unsigned long long>(r.mode))
      .Field("acl", r.acl)
      .Field("sha256", r.sha256)
      .EndObject();
}

// The member names and values written here enter the digest and the signature. Renaming, adding or
// dropping one changes the canonical bytes, so snapshots signed earlier would no longer verify.
// ReadSnapshot must be changed along with it.
void WriteSnapshot(base::JSONWriter& w, const LegacySnapshot& s) {
  w.BeginObject().Field("schema", s.schema).Field("service_id", s.service_id).Field("executable", s.executable);
  WriteList(w, "arguments", s.arguments);
  w.Field("working_directory", s.working_directory);
  WriteList(w, "environment", s.environment);
  WriteList(w, "environment_files", s.environment_files);
  w.Field("account", s.account);
  WriteList(w, "dependencies", s.dependencies);
  w.Field("start_mode", s.start_mode)
      .Field("failure_policy", s.failure_policy)
      .Field("config_path", s.config_path)
      .Field("token_path", s.token_path);
  WriteList(w, "tls_paths", s.tls_paths);
  w.Field("state_path", s.state_path)
      .Field("journal_path", s.journal_path)
      .Field("cursor_path", s.cursor_path)
      .Field("log_path", s.log_path);
  w.Key("resource_security");
  if (s.resource_security_list) {
    w.ArrayOf(*s.resource_security_list, WriteResource);
  } else {
    w.Null();
  }
  w.Field("binary_sha256", s.binary_sha256)
      .Field("acl_digest", s.acl_digest)
      .Field("captured_at", durable::FormatTimestamp(s.captured_at))
      .EndObject();
}

// A member that is null counts as not present, which matches how WriteList writes an absent list.
bool Present(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// The vector alone cannot tell null from [], as it is empty in both cases. The raw object decides:
// [] gives an empty list, null or a missing key gives no list.
void ReadList(release::ObjectReader& r, const nlohmann::ordered_json& obj, std::string_view key, TextList& out) {
  std::vector<std::string> v;
  r.StringList(key, v);
  if (Present(obj, key)) {
    out = std::move(v);
  } else {
    out.reset();
  }
}

// An empty text leaves the timestamp untouched and is no error here; ValidateLegacySnapshot later
// asks whether the time is valid. A text that does not parse is noted in err, unless an earlier
// error is already there.
void ReadTime(release::ObjectReader& r, std::string_view key, durable::Timestamp& out,
              std::optional<base::Error>& err) {
  std::string text;
  r.String(key, text);
  if (text.empty()) return;
  auto t = durable::ParseTimestamp(text);
  if (!t) {
    if (!err) err = t.error();
    return;
  }
  out = *t;
}

// Failures arrive by two routes: the reader keeps its own, and range or time errors go to err. The
// caller must look at both. The object passed must be the one that the reader wraps, because list
// presence is read from it directly.
void ReadSnapshot(release::ObjectReader& r, const nlohmann::ordered_json& obj, LegacySnapshot& s,
                  std::optional<base::Error>& err) {
  r.String("schema", s.schema);
  r.String("service_id", s.service_id);
  r.String("executable", s.executable);
  ReadList(r, obj, "arguments", s.arguments);
  r.String("working_directory", s.working_directory);
  ReadList(r, obj, "environment", s.environment);
  ReadList(r, obj, "environment_files", s.environment_files);
  r.String("account", s.account);
  ReadList(r, obj, "dependencies", s.dependencies);
  r.String("start_mode", s.start_mode);
  r.String("failure_policy", s.failure_policy);
  r.String("config_path", s.config_path);
  r.String("token_path", s.token_path);
  ReadList(r, obj, "tls_paths", s.tls_paths);
  r.String("state_path", s.state_path);
  r.String("journal_path", s.journal_path);
  r.String("cursor_path", s.cursor_path);
  r.String("log_path", s.log_path);
  // Gathered apart from the snapshot and stored only if the member is present, so that null and []
  // stay distinct here as well.
  std::vector<ResourceSecurity> resources;
  r.Array("resource_security", "installer.ResourceSecurity", [&](release::ObjectReader& e) {
    ResourceSecurity rs;
    // Read as 64 bits so that a number too large for the field can be seen before it is narrowed.
    // For example, 4294967296 would become 0 in the cast below; err is set first, and
    // DecodeSignedSnapshot then discards the result.
    uint64_t mode = 0;
    e.String("path", rs.path);
    e.String("kind", rs.kind);
    e.String("owner", rs.owner);
    e.String("group", rs.group);
    e.Uint("mode", mode);
    e.String("acl", rs.acl);
    e.String("sha256", rs.sha256);
    if (mode > std::numeric_limits<uint32_t>::max() && !err) {
      err = base::Errorf(
          "json: cannot unmarshal number {} into Go struct field ResourceSecurity.snapshot.resource_security.mode of "
          "type uint32",
          mode);
    }
    rs.mode = static_cast<uint32_t>(mode);
    resources.push_back(std::move(rs));
  });
  if (Present(obj, "resource_security")) {
    s.resource_security_list = std::move(resources);
  } else {
    s.resource_security_list.reset();
  }
  r.String("binary_sha256", s.binary_sha256);
  r.String("acl_digest", s.acl_digest);
  ReadTime(r, "captured_at", s.captured_at, err);
}

}  // namespace

// Trimming is only for the test: " a " passes and keeps its spaces, while "  " fails.
bool ValidSnapshotString(std::string_view s) { return !base::TrimSpace(s).empty() && !HasNUL(s); }

// Works in three stages: the single fields and list sizes, then the list elements, then the
// resources. Each stage relies on the one before, and the first failure is returned. Signing and
// verifying both go through here.
base::Status ValidateLegacySnapshot(const LegacySnapshot& s) {
  // Absent lists fail, empty ones pass. Only the size is judged; the elements follow later.
  auto list_ok = [](const TextList& l, size_t max) { return l.has_value() && l->size() <= max; };
  // The whole table is evaluated before the loop, so each entry must be computable on its own,
  // whatever the others say. The order of the entries decides which name is reported when several
  // are wrong.
  const std::pair<const char*, bool> fields[] = {
      {"schema", s.schema == kLegacySnapshotSchema},
      {"service_id", ValidID(s.service_id)},
      {"executable", ValidSnapshotString(s.executable)},
      {"working_directory", ValidSnapshotString(s.working_directory)},
      {"account", ValidSnapshotString(s.account)},
      {"start_mode", ValidSnapshotString(s.start_mode)},
      {"failure_policy", ValidSnapshotString(s.failure_policy)},
      {"config_path", ValidSnapshotString(s.config_path)},
      {"token_path", ValidSnapshotString(s.token_path)},
      {"state_path", ValidSnapshotString(s.state_path)},
      {"journal_path", ValidSnapshotString(s.journal_path)},
      {"cursor_path", ValidSnapshotString(s.cursor_path)},
      {"log_path", ValidSnapshotString(s.log_path)},
      {"binary_sha256", durable::IsHex64(s.binary_sha256)},
      {"acl_digest", durable::IsHex64(s.acl_digest)},
      {"captured_at", s.captured_at.Valid()},
      {"arguments", list_ok(s.arguments, 64)},
      {"environment", list_ok(s.environment, 128)},
      {"environment_files", list_ok(s.environment_files, 16)},
      {"dependencies", list_ok(s.dependencies, 64)},
      {"tls_paths", list_ok(s.tls_paths, 16)},
      {"resource_security",
       s.resource_security_list && !s.resource_security_list->empty() && s.resource_security_list->size() <= 128},
  };
  for (const auto& [name, ok] : fields) {
    if (!ok) return base::Fail(base::Errorf("invalid legacy snapshot field: {}", name));
  }
  // The double dereference is allowed only because the table above has refused absent lists.
  // Unlike the field errors, this message does not name the list.
  for (const TextList* l : {&s.arguments, &s.environment, &s.environment_files, &s.dependencies, &s.tls_paths}) {
    for (const std::string& e : **l) {
      if (!ValidSnapshotString(e)) return base::Fail(Plain("invalid legacy snapshot string"));
    }
  }
  for (const ResourceSecurity& r : *s.resource_security_list) {
    bool ok = ValidSnapshotString(r.path) && durable::IsHex64(r.sha256);
    // A missing resource is recorded with fixed placeholders: "-" for owner and group, mode 0 and
    // no ACL. Its sha256 must still have the form of a digest, as tested above.
    if (ok && r.kind == "missing") {
      ok = r.owner == "-" && r.group == "-" && r.mode == 0 && r.acl.empty();
    } else if (ok && (r.kind.empty() || r.kind == "file" || r.kind == "directory")) {
      // An empty kind is treated like a file or a directory. The group may be empty, but either a
      // non-zero mode or a non-blank ACL is required: mode 0 with an empty ACL says nothing about
      // access and is refused.
      ok = ValidSnapshotString(r.owner) && !HasNUL(r.group) && !HasNUL(r.acl) &&
           (r.mode != 0 || !base::TrimSpace(r.acl).empty());
    } else {
      ok = false;
    }
    if (!ok) return base::Fail(Plain("invalid legacy resource security"));
  }
  return base::Ok();
}

// Validation comes first, so no canonical text exists for an invalid snapshot. The returned bytes
// are what the digest covers.
base::Result<std::string> CanonicalSnapshot(const LegacySnapshot& s) {
  if (auto st = ValidateLegacySnapshot(s); !st) return base::Fail(st.error());
  base::JSONWriter w;
  WriteSnapshot(w, s);
  auto json = w.Finish();
  if (!json) return base::Fail(json.error());
  return release::Canonicalize(*json);
}

// Only the first 32 bytes of the key, the seed, are used to sign. That the other half belongs to
// it is checked by LoadSnapshotSigner, not here. The digest covers the canonical text alone, while
// the signature also covers the schema prefix.
base::Result<SignedLegacySnapshot> SignLegacySnapshot(std::string_view key, const LegacySnapshot& s) {
  if (key.size() != kKeyBytes) return base::Fail(Plain("invalid snapshot signing key"));
  auto canonical = CanonicalSnapshot(s);
  if (!canonical) return base::Fail(canonical.error());
  auto sig = Ed25519Sign(key.substr(0, 32), SigningMessage(*canonical));
  if (!sig) return base::Fail(Plain("invalid snapshot signing key"));
  SignedLegacySnapshot out;
  out.snapshot = s;
  out.sha256 = Sha256Hex(*canonical);
  // URL alphabet without padding: 64 bytes give 86 characters. VerifyLegacySnapshot refuses a
  // signature with "=" in it.
  out.signature = base::Base64Encode(*sig, base::kURL, false);
  return out;
}

// Recomputes the canonical text from the fields and trusts neither the stored digest nor the
// signature until both match it. The form is checked first, then the snapshot, the digest and the
// signature, each with its own error.
base::Status VerifyLegacySnapshot(std::string_view public_key, const SignedLegacySnapshot& signed_snapshot) {
  if (public_key.size() != 32 || !durable::IsHex64(signed_snapshot.sha256) ||
      signed_snapshot.signature.find('=') != std::string::npos) {
    return base::Fail(Plain("invalid signed legacy snapshot"));
  }
  auto canonical = CanonicalSnapshot(signed_snapshot.snapshot);
  if (!canonical) return base::Fail(canonical.error());
  // Comes before the signature so that altered content is reported as a digest mismatch and not as
  // a bad signature.
  if (Sha256Hex(*canonical) != signed_snapshot.sha256) return base::Fail(Plain("legacy snapshot digest mismatch"));
  auto sig = base::Base64Decode(signed_snapshot.signature, base::kURL, false);
  if (!sig || sig->size() != 64 || !Ed25519Verify(public_key, SigningMessage(*canonical), *sig)) {
    return base::Fail(Plain("legacy snapshot signature verification failed"));
  }
  return base::Ok();
}

// Writes without validating; callers that need a valid snapshot must have signed or verified it
// first.
void WriteSignedSnapshotJSON(base::JSONWriter& w, const SignedLegacySnapshot& s) {
  w.BeginObject().Key("snapshot");
  WriteSnapshot(w, s.snapshot);
  w.Field("sha256", s.sha256).Field("signature", s.signature).EndObject();
}

// The raw object is needed beside the reader for the same reason as in ReadSnapshot: to tell a
// null list from an empty one.
void ReadSignedSnapshotJSON(release::ObjectReader& r, const nlohmann::ordered_json& obj, SignedLegacySnapshot& out,
                            std::optional<base::Error>& err) {
  // Stays null when the member is missing. ReadSnapshot then gets a null document, in which no
  // list counts as present.
  const nlohmann::ordered_json* snap = nullptr;
  if (obj.is_object()) {
    auto it = obj.find("snapshot");
    if (it != obj.end()) snap = &*it;
  }
  r.Object("snapshot", "installer.LegacySnapshot", [&](release::ObjectReader& sr) {
    ReadSnapshot(sr, snap ? *snap : nlohmann::ordered_json(), out.snapshot, err);
  });
  r.String("sha256", out.sha256);
  r.String("signature", out.signature);
}

// The size limit applies to the canonical bytes. A document that cannot be made canonical and one
// that is too large give the same message.
base::Result<std::string> CanonicalSignedSnapshot(const SignedLegacySnapshot& s) {
  base::JSONWriter w;
  WriteSignedSnapshotJSON(w, s);
  auto json = w.Finish();
  if (!json) return base::Fail(json.error());
  auto canonical = release::Canonicalize(*json);
  if (!canonical || canonical->size() > kMaxSignedSnapshotBytes) {
    return base::Fail(Plain("invalid signed legacy snapshot"));
  }
  return canonical;
}

// The input must equal its own canonical form byte for byte, so one extra space is enough to
// refuse it. This leaves a single accepted spelling for each document. Callers still have to
// verify the result.
base::Result<SignedLegacySnapshot> DecodeSignedSnapshot(std::string_view bytes) {
  auto canonical = release::Canonicalize(bytes);
  if (!canonical || *canonical != bytes) return base::Fail(Plain("signed legacy snapshot is not canonical"));
  auto doc = release::DecodeStrict(bytes);
  if (!doc) return base::Fail(doc.error());
  SignedLegacySnapshot out;
  std::optional<base::Error> err;
  release::ObjectReader r(*doc, "installer.SignedLegacySnapshot");
  ReadSignedSnapshotJSON(r, *doc, out, err);
  // The reader's own error takes precedence over a range or time error.
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  if (err) return base::Fail(*err);
  return out;
}

namespace {
// Wipes a buffer of key material on every way out.
struct KeyBuffer {
  std::string bytes;
  ~KeyBuffer() { durable::WipeString(bytes); }
};
}  // namespace

// Checks type and size by name, then the file protection, then reads and compares the two halves
// of the key. A missing file comes back as a "not exist" error, on which OpenSnapshotSigner relies
// to decide whether to create one.
base::Result<durable::SecretString> LoadSnapshotSigner(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link fails the regular-file test below even if its
  // target is a proper key.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    return base::Fail(Plain("unsafe snapshot signing key"));
  }
  if (auto v = ValidateNativeProtectedFile(path); !v) return base::Fail(v.error());
  // The name could have changed since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the
  // open from waiting if a FIFO is there now.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // One byte more than a key, so a file that has grown since lstat reads as 65 bytes and is
  // refused instead of being cut off silently.
  KeyBuffer buf{std::string(kKeyBytes + 1, '\0')};
  size_t got = 0;
  while (got < buf.bytes.size()) {
    const ssize_t n = ::read(fd, buf.bytes.data() + got, buf.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyBytes) return base::Fail(Plain("unsafe snapshot signing key"));
  buf.bytes.resize(kKeyBytes);
  // Derives the public key from the seed and compares it with the stored half. A failed derivation
  // becomes an empty string and is caught by the size test. A mismatch means that signatures would
  // not verify under the stored public key.
  KeyBuffer pub{PublicOfSeed(std::string_view(buf.bytes).substr(0, 32)).value_or("")};
  if (pub.bytes.size() != 32 || pub.bytes != std::string_view(buf.bytes).substr(32)) {
    return base::Fail(Plain("snapshot signing key consistency check failed"));
  }
  return durable::SecretString(std::move(buf.bytes));
}

namespace {

// A fresh key: 32-byte seed then its 32-byte public key.
base::Status GenerateKey(std::string& out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Must start as null, which makes OpenSSL allocate the key. Ownership passes to the smart
  // pointer right after success.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::Fail(Plain("generate snapshot signing key"));
  }
  Pkey k(raw);
  out.assign(kKeyBytes, '\0');
  // Each length tells OpenSSL how much room its half of the buffer has; the public key is written
  // directly behind the seed.
  size_t seed_len = 32, pub_len = 32;
  if (EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(out.data()), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.data() + 32), &pub_len) != 1) {
    return base::Fail(Plain("generate snapshot signing key"));
  }
  return base::Ok();
}

}  // namespace

// Returns the existing key, or makes one when create is set and none exists. The key's directory
// is ensured in both cases, so even a call that may not create a key can create the directory.
base::Result<durable::SecretString> OpenSnapshotSigner(const std::string& instance_root, bool create) {
  if (instance_root.empty() || instance_root[0] != '/') {
    return base::Fail(Plain("snapshot signer root must be absolute"));
  }
  const std::string dir = base::Join({base::Clean(instance_root), "installer-secrets"});
  if (auto st = EnsureNativeDirectory(dir, 0700); !st) return base::Fail(st.error());
  const std::string path = base::Join({dir, "snapshot-signing.key"});
  auto loaded = LoadSnapshotSigner(path);
  // Only a missing file leads on to creation. A key that is damaged or fails its checks is
  // returned as an error and never replaced, since snapshots signed with it could no longer be
  // verified against a new one.
  if (loaded || !durable::IsNotExist(loaded.error()) || !create) return loaded;

  KeyBuffer key;
  if (auto st = GenerateKey(key.bytes); !st) return base::Fail(st.error());
  // The key is written complete under a private name and then published by
  // a hard link, which fails when the final name exists. A racing installer
  // therefore never sees a half-written key file: either its link wins, or it
  // finds the complete file of the winner and takes that key.
  auto suffix = durable::RandomHex32();
  if (!suffix) return base::Fail(suffix.error());
  // The random part keeps concurrent installers from sharing a working file, and O_EXCL refuses a
  // name that is already taken.
  const std::string part = path + "." + suffix->substr(0, 16) + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", part, errno));
  // Callers build the error before this runs, so the close and unlink here cannot disturb its
  // errno. The flag is false once close has been called, because the descriptor number may by then
  // belong to another file.
  auto fail = [&](base::Error err, bool open) -> base::Result<durable::SecretString> {
    if (open) ::close(fd);
    ::unlink(part.c_str());
    return base::Fail(std::move(err));
  };
  size_t off = 0;
  // A write may take fewer bytes than asked for, so the loop continues from where it stopped.
  while (off < key.bytes.size()) {
    const ssize_t w = ::write(fd, key.bytes.data() + off, key.bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(base::PathError("write", part, errno), true);
    off += static_cast<size_t>(w);
  }
  // The content must reach the disk before the final name points to it; otherwise a crash could
  // leave a published but empty key.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", part, errno), true);
  if (::close(fd) != 0) return fail(base::PathError("close", part, errno), false);
  // The mode given to open is reduced by the umask, so it is set again to exactly 0600.
  if (::chmod(part.c_str(), 0600) != 0) return fail(base::PathError("chmod", part, errno), false);
  if (internal::before_signer_create_for_test) internal::before_signer_create_for_test(path);
  int link_err = 0;
  // link is used instead of rename because rename would replace an existing key without notice.
  while (::link(part.c_str(), path.c_str()) != 0) {
    if (errno == EINTR) continue;
    link_err = errno;
    break;
  }
  ::unlink(part.c_str());
  // Another installer published first. Its key is loaded with all the usual checks, and the one
  // generated here is wiped when the buffer goes out of scope.
  if (link_err == EEXIST) return LoadSnapshotSigner(path);
  if (link_err != 0) return base::Fail(base::LinkError("link", part, path, link_err));
  // Makes the new directory entry durable. If that fails, the name is removed again and the caller
  // gets the error instead of the key.
  if (auto st = SyncNativeDirectory(dir); !st) {
    ::unlink(path.c_str());
    return base::Fail(st.error());
  }
  return durable::SecretString(std::move(key.bytes));
}

}  // namespace agentx::installer
