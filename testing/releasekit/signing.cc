/*
 * Creates, encodes and uses Ed25519 keys through OpenSSL. A key pair is kept as plain bytes, and
 * the OpenSSL key object is rebuilt from the seed whenever one is needed and freed on leaving
 * scope. Random, label-derived and PEM keys all end in KeyFromSeed, so the public half is always
 * derived from the seed. Document signatures cover the canonical JSON together with a tag.
 */
#include "testing/releasekit/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "agentx/release/canonical_json.h"
#include "agentx/release/keys.h"
#include "base/base64.h"

namespace releasekit {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The result is null when OpenSSL rejects the seed, for example for a wrong length.
PKey PrivateKey(std::string_view seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

std::string PublicOf(EVP_PKEY* k) {
  std::string pub(32, '\0');
  // In and out: the buffer's capacity before the call, the number of bytes written after it.
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  return pub;
}

// The pointer refers to memory owned by the BIO, so the text is copied out before the caller frees
// it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Result<KeyPair> KeyFromSeed(std::string_view seed) {
  if (seed.size() != 32) return base::Fail(base::Error("seed must be 32 bytes"));
  PKey k = PrivateKey(seed);
  if (!k) return base::Fail(base::Error("bad Ed25519 seed"));
  return KeyPair{std::string(seed), PublicOf(k.get())};
}

KeyPair GenerateKey() {
  std::string seed(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32);
  return *KeyFromSeed(seed);
}

// A SHA-256 digest has exactly the 32 bytes a seed needs, so a label of any length works and the
// same label gives the same key.
KeyPair KeyFromLabel(std::string_view label) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), md);
  return *KeyFromSeed(std::string_view(reinterpret_cast<const char*>(md), 32));
}

std::string Sign(const KeyPair& key, std::string_view message) {
  PKey k = PrivateKey(key.seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest must be null and the message goes through the
  // one-shot EVP_DigestSign; the update calls are not supported for it.
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get());
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return sig;
}

// Canonicalizing first makes the signature independent of whitespace and member order in the
// input. JSON that cannot be canonicalized returns an error and no signature.
base::Result<std::string> SignDocument(const KeyPair& key, std::string_view tag, std::string_view json) {
  auto canonical = agentx::release::Canonicalize(json);
  if (!canonical) return base::Fail(canonical.error());
  return base::Base64Encode(Sign(key, agentx::release::SignedMessage(tag, *canonical)), base::kURL, false);
}

std::string SPKIDER(std::string_view public_key) {
  static constexpr char kPrefix[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The length is given explicitly because the array has no terminator and contains a zero byte,
  // at which a plain C-string conversion would stop.
  return std::string(kPrefix, sizeof kPrefix) + std::string(public_key);
}

std::string RawKeyText(std::string_view public_key) { return base::Base64Encode(public_key, base::kURL, false); }
std::string SPKIKeyText(std::string_view public_key) {
  return base::Base64Encode(SPKIDER(public_key), base::kURL, false);
}

std::string PublicKeyPEM(std::string_view public_key) {
  // The 12-byte prefix and 32-byte key make 44 bytes, or 60 base64 characters, which fit on one
  // PEM line without wrapping.
  std::string b64 = base::Base64Encode(SPKIDER(public_key), base::kStd, true);
  return "-----BEGIN PUBLIC KEY-----\n" + b64 + "\n-----END PUBLIC KEY-----\n";
}

std::string PrivateKeyPEM(const KeyPair& key) {
  PKey k = PrivateKey(key.seed);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher writes the private key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

base::Result<KeyPair> ParsePrivateKeyPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PKey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types as well, so the type is checked before the raw 32-byte
  // seed is taken out.
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_ED25519) {
    return base::Fail(base::Error("not an Ed25519 private key PEM"));
  }
  std::string seed(32, '\0');
  size_t len = seed.size();
  EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(seed.data()), &len);
  return KeyFromSeed(seed);
}

}  // namespace releasekit
