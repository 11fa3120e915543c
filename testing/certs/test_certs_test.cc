/*
 * Generates certificates through the helpers under test and judges them with OpenSSL's own parser,
 * chain verifier and name matchers. Parse turns a PEM pair into OpenSSL objects that Parsed owns,
 * and Verify runs one chain check against a single CA and returns its result code. The tests cover
 * accepted and refused chains, then the permissions and lifetime of the files on disk.
 */
#include "testing/certs/test_certs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace testcerts {
namespace {

// Both free functions accept null, so a half-filled object can be destroyed. A copy would free the
// same pointers twice, so pass it by reference.
struct Parsed {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Parsed() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Fills an out parameter because gtest's ASSERT macros need a function that returns void.
void Parse(const CertKeyPem& pair, Parsed& out) {
  BIO* b = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
  out.cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
  out.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(out.cert, nullptr);
  ASSERT_NE(out.key, nullptr);
}

// The verification result of `leaf` against `ca_pem` for the given purpose.
int Verify(const std::string& ca_pem, X509* leaf, int purpose) {
  // The BIO reads the string's memory in place, so the string has to outlive it.
  BIO* b = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, which is why ca is still freed separately below.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  // The error belongs to the context and has to be read before the context is freed.
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(ca);
  return rc;
}

TEST(TestPkiTest, LeavesChainToTheirCaWithTheRightNamesAndUses) {
  auto pki = GenerateTestPki();
  ASSERT_TRUE(pki) << pki.error().Message();
  Parsed server, client;
  Parse(pki->server, server);
  Parse(pki->client, client);

  EXPECT_EQ(X509_check_private_key(server.cert, server.key), 1);
  EXPECT_EQ(X509_check_private_key(client.cert, client.key), 1);
  EXPECT_EQ(Verify(pki->ca_cert_pem, server.cert, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_EQ(Verify(pki->ca_cert_pem, client.cert, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  // Each leaf is good for its own role only.
  EXPECT_NE(Verify(pki->ca_cert_pem, client.cert, X509_PURPOSE_SSL_SERVER), X509_V_OK);
  EXPECT_NE(Verify(pki->ca_cert_pem, server.cert, X509_PURPOSE_SSL_CLIENT), X509_V_OK);

  EXPECT_EQ(X509_check_ip_asc(server.cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.cert, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server.cert, "localhost", 0, 0, nullptr), 1);
  // A mismatch gives 0 and an internal error a negative value, so the test only rules out 1.
  EXPECT_NE(X509_check_host(server.cert, "example.com", 0, 0, nullptr), 1);
}

TEST(TestPkiTest, ForeignCaAndExpiredCertificatesAreRefused) {
  auto pki = GenerateTestPki();
  auto other = GenerateTestPki();
  ASSERT_TRUE(pki && other);
  Parsed server;
  Parse(pki->server, server);
  EXPECT_NE(Verify(other->ca_cert_pem, server.cert, X509_PURPOSE_SSL_SERVER), X509_V_OK);

  auto ca = TestCa::Create();
  ASSERT_TRUE(ca);
  CertOptions expired;
  expired.ip_addresses = {"127.0.0.1"};
  // Both ends are moved: the default start, one hour ago, would come after an end 24 hours ago.
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-24);
  auto pair = ca->Issue(expired);
  ASSERT_TRUE(pair) << pair.error().Message();
  Parsed leaf;
  Parse(*pair, leaf);
  EXPECT_EQ(Verify(ca->cert_pem(), leaf.cert, X509_PURPOSE_SSL_SERVER), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(TestPkiFilesTest, KeysArePrivateAndTheDirectoryGoesAwayWithItsOwner) {
  auto pki = GenerateTestPki();
  ASSERT_TRUE(pki);
  std::string dir;
  {
    auto files = WriteTestPkiFiles(*pki);
    ASSERT_TRUE(files) << files.error().Message();
    // A copy of the path, still usable after the block has destroyed the directory's owner.
    dir = files->dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(files->client_key_file.c_str(), &st), 0);
    // Any group or other bit fails: 0600 leaves 0, while 0640 would leave 040.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_TRUE(std::filesystem::exists(files->ca_file));

    // Moving the files keeps one owner of the directory.
    TestPkiFiles moved = std::move(*files);
    EXPECT_TRUE(std::filesystem::exists(moved.server_cert_file));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace testcerts
