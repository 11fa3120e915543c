// Development release tool: makes a development trust set, signs documents
// and builds signed release packages. Private keys stay in files the
// operator names; nothing here is embedded into a program.
//
//   kvel-release-tool dev-trust-set <public-dir> <private-dir> [generation]
//   kvel-release-tool sign <private-key.pem> <schema-tag> <document>
//   kvel-release-tool package <private-key.pem> <version> <child-binary> <out-dir> [channel]
//   kvel-release-tool verify <descriptor.json> <descriptor.sig> <archive>
//
// `verify` checks a package against the trust material built into this
// tool, exactly as the programs do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agentx/release/artifact.h"
#include "agentx/release/embedded.h"
#include "base/replace_file.h"
#include "testing/releasekit/package.h"
#include "testing/releasekit/signing.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << data;
  f.close();
  chmod(path.c_str(), mode);
  return static_cast<bool>(f);
}

// A private key file: created exclusively (an existing file or a link at the
// path is refused, never followed or overwritten), mode 0600 from the first
// moment, synced.
bool WritePrivateKeyFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "kvel-release-tool: " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0;  // whatever the umask
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

// A public file: a new file renamed over the path (a link there is replaced,
// never written through).
bool WritePublicFile(const std::string& path, const std::string& data) {
  base::ReplaceOptions opt;
  opt.new_mode = 0644;
  auto st = base::ReplaceFile(path, data, opt);
  if (!st) std::cerr << "kvel-release-tool: " << st.error().Message() << "\n";
  return st.has_value();
}

int Fail(const std::string& msg) {
  std::cerr << "kvel-release-tool: " << msg << "\n";
  return 1;
}

int DevTrustSet(const std::string& pub_dir, const std::string& priv_dir, uint64_t generation) {
  mkdir(pub_dir.c_str(), 0755);
  mkdir(priv_dir.c_str(), 0700);
  struct stat st {};
  if (lstat(priv_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(priv_dir + ": the private directory must be a directory, not a link");
  }
  releasekit::KeyPair recovery = releasekit::GenerateKey();
  releasekit::KeyPair active = releasekit::GenerateKey();
  releasekit::KeyPair next = releasekit::GenerateKey();
  std::string policy =
      releasekit::Canonical(releasekit::PolicyDocument(generation, {{active, "active"}, {next, "next"}}));
  auto sig = releasekit::SignDocument(recovery, "welm-agent-trust-policy/v1", policy);
  if (!sig) return Fail(sig.error().Message());
  // Existing keys are never overwritten: remove them first to make a new set.
  bool ok = WritePrivateKeyFile(priv_dir + "/recovery.pem", releasekit::PrivateKeyPEM(recovery)) &&
            WritePrivateKeyFile(priv_dir + "/release-active.pem", releasekit::PrivateKeyPEM(active)) &&
            WritePrivateKeyFile(priv_dir + "/release-next.pem", releasekit::PrivateKeyPEM(next)) &&
            WritePublicFile(pub_dir + "/trust-policy.json", policy) &&
            WritePublicFile(pub_dir + "/trust-policy.sig", *sig) &&
            WritePublicFile(pub_dir + "/recovery-root-public.pem", releasekit::PublicKeyPEM(recovery.public_key));
  return ok ? 0 : Fail("cannot write the trust set");
}

int Sign(const std::string& key_path, const std::string& tag, const std::string& doc_path) {
  std::string pem, doc;
  if (!ReadFile(key_path, pem) || !ReadFile(doc_path, doc)) return Fail("cannot read input");
  auto key = releasekit::ParsePrivateKeyPEM(pem);
  if (!key) return Fail(key.error().Message());
  auto sig = releasekit::SignDocument(*key, tag, doc);
  if (!sig) return Fail(sig.error().Message());
  std::cout << *sig;
  return 0;
}

int Package(const std::string& key_path, const std::string& version, const std::string& child_path,
            const std::string& out_dir, const std::string& channel) {
  std::string pem;
  releasekit::PackageSpec spec;
  if (!ReadFile(key_path, pem) || !ReadFile(child_path, spec.child)) return Fail("cannot read input");
  auto key = releasekit::ParsePrivateKeyPEM(pem);
  if (!key) return Fail(key.error().Message());
  spec.key = *key;
  spec.version = version;
  spec.channel = channel;
  releasekit::Package p = releasekit::BuildPackage(spec);
  mkdir(out_dir.c_str(), 0755);
  bool ok = WriteFile(out_dir + "/" + p.archive_filename, p.archive, 0644) &&
            WriteFile(out_dir + "/release-descriptor.json", p.descriptor, 0644) &&
            WriteFile(out_dir + "/release-descriptor.sig", p.descriptor_sig, 0644) &&
            WriteFile(out_dir + "/package-manifest.json", p.manifest, 0644) &&
            WriteFile(out_dir + "/package-manifest.sig", p.manifest_sig, 0644) &&
            WriteFile(out_dir + "/checksums.sha256", p.checksums, 0644);
  return ok ? 0 : Fail("cannot write the package");
}

int Verify(const std::string& descriptor_path, const std::string& sig_path, const std::string& archive_path) {
  std::string descriptor, sig;
  if (!ReadFile(descriptor_path, descriptor) || !ReadFile(sig_path, sig)) return Fail("cannot read input");
  auto trust = agentx::release::Embedded();
  if (!trust) return Fail("embedded trust: " + trust.error().Message());
  auto verified = agentx::release::VerifyReleaseDescriptor(descriptor, sig, trust->policy);
  if (!verified) return Fail("descriptor: " + verified.error().Message());
  int fd = open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open archive");
  struct stat st {};
  fstat(fd, &st);
  agentx::release::FileReaderAt src(fd);
  auto artifact = agentx::release::VerifyChildArchive(src, st.st_size, *verified, trust->policy);
  close(fd);
  if (!artifact) return Fail("archive: " + artifact.error().Message());
  std::cout << "verified " << artifact->descriptor.version << " " << artifact->descriptor.child.sha256 << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "dev-trust-set" && (argc == 4 || argc == 5)) {
    return DevTrustSet(argv[2], argv[3], argc == 5 ? std::stoull(argv[4]) : 1);
  }
  if (cmd == "sign" && argc == 5) return Sign(argv[2], argv[3], argv[4]);
  if (cmd == "package" && (argc == 6 || argc == 7)) {
    return Package(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : "stable");
  }
  if (cmd == "verify" && argc == 5) return Verify(argv[2], argv[3], argv[4]);
  std::cerr << "usage:\n"
               "  kvel-release-tool dev-trust-set <public-dir> <private-dir> [generation]\n"
               "  kvel-release-tool sign <private-key.pem> <schema-tag> <document>\n"
               "  kvel-release-tool package <private-key.pem> <version> <child-binary> <out-dir> [channel]\n"
               "  kvel-release-tool verify <descriptor.json> <descriptor.sig> <archive>\n";
  return 2;
}
