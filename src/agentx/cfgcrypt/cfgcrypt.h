// Encrypted configuration files and their key file.
//
// Layout: 12-byte random nonce, AES-256-GCM ciphertext, 16-byte tag; no
// header, no associated data (28 bytes of overhead in all). The key file "agent.key" holds the 32 raw
// key bytes (mode 0600) beside the configuration. Keys, plaintexts and
// ciphertexts are byte strings held in std::string. No error text ever
// carries key or plaintext bytes. Free functions without shared state; safe
// to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agentx::cfgcrypt {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kKeyFileName = "agent.key";

// 32 bytes from the operating system's secure random source.
base::Result<std::string> GenerateKey();

// Stores a 32-byte key at `path` (any other size is refused before the file
// is touched). The file ends up 0600 whether it is new or was there before.
base::Status SaveKey(const std::string& path, std::string_view key);

// The 32 bytes of a key file; any other size is refused.
base::Result<std::string> LoadKey(const std::string& path);

struct EnsuredKey {
  std::string key;
  bool created = false;
};
// Loads the key file, or generates and saves one when the path does not exist
// (an existing key is never replaced).
base::Result<EnsuredKey> EnsureKey(const std::string& path);

base::Result<std::string> Encrypt(std::string_view key, std::string_view plaintext);
// Fails without returning any plaintext when authentication fails.
base::Result<std::string> Decrypt(std::string_view key, std::string_view data);

// Reads `src`, encrypts it and writes `dst` (created with mode 0644, or
// truncated).
base::Status EncryptFile(std::string_view key, const std::string& src, const std::string& dst);
// Reads and decrypts `path`; writes nothing.
base::Result<std::string> DecryptFile(std::string_view key, const std::string& path);

// The path, lower-cased, ends in ".enc".
bool IsEncrypted(std::string_view path);
// The path without its extension (from the last "." after the last "/"),
// followed by ".enc".
std::string EncPath(std::string_view path);
// The configuration's directory joined with "agent.key" ("agent.key" alone
// for a bare file name).
std::string KeyPath(std::string_view config_path);

// The configuration bytes: decrypted with the key at `key_path` for an
// encrypted name (IsEncrypted), otherwise the file as it is.
base::Result<std::string> LoadConfigData(const std::string& config_path, const std::string& key_path);

}  // namespace agentx::cfgcrypt
