/*
 * Builds a throwaway certificate hierarchy in memory with OpenSSL and can lay it out as PEM files
 * in a temporary directory. A certificate goes through fixed steps: fresh key, bare certificate,
 * issuer name, extensions, signature, PEM text. The CA signs itself and keeps its parsed key and
 * certificate, with which it later signs each leaf. OpenSSL objects sit in owning pointers, so an
 * early error return frees them. The directory belongs to a movable handle whose destructor
 * deletes it, so the files last only as long as that handle.
 */
#include "testing/certs/test_certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testcerts {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The OpenSSL error queue's newest entry, consumed.
base::Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{} failed: {}", what, buf);
}

base::Result<PkeyPtr> NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSslError("EC key generation"));
  return key;
}

base::Result<std::string> BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len < 0) return base::Fail(base::Error("reading memory BIO failed"));
  // The bytes belong to the BIO, so they are copied out before the caller's BioPtr frees it.
  return std::string(data, static_cast<size_t>(len));
}

base::Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return base::Fail(OpenSslError("PEM_write_bio_X509"));
  return BioText(bio.get());
}

base::Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSslError("PEM_write_bio_PrivateKey"));
  }
  return BioText(bio.get());
}

// The value uses OpenSSL's extension syntax, such as "critical,CA:TRUE". The context supplies what
// the text refers to: "hash" reads the public key of cert, "keyid" the subject key identifier of
// issuer, so both must be set before this call.
base::Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return base::Fail(OpenSslError("X509V3_EXT_conf_nid"));
  // X509_add_ext stores a copy, so ext still frees its own object.
  if (X509_add_ext(cert, ext.get(), -1) != 1) return base::Fail(OpenSslError("X509_add_ext"));
  return {};
}

// A certificate for `key` with the given subject and validity, not yet
// carrying extensions or a signature.
base::Result<X509Ptr> NewCert(EVP_PKEY* key, const std::string& common_name, std::chrono::seconds not_before,
                              std::chrono::seconds not_after) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(OpenSslError("X509_new"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(OpenSslError("X509_set_version"));

  // Random 127-bit serials keep certificates of separate runs distinct.
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // 127 bits keep the serial positive and within 16 bytes; it is written straight into the
  // certificate's own field.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(OpenSslError("certificate serial"));
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count())) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()))) {
    return base::Fail(OpenSslError("certificate validity"));
  }
  // This points into the certificate, so adding entries changes the subject in place and no set
  // call follows.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("kvel test"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) != 1) {
    return base::Fail(OpenSslError("certificate subject"));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return base::Fail(OpenSslError("X509_set_pubkey"));
  return cert;
}

}  // namespace

struct TestCa::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

base::Result<TestCa> TestCa::Create(const std::string& common_name) {
  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  // Valid from one hour ago to 30 days ahead, so a peer whose clock is slightly behind still
  // accepts it.
  auto cert = NewCert(key->get(), common_name, std::chrono::seconds(-3600), std::chrono::hours(24 * 30));
  if (!cert) return base::Fail(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return base::Fail(OpenSslError("X509_set_issuer_name"));
  // Extensions go in before X509_sign, because the signature covers them. The subject key
  // identifier set here is what Issue later copies into each leaf as its authority key identifier.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExtension(c, c, nid, value); !st) return base::Fail(st.error());
  }
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return base::Fail(OpenSslError("X509_sign"));

  TestCa ca;
  // Both PEM texts are made before key and cert are moved into Impl, which leaves the local owners
  // empty.
  auto cert_pem = CertPem(c);
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return base::Fail(key_pem.error());
  ca.cert_pem_ = std::move(*cert_pem);
  ca.key_pem_ = std::move(*key_pem);
  ca.impl_ = std::make_shared<Impl>(Impl{std::move(*key), std::move(*cert)});
  return ca;
}

