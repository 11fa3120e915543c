/*
 * Turns key and signature text into raw bytes and checks signatures and value patterns. Both key
 * decoders end in the same 32-byte form: they unwrap a SubjectPublicKeyInfo where there is one,
 * then refuse weak keys. Verification takes that raw key, the message built from tag and body, and
 * the 64 decoded signature bytes. No function keeps state between calls, and OpenSSL objects are
 * held by owning pointers, so an early return releases them.
 */
#include "agentx/release/keys.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/base64.h"

namespace agentx::release {
namespace {

using base::Error;
using base::Fail;

// The DER header in front of the raw key: 12 bytes here plus 32 key bytes make the 44-byte
// SubjectPublicKeyInfo.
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
  // d2i_PUBKEY moves p past what it consumed, so p - start falls short of der.size() when bytes
  // follow the structure.
  if (key && static_cast<size_t>(p - start) != der.size()) key.reset();
  return key;
}

// The 32 raw bytes of an Ed25519 key, or an empty string for any other key.
std::string RawEd25519(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return {};
  std::string raw(kEd25519PublicKeySize, '\0');
  size_t len = raw.size();
  // len goes in as the buffer size and comes back as the number of bytes written, hence the second
  // check.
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
    // High four bits first: the byte 0xaf gives 'a', then 'f'.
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
    // An empty part fails, as in "1..2", and so does a leading zero: in "1.02.3" the second part
    // has length 2 and starts with '0'. A lone "0" passes.
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 3;
    if (s[i] != '.' || parts == 3) return false;
    ++i;
  }
}

base::Result<std::string> PublicKeyID(std::string_view raw_key) {
  if (raw_key.size() != kEd25519PublicKeySize) return Fail(Error("invalid Ed25519 public key"));
  // The DER is assembled by hand from the fixed header, so the identifier depends only on the 32
  // bytes and no OpenSSL key object is needed.
  std::string der(reinterpret_cast<const char*>(kSPKIPrefix), sizeof kSPKIPrefix);
  der.append(raw_key);
  return Sha256Hex(der);
}

base::Result<std::string> DecodeSignature(std::string_view text) {
  if (text.empty() || IsSpaceByte(text.front()) || IsSpaceByte(text.back()) ||
      text.find('=') != std::string_view::npos) {
    return Fail(Error("signature must be unpadded base64url"));
  }
  auto sig = base::Base64Decode(text, base::kURL, /*pad=*/false);
  // 86 characters carry 516 bits, enough for 64 bytes with 4 bits left over. The length is checked
  // on the decoded bytes, not on the text.
  if (!sig || sig->size() != kEd25519SignatureSize) {
    return Fail(Error("invalid Ed25519 signature encoding"));
  }
  return *sig;
}

bool WeakEd25519PublicKey(std::string_view raw_key) {
  // A key of the wrong length counts as weak, so a caller that tests only this result refuses it
  // too.
  if (raw_key.size() != kEd25519PublicKeySize) return true;
  unsigned char y[32];
  std::memcpy(y, raw_key.data(), 32);
  y[31] &= 0x7f;  // the top bit is the sign of x, not part of y
  // Canonical: y < p = 2^255 - 19, i.e. not 0x7fff...ffed or above.
  bool all_ff = y[31] == 0x7f;
  // The bytes are little-endian, so y[31] is the highest. Only when bytes 31 down to 1 are all at
  // their maximum does y[0] decide: 0xed is p itself and is refused here, while 0xec is p-1 and
  // goes on to the table below.
  for (int i = 30; i >= 1 && all_ff; --i) all_ff = y[i] == 0xff;
  if (all_ff && y[0] >= 0xed) return true;
  // The y coordinates of the eight points of small order (either sign of
  // x): 0 (order 4), 1 (identity), p-1 (order 2) and the two of order 8.
  static constexpr unsigned char kSmallOrder[5][32] = {
      {0},
      {1},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
  };
  // The sign bit was cleared in y, so one entry matches a point with either sign of x.
  for (const auto& bad : kSmallOrder) {
    if (std::memcmp(y, bad, 32) == 0) return true;
  }
  return false;
}

