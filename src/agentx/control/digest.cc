/*
 * Computes SHA-256 through OpenSSL's EVP calls, either in one step for data already at hand or
 * through a context that the constructor starts, Update feeds and FinishHex closes, with both ways
 * ending in the same hex conversion.
 */
#include "agentx/control/digest.h"

#include <openssl/evp.h>

namespace agentx::control {
namespace {

std::string Hex(const unsigned char* md, unsigned int len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High nibble first: byte 0xa5 becomes "a5", and a 32-byte digest gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

struct SHA256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256Stream::SHA256Stream() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string SHA256Stream::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return Hex(md, len);
}

}  // namespace agentx::control
