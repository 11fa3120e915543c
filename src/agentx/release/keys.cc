#include "agentx/release/keys.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

constexpr unsigned char kSPKIPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A DER SubjectPublicKeyInfo -> the parsed key, refusing trailing bytes.
PKey ParseSPKI(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  PKey key(k);
  if (key && static_cast<size_t>(p - start) != der.size()) key.reset();
  return key;
}

// The 32 raw bytes of an Ed25519 key, or an empty string for any other key.
std::string RawEd25519(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return {};
  std::string raw(kEd25519PublicKeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return {};
  }
  return raw;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsVersion(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
  }
}

base::Result<std::string> PublicKeyID(std::string_view raw_key) {
  if (raw_key.size() != kEd25519PublicKeySize) return Fail(Error("invalid Ed25519 public key"));
  std::string der(reinterpret_cast<const char*>(kSPKIPrefix), sizeof kSPKIPrefix);
  der.append(raw_key);
  return Sha256Hex(der);
}

base::Result<std::string> decodeSignature(std::string_view text) {
  if (text.empty() || IsSpaceByte(text.front()) || IsSpaceByte(text.back()) ||
      text.find('=') != std::string_view::npos) {
    return Fail(Error("signature must be unpadded base64url"));
  }
  auto sig = base::Base64Decode(text, base::kURL, /*pad=*/false);
  if (!sig || sig->size() != kEd25519SignatureSize) {
    return Fail(Error("invalid Ed25519 signature encoding"));
  }
  return *sig;
}

base::Result<std::string> decodePublicKey(std::string_view text) {
  if (text.empty() || text.find('=') != std::string_view::npos) {
    return Fail(Error("public key must be unpadded base64url"));
  }
  auto bytes = base::Base64Decode(text, base::kURL, /*pad=*/false);
  if (!bytes) return Fail(Error("invalid public key encoding"));
  if (bytes->size() == kEd25519PublicKeySize) return *bytes;
  PKey key = ParseSPKI(*bytes);
  if (!key) return Fail(Error("invalid PKIX public key"));
  std::string raw = RawEd25519(key.get());
  if (raw.empty()) return Fail(Error("public key is not Ed25519"));
  return raw;
}

base::Result<std::string> ParseRecoveryPublicKeyPEM(std::string_view pem) {
  const Error not_one_block("recovery public key must be one PKIX PUBLIC KEY PEM block");
  // The first "-----BEGIN " that starts a line; text before it is skipped.
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  while (true) {
    at = pem.find(kBegin, at);
    if (at == std::string_view::npos) return Fail(not_one_block);
    if (at == 0 || pem[at - 1] == '\n') break;
    at += kBegin.size();
  }
  size_t type_start = at + kBegin.size();
  size_t type_end = pem.find("-----", type_start);
  size_t line_end = pem.find('\n', type_start);
  if (type_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < type_end)) {
    return Fail(not_one_block);
  }
  std::string_view type = pem.substr(type_start, type_end - type_start);
  size_t body_start = type_end + 5;
  // Only an optional carriage return may follow on the BEGIN line.
  if (body_start < pem.size() && pem[body_start] == '\r') ++body_start;
  if (body_start >= pem.size() || pem[body_start] != '\n') return Fail(not_one_block);
  ++body_start;
  std::string end_line = "-----END " + std::string(type) + "-----";
  size_t end_at = pem.find(end_line, body_start);
  if (end_at == std::string_view::npos || (end_at > 0 && pem[end_at - 1] != '\n')) {
    return Fail(not_one_block);
  }
  std::string b64;
  for (size_t i = body_start; i < end_at; ++i) {
    if (!IsSpaceByte(pem[i])) b64.push_back(pem[i]);
  }
  auto der = base::Base64Decode(b64, base::kStd, /*pad=*/true);
  if (!der || type != "PUBLIC KEY") return Fail(not_one_block);
  for (size_t i = end_at + end_line.size(); i < pem.size(); ++i) {
    if (!IsSpaceByte(pem[i])) return Fail(not_one_block);
  }
  PKey key = ParseSPKI(*der);
  if (!key) return Fail(Error("parse recovery public key: invalid PKIX public key"));
  std::string raw = RawEd25519(key.get());
  if (raw.empty()) return Fail(Error("recovery public key is not Ed25519"));
  return raw;
}

std::string SignedMessage(std::string_view tag, std::string_view canonical_body) {
  std::string msg;
  msg.reserve(tag.size() + 1 + canonical_body.size());
  msg.append(tag);
  msg.push_back('\0');
  msg.append(canonical_body);
  return msg;
}

bool VerifyEd25519(std::string_view raw_key, std::string_view message, std::string_view signature) {
  if (raw_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace agentx::release
