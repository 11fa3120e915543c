/*
 * Seals configuration files with AES-256-GCM and manages the key file they depend on. A sealed
 * file is a random nonce, the ciphertext and the authentication tag, in that order; Encrypt builds
 * this layout and Decrypt takes it apart, so the two must change together. The key is stored as
 * raw bytes and has to exist before anything is sealed or opened, which EnsureKey or LoadKey
 * provides. LoadConfigData joins the pieces for readers, choosing between decryption and a plain
 * read by the file name. Key and plain text buffers are wiped at several points once they are done
 * with.
 */
#include "agentx/cfgcrypt/cfgcrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace agentx::cfgcrypt {
namespace {

// Lets CipherCtx release the context on each return path, including the early error returns.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The newest OpenSSL error queue entry as text (clears the queue).
base::Error OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Drops whatever else is queued, so a later failure does not report a leftover from this one.
  ERR_clear_error();
  if (code == 0) return base::NewError(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::NewError(buf);
}

// The cipher and the GCM wrapping: a wrong-sized key is the only failure an
// operator can cause, and it is reported as the block cipher failing.
base::Result<CipherCtx> NewGCM(std::string_view key) {
  // EVP_aes_256_gcm takes a bare pointer and reads a full-length key from it, so a shorter view
  // would be read past its end. Encrypt and Decrypt rely on this check.
  if (key.size() != kKeySize) {
    return base::Fail(base::Wrap(base::Errorf("crypto/aes: invalid key size {}", key.size()), "AES 블록 생성 실패"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(base::Wrap(OpenSSLError("cipher context allocation failed"), "GCM 생성 실패"));
  return ctx;
}

// Writes all of `data` to a file opened with `flags`/`mode`; `mode` is also
// forced onto an existing file when `force_mode` is set.
base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode, bool force_mode) {
  // The mode given to open applies only when the file is created, and the umask can narrow it.
  // That is why `force_mode` needs its own fchmod.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  auto fail = [&](const char* op) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError(op, path, err));
  };
  // Done before the first byte is written, so the data never sits in the file under the old, wider
  // mode.
  if (force_mode && ::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  // write may accept less than it was given: if 60 of 100 bytes go through, the next call starts
  // at offset 60 with the remaining 40.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> GenerateKey() {
  std::string key(kKeySize, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return base::Fail(base::Wrap(OpenSSLError("random source failed"), "키 생성 실패"));
  }
  return key;
}

base::Status SaveKey(const std::string& path, std::string_view key) {
  // Checked before the file is opened, since opening truncates it and a bad key would destroy the
  // stored one.
  if (key.size() != kKeySize) return base::Fail(base::Errorf("잘못된 키 크기: {} (필요: {})", key.size(), kKeySize));
  // An existing key file may have been created wider; the key must not stay
  // readable by others.
  return WriteFile(path, key, 0600, /*force_mode=*/true);
}

base::Result<std::string> LoadKey(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "키 파일 읽기 실패"));
  // The size must match exactly, so even a newline added by a text editor makes the key file
  // invalid. The rejected bytes are wiped before the error returns.
  if (data->size() != kKeySize) {
    const size_t n = data->size();
    OPENSSL_cleanse(data->data(), data->size());
    return base::Fail(base::Errorf("잘못된 키 크기: {} (필요: {})", n, kKeySize));
  }
  return data;
}

base::Result<EnsuredKey> EnsureKey(const std::string& path) {
  struct stat st;
  // Only a path that does not exist leads to a new key. Any other stat error goes through LoadKey
  // and is reported, so a key that is merely out of reach is not taken for a missing one.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto key = LoadKey(path);
    if (!key) return base::Fail(key.error());
    return EnsuredKey{std::move(*key), false};
  }
  auto key = GenerateKey();
  if (!key) return base::Fail(key.error());
  // Two runs may get here at once. The key is written whole under a private
  // name and then linked into place: link() never replaces a file, so the
  // loser loads the winner's key instead of overwriting it, and nobody can
  // read a half-written key.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  ::close(fd);
  base::Status written = WriteFile(tmp, *key, 0600, /*force_mode=*/true);
  // The link is tried only after a complete write, and errno is taken before unlink can change it.
  // A failed write also leaves 0 here, so `written` must be tested before `link_err`.
  const int link_err = written && ::link(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
  ::unlink(tmp.c_str());
  if (!written) return base::Fail(written.error());
  if (link_err == 0) return EnsuredKey{std::move(*key), true};
  // This run's key was never put in place, so it is wiped. EEXIST means another run was first, and
  // its key is loaded instead.
  OPENSSL_cleanse(key->data(), key->size());
  if (link_err != EEXIST) return base::Fail(base::PathError("link", path, link_err));
  auto existing = LoadKey(path);
  if (!existing) return base::Fail(existing.error());
  return EnsuredKey{std::move(*existing), false};
}

base::Result<std::string> Encrypt(std::string_view key, std::string_view plaintext) {
  auto ctx = NewGCM(key);
  if (!ctx) return base::Fail(ctx.error());
  // One buffer holds all three parts. With a 12-byte nonce and a 16-byte tag, 100 bytes of plain
  // text take 128.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a new nonce into the front of the output. Repeating one under the same key
  // would break GCM's secrecy and its authentication.
  if (RAND_bytes(o, static_cast<int>(kNonceSize)) != 1) {
    return base::Fail(base::Wrap(OpenSSLError("random source failed"), "nonce 생성 실패"));
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_EncryptInit_ex(ctx->get(), EVP_aes_256_gcm(), nullptr, k, o) != 1) {
    return base::Fail(base::Wrap(OpenSSLError("cipher initialisation failed"), "GCM 생성 실패"));
  }
  int len = 0;
  // Empty plain text skips the update and leaves `len` at 0; the result is then a nonce and a tag,
  // which Decrypt accepts.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return base::Fail(OpenSSLError("encryption failed"));
  }
  int tail = 0;
  // The tag can be fetched only after the final call. GCM adds no padding, so the ciphertext is as
  // long as the plain text and the tag follows it directly.
  if (EVP_EncryptFinal_ex(ctx->get(), o + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          o + kNonceSize + plaintext.size()) != 1) {
    return base::Fail(OpenSSLError("encryption failed"));
  }
  return out;
}

