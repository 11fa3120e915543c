// The installer's runtime: everything one `migrate` or `recover` run needs,
// opened from the operator's configuration file, the release built into the
// program and the instance directory, and the migrator made from it.
//
// Inputs the operator hands over (the configuration, the legacy token source,
// its key, the nonce file) are accepted only as small regular files that
// neither group nor others may touch. Secrets read here (token, key, nonce,
// decrypted configuration) are wiped once they are no longer needed.
//
// One task uses a runtime; nothing here starts a thread or takes a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "agentx/control/wire.h"
#include "agentx/durable/secret.h"
#include "agentx/installer/journal.h"
#include "agentx/installer/migrator.h"
#include "agentx/installer/platform_config.h"
#include "agentx/installerconfig/installerconfig.h"
#include "base/context.h"
#include "base/error.h"

namespace agentx::installerruntime {

inline constexpr std::string_view kInstallerVersion = "1.0.26";

// Bounds of the protected inputs.
inline constexpr size_t kMaxConfigBytes = 65536;
inline constexpr size_t kMaxTokenSourceBytes = 2097152;
inline constexpr size_t kLegacyKeyBytes = 32;
inline constexpr size_t kMaxNonceBytes = 4096;

// A read-only descriptor of a protected input; closed when destroyed.
class ProtectedFile {
 public:
  ProtectedFile() = default;
  explicit ProtectedFile(int fd) : fd_(fd) {}
  ~ProtectedFile();
  ProtectedFile(ProtectedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ProtectedFile& operator=(ProtectedFile&& o) noexcept;
  ProtectedFile(const ProtectedFile&) = delete;
  ProtectedFile& operator=(const ProtectedFile&) = delete;

  int fd() const { return fd_; }
  // Closes now; the close error as Go words it.
  base::Status Close();

 private:
  int fd_ = -1;
};

// Opens `path` read-only when it is a regular file (links refused) of 1 to
// `bound` bytes without any group or other permission bit; otherwise
// "<label> file must be a bounded owner-only regular file". The file opened
// must be the one examined (a swap in between is refused the same way).
//
// With `acl_reader`, group bits that only show an ACL mask are accepted when
// the ACL grants nothing to the owning group, to any named group or to any
// named user but that account: the migration itself gives the child account
// such an entry on the legacy configuration, which a later recover reads.
base::Result<ProtectedFile> OpenProtectedInput(const std::string& path, std::string_view label, size_t bound,
                                               std::optional<uid_t> acl_reader = std::nullopt);

// Reads a descriptor on demand for the migrator's nonce stream, through a
// small buffer that is wiped as it goes and when destroyed. Does not own the
// descriptor.
class SecretFdStreamBuf : public std::streambuf {
 public:
  explicit SecretFdStreamBuf(int fd) : fd_(fd) {}
  ~SecretFdStreamBuf() override;

 protected:
  int_type underflow() override;

 private:
  int fd_;
  char buf_[512];
};

// The installer configuration at an absolute path, as a protected input.
base::Result<installerconfig::Config> LoadConfig(const std::string& path);

// The built-in reference bound to the configured release id.
base::Result<control::ReleaseRef> BindRelease(int64_t release_id, control::ReleaseRef ref);

// The legacy gateway token from a bare token file, or from the `gateway.token`
// of a plain or encrypted (".enc", key "agent.key" beside it) agent
// configuration. `child_uid`: the account whose ACL read entry on the source
// is tolerated (see OpenProtectedInput).
base::Result<durable::SecretString> LoadLegacyToken(const std::string& path,
                                                    std::optional<uid_t> child_uid = std::nullopt);
// The token rule: 32 to 512 bytes of UTF-8 without white space or control
// characters.
bool ValidLegacyToken(std::string_view token);

// What a run works with. `signer` is the instance's snapshot signing key
// (64 bytes), wiped when the components go; only the migrator uses it.
struct Components {
  installerconfig::Config config;
  control::ReleaseRef approved;
  std::string instance_root;
  std::shared_ptr<installer::Journal> migration;
  std::shared_ptr<installer::Platform> platform;
  std::shared_ptr<installer::Enroller> enroller;
  durable::SecretString signer;
};

struct OpenResult {
  Components components;
  int64_t release_id = 0;    // from the public package check (migrate only)
  std::string child_digest;  // likewise
};

// Replaceable construction steps, for tests: an empty function means the
// real one.
struct OpenSeams {
  std::function<base::Result<std::shared_ptr<installer::Platform>>(const installer::NativePlatformConfig&)>
      new_platform;
  // The built-in release reference text; empty: the program's own.
  std::string initial_artifact;
};

// Assembles the runtime for "migrate", "recover" or "committed_rollback".
// Whatever it wrote before a failure stays (see the steps in runtime.cc).
base::Result<OpenResult> Open(const base::Context* ctx, const std::string& config_path,
                              const std::string& manifest_path, std::string_view mode, const OpenSeams& seams = {});

// The migrator of these components; "invalid installer runtime components"
// without any.
base::Result<std::unique_ptr<installer::Migrator>> NewMigrator(const Components* c);

// The migrator a command uses: mode migrate with a manifest, recover without.
struct InstallerRuntime {
  std::unique_ptr<installer::Migrator> migrator;
  int64_t release_id = 0;
  std::string child_digest;
};
base::Result<InstallerRuntime> BuildInstallerRuntime(const base::Context& ctx, const std::string& config_path,
                                                     const std::string& manifest_path, const OpenSeams& seams = {});

}  // namespace agentx::installerruntime