// The leaf gets a fresh key of its own, but the signature is made with the CA's. Needs impl_,
// which Create sets as its last step.
base::Result<CertKeyPem> TestCa::Issue(const CertOptions& options) const {
  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  auto cert = NewCert(key->get(), options.common_name, options.not_before, options.not_after);
  if (!cert) return base::Fail(cert.error());
  X509* c = cert->get();
  X509* issuer = impl_->cert.get();
  if (X509_set_issuer_name(c, X509_get_subject_name(issuer)) != 1) {
    return base::Fail(OpenSslError("X509_set_issuer_name"));
  }

  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out rather than
  // added empty.
  std::string eku;
  if (options.server_auth) eku = "serverAuth";
  if (options.client_auth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) exts.emplace_back(NID_ext_key_usage, eku);
  std::string san;
  for (const std::string& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    if (auto st = AddExtension(c, issuer, nid, value); !st) return base::Fail(st.error());
  }
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0) return base::Fail(OpenSslError("X509_sign"));

  auto cert_pem = CertPem(c);
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return base::Fail(key_pem.error());
  return CertKeyPem{std::move(*cert_pem), std::move(*key_pem)};
}

base::Result<TestPki> GenerateTestPki() {
  auto ca = TestCa::Create();
  if (!ca) return base::Fail(ca.error());
  CertOptions server;
  server.common_name = "kvel-test-server";
  server.dns_names = {"localhost"};
  server.ip_addresses = {"127.0.0.1", "::1"};
  auto server_pair = ca->Issue(server);
  if (!server_pair) return base::Fail(server_pair.error());
  CertOptions client;
  client.common_name = "kvel-test-client";
  client.server_auth = false;
  client.client_auth = true;
  auto client_pair = ca->Issue(client);
  if (!client_pair) return base::Fail(client_pair.error());
  // Only the CA's certificate text is passed on; its key goes away with the local ca.
  return TestPki{ca->cert_pem(), std::move(*server_pair), std::move(*client_pair)};
}

base::Result<TempDir> TempDir::Create(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
  // buffer; pattern stays intact for the error text.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(base::Errorf("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  return TempDir(std::string(buf.data()));
}

// A moved-from string has an unspecified value, so the source is cleared explicitly; otherwise its
// destructor could delete the directory it just gave away.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check, self-assignment would delete the directory still in use.
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

// An empty path means nothing is owned, which makes a second call harmless. Deletion errors land
// in ec and are ignored, since this runs from the destructor and a noexcept move.
void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

// The mode counts only when open creates the file, and the umask narrows it; an existing file is
// truncated but keeps its permissions. After a failed write the partial file stays.
base::Status WriteFile(const std::string& path, const std::string& content, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  // write may take less than asked: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
  // Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::Errorf("write {}: {}", path, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path, std::strerror(errno)));
  return {};
}

base::Result<TestPkiFiles> WriteTestPkiFiles(const TestPki& pki) {
  auto dir = TempDir::Create();
  if (!dir) return base::Fail(dir.error());
  // Copied before dir is moved into files, since the move clears the path in the source.
  const std::string base_path = dir->path();
  TestPkiFiles files{std::move(*dir),           base_path + "/ca.pem",     base_path + "/server.pem",
                     base_path + "/server.key", base_path + "/client.pem", base_path + "/client.key"};
  for (const auto& [path, content, mode] :
       {std::tuple{files.ca_file, pki.ca_cert_pem, 0644}, std::tuple{files.server_cert_file, pki.server.cert_pem, 0644},
        std::tuple{files.server_key_file, pki.server.key_pem, 0600},
        std::tuple{files.client_cert_file, pki.client.cert_pem, 0644},
        std::tuple{files.client_key_file, pki.client.key_pem, 0600}}) {
    // On failure, files goes out of scope and its TempDir removes the directory with whatever was
    // already written.
    if (auto st = WriteFile(path, content, mode); !st) return base::Fail(st.error());
  }
  return files;
}

}  // namespace testcerts