base::Result<std::string> Decrypt(std::string_view key, std::string_view data) {
  auto ctx = NewGCM(key);
  if (!ctx) return base::Fail(ctx.error());
  if (data.size() < kNonceSize) {
    return base::Fail(base::Errorf("암호문이 너무 짧음: {} (최소: {})", data.size(), kNonceSize));
  }
  const base::Error auth_failed =
      base::Wrap(base::NewError("cipher: message authentication failed"), "복호화 실패 (키 불일치 또는 데이터 손상)");
  // Data with a nonce but no room for a whole tag gets the same error as a tag mismatch. Past this
  // line the subtraction for `n` cannot wrap.
  if (data.size() < kNonceSize + kTagSize) return base::Fail(auth_failed);
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size() - kNonceSize - kTagSize;
  if (EVP_DecryptInit_ex(ctx->get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         d) != 1) {
    return base::Fail(base::Wrap(OpenSSLError("cipher initialisation failed"), "GCM 생성 실패"));
  }
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok = n == 0 || EVP_DecryptUpdate(ctx->get(), o, &len, d + kNonceSize, static_cast<int>(n)) == 1;
  // The expected tag must be set before the final call, which compares it. Until that succeeds,
  // the bytes in `out` are unverified.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                 const_cast<unsigned char*>(d + kNonceSize + n)) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx->get(), o + len, &tail) == 1;
  if (!ok) {
    // Unauthenticated bytes must not survive in memory or reach the caller.
    OPENSSL_cleanse(out.data(), out.size());
    // The failure is reported as `auth_failed`, so OpenSSL's own entries are cleared to keep them
    // out of later messages.
    ERR_clear_error();
    return base::Fail(auth_failed);
  }
  return out;
}

base::Status EncryptFile(std::string_view key, const std::string& src, const std::string& dst) {
  auto plain = base::ReadFile(src);
  if (!plain) return base::Fail(base::Wrap(plain.error(), "소스 파일 읽기 실패"));
  auto enc = Encrypt(key, *plain);
  // Wiped before the result is checked, so the plain text is cleared whether or not encryption
  // worked.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!enc) return base::Fail(enc.error());
  // The output is ciphertext, so a new file may be readable by others, and an existing file keeps
  // its mode.
  return WriteFile(dst, *enc, 0644, /*force_mode=*/false);
}

base::Result<std::string> DecryptFile(std::string_view key, const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap(data.error(), "암호화 파일 읽기 실패"));
  return Decrypt(key, *data);
}

// Judged by the name alone, ignoring ASCII case; the content is not looked at.
bool IsEncrypted(std::string_view path) { return base::ToLowerASCII(path).ends_with(".enc"); }

std::string EncPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only in the last path component: conf/agent.yaml becomes conf/agent.enc, while
  // conf.d/agent becomes conf.d/agent.enc.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    return std::string(path.substr(0, dot)) + ".enc";
  }
  return std::string(path) + ".enc";
}

std::string KeyPath(std::string_view config_path) { return base::Join({base::Dir(config_path), kKeyFileName}); }

base::Result<std::string> LoadConfigData(const std::string& config_path, const std::string& key_path) {
  // `key_path` is used only for an encrypted name, so a plain configuration loads without any key
  // file.
  if (IsEncrypted(config_path)) {
    auto key = LoadKey(key_path);
    if (!key) return base::Fail(base::Wrap(key.error(), "암호화 설정 로드 시 키 필요"));
    auto plain = DecryptFile(*key, config_path);
    // The key is wiped before the result is returned, whether decryption succeeded or failed.
    OPENSSL_cleanse(key->data(), key->size());
    return plain;
  }
  auto data = base::ReadFile(config_path);
  if (!data) return base::Fail(base::Wrap(data.error(), "설정 파일 읽기 실패"));
  return data;
}

}  // namespace agentx::cfgcrypt
