// Test certificates made at test time with OpenSSL 3: a throw-away CA and
// leaf certificates it signs (ECDSA P-256, SHA-256). Nothing here is meant for
// production: keys live in memory as unencrypted PEM and in files under a
// private temporary directory that is removed with its owner.
//
// Typical use:
//   auto pki = testcerts::GenerateTestPki();          // CA, server, client
//   auto files = testcerts::WriteTestPkiFiles(*pki);   // same, as files
//   ... files->ca_file, files->client_cert_file ...
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testcerts {

// A certificate and its private key, both PEM.
struct CertKeyPem {
  std::string cert_pem;
  std::string key_pem;
};

// What a leaf certificate says.
struct CertOptions {
  std::string common_name = "kvel-test";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries (v4 or v6 text)
  bool server_auth = true;                // extendedKeyUsage serverAuth
  bool client_auth = false;               // extendedKeyUsage clientAuth
  // Validity window relative to now; a negative not_after gives an expired
  // certificate for refusal tests.
  std::chrono::seconds not_before = std::chrono::seconds(-3600);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

// A self-signed CA that can issue leaves. Copyable (the key is shared).
class TestCa {
 public:
  static base::Result<TestCa> Create(const std::string& common_name = "kvel test CA");

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A fresh key pair and a certificate for it signed by this CA.
  base::Result<CertKeyPem> Issue(const CertOptions& options) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string cert_pem_;
  std::string key_pem_;
};

// The usual set: a CA, a server certificate for 127.0.0.1, ::1 and
// "localhost" (serverAuth), and a client certificate with common name
// "kvel-test-client" (clientAuth).
struct TestPki {
  std::string ca_cert_pem;
  CertKeyPem server;
  CertKeyPem client;
};
base::Result<TestPki> GenerateTestPki();

// A private temporary directory (mode 0700) removed with everything in it
// when the object is destroyed. Move-only.
class TempDir {
 public:
  static base::Result<TempDir> Create(const std::string& prefix = "kvel-certs");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();
  std::string path_;
};

// Writes `content` to `path` with the given mode (keys: 0600).
base::Status WriteFile(const std::string& path, const std::string& content, int mode = 0644);

// The TestPki as files in a private temporary directory: "ca.pem",
// "server.pem", "server.key", "client.pem", "client.key". The directory goes
// away with this object.
struct TestPkiFiles {
  TempDir dir;
  std::string ca_file;
  std::string server_cert_file;
  std::string server_key_file;
  std::string client_cert_file;
  std::string client_key_file;
};
base::Result<TestPkiFiles> WriteTestPkiFiles(const TestPki& pki);

}  // namespace testcerts
