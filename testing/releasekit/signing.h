// Ed25519 key pairs and signing for test fixtures and the development
// release tool. Private keys handled here belong to test fixtures and the
// development trust set only; no program links this library.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace releasekit {

struct KeyPair {
  std::string seed;        // 32-byte private seed
  std::string public_key;  // 32 raw bytes
};

KeyPair GenerateKey();
// Deterministic key from a label, for fixtures that need stable bytes.
KeyPair KeyFromLabel(std::string_view label);
base::Result<KeyPair> KeyFromSeed(std::string_view seed);

// 64 raw signature bytes over `message`.
std::string Sign(const KeyPair& key, std::string_view message);
// The signature text (unpadded base64url, 86 characters) of a document with
// schema tag `tag`, signed over the canonical form of `json`.
base::Result<std::string> SignDocument(const KeyPair& key, std::string_view tag, std::string_view json);

// Public-key texts as a trust key carries them.
std::string RawKeyText(std::string_view public_key);
std::string SPKIKeyText(std::string_view public_key);
std::string SPKIDER(std::string_view public_key);

// PEM forms: "PUBLIC KEY" (SPKI) and "PRIVATE KEY" (PKCS#8).
std::string PublicKeyPEM(std::string_view public_key);
std::string PrivateKeyPEM(const KeyPair& key);
base::Result<KeyPair> ParsePrivateKeyPEM(std::string_view pem);

}  // namespace releasekit