base::Result<std::string> DecodePublicKey(std::string_view text) {
  if (text.empty() || text.find('=') != std::string_view::npos) {
    return Fail(Error("public key must be unpadded base64url"));
  }
  auto bytes = base::Base64Decode(text, base::kURL, /*pad=*/false);
  if (!bytes) return Fail(Error("invalid public key encoding"));
  std::string raw;
  // The decoded length selects the form: exactly 32 bytes is a raw key, and any other length must
  // parse as a SubjectPublicKeyInfo.
  if (bytes->size() == kEd25519PublicKeySize) {
    raw = std::move(*bytes);
  } else {
    PKey key = ParseSPKI(*bytes);
    if (!key) return Fail(Error("invalid PKIX public key"));
    raw = RawEd25519(key.get());
    if (raw.empty()) return Fail(Error("public key is not Ed25519"));
  }
  // Both forms meet here, so wrapping a weak key in DER does not get it past the check.
  if (WeakEd25519PublicKey(raw)) return Fail(Error("weak or non-canonical Ed25519 public key"));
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
    // A marker in the middle of a line does not count; the search resumes just after it.
    if (at == 0 || pem[at - 1] == '\n') break;
    at += kBegin.size();
  }
  size_t type_start = at + kBegin.size();
  size_t type_end = pem.find("-----", type_start);
  size_t line_end = pem.find('\n', type_start);
  // The closing dashes must be on the BEGIN line itself. Without the line_end test, the dashes of
  // a later line could be taken as the end of the type.
  if (type_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < type_end)) {
    return Fail(not_one_block);
  }
  std::string_view type = pem.substr(type_start, type_end - type_start);
  // 5 is the length of the closing "-----".
  size_t body_start = type_end + 5;
  // Only an optional carriage return may follow on the BEGIN line.
  if (body_start < pem.size() && pem[body_start] == '\r') ++body_start;
  if (body_start >= pem.size() || pem[body_start] != '\n') return Fail(not_one_block);
  ++body_start;
  std::string end_line = "-----END " + std::string(type) + "-----";
  size_t end_at = pem.find(end_line, body_start);
  // The END line must carry the same type as BEGIN and start its own line. With an empty body,
  // end_at equals body_start and the preceding newline is the one that ends the BEGIN line.
  if (end_at == std::string_view::npos || (end_at > 0 && pem[end_at - 1] != '\n')) {
    return Fail(not_one_block);
  }
  std::string b64;
  for (size_t i = body_start; i < end_at; ++i) {
    if (!IsSpaceByte(pem[i])) b64.push_back(pem[i]);
  }
  auto der = base::Base64Decode(b64, base::kStd, /*pad=*/true);
  // A block of another type gets the same error as bad base64, before its content is parsed as a
  // key.
  if (!der || type != "PUBLIC KEY") return Fail(not_one_block);
  // After the END line only white space may follow, so a second block is refused.
  for (size_t i = end_at + end_line.size(); i < pem.size(); ++i) {
    if (!IsSpaceByte(pem[i])) return Fail(not_one_block);
  }
  PKey key = ParseSPKI(*der);
  if (!key) return Fail(Error("parse recovery public key: invalid PKIX public key"));
  std::string raw = RawEd25519(key.get());
  if (raw.empty()) return Fail(Error("recovery public key is not Ed25519"));
  if (WeakEd25519PublicKey(raw)) return Fail(Error("recovery public key is a weak or non-canonical Ed25519 key"));
  return raw;
}

std::string SignedMessage(std::string_view tag, std::string_view canonical_body) {
  std::string msg;
  msg.reserve(tag.size() + 1 + canonical_body.size());
  msg.append(tag);
  // The schema tags contain no zero byte, so the first one marks where the tag ends, and a
  // signature made for one kind of document does not fit another.
  msg.push_back('\0');
  msg.append(canonical_body);
  return msg;
}

bool VerifyEd25519(std::string_view raw_key, std::string_view message, std::string_view signature) {
  if (raw_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  // Repeated here because callers may pass a raw key that did not come through the decoders above.
  if (WeakEd25519PublicKey(raw_key)) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts it only
  // through the one-shot call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means valid; 0 and negative error codes both become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace agentx::release
