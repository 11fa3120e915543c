/*
 * Turns a database source section into connection options, pool limits and a TLS mode.
 * BuildSourceConnection first rejects bad settings, in a fixed order: TLS options that contradict
 * use_tls, then an unknown type, then TLS options the type cannot use, including a CA file without
 * a certificate. It then fills the fields common to all types and branches to MySQL/MariaDB,
 * PostgreSQL or ODBC. The branches rely on those checks and do not repeat them. Default ports and
 * pool limits come from one table, kTypes.
 */
#include "agentx/db/connect_options.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/files.h"

namespace agentx::db {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Values used where the configuration gives none. The lifetime is always taken from here, as no
// setting overrides it.
struct TypeRow {
  const char* db_type;
  int default_port;
  int open_fallback;
  int idle_fallback;
  minutes lifetime;
};

// The mysql row must stay first: PoolSettingsFor uses kTypes[0] for unknown types.
constexpr TypeRow kTypes[] = {
    {"mysql", 3306, 5, 2, minutes(5)},  {"mariadb", 3306, 5, 2, minutes(5)}, {"postgres", 5432, 5, 2, minutes(5)},
    {"mssql", 1433, 3, 1, minutes(10)}, {"oracle", 1521, 2, 1, minutes(15)},
};

// Compares exactly, without trimming or folding case. The pointer leads into the static table, so
// it stays valid; null means an unknown type.
const TypeRow* FindType(const std::string& db_type) {
  for (const TypeRow& row : kTypes) {
    if (db_type == row.db_type) return &row;
  }
  return nullptr;
}

constexpr auto kConnMaxIdleTime = minutes(3);

std::string Sha256Hex12(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes of the digest, two hex digits each with the high half first, give 12 characters:
  // byte 0xa7 becomes "a7".
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Go's AppendCertsFromPEM: every "CERTIFICATE" block is tried, blocks of
// other types and certificates that do not parse are skipped.
bool HasPEMCertificate(const std::string& pem) {
  // The BIO reads the string in place without copying it, so `pem` has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text ahead of a block is skipped. The name, header and data of each block read are allocated
    // for the caller, hence the three frees at the end of every pass.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    bool found = false;
    // A block that carries PEM headers, as encrypted ones do, does not count as a certificate.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0') {
      // d2i_X509 moves the pointer it is given, so a copy is passed and `data` still points at the
      // start when it is freed.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      found = cert != nullptr;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (found) return true;
  }
  return false;
}

// Refuses TLS options that a type cannot honour, instead of dropping them. Combinations are
// refused before any file is read, so a missing CA file cannot hide the real reason.
base::Status CheckTypeTLS(const config::SourceConfig& cfg) {
  if (!cfg.use_tls) return base::Ok();
  if (cfg.db_type == "postgres") {
    if (!cfg.tls_server_name.empty()) {
      return base::Fail(
          base::NewError("postgres는 tls_server_name을 지원하지 않습니다. host를 인증서와 같은 이름으로 지정하십시오"));
    }
    if (cfg.tls_skip_verify && !cfg.tls_ca_file.empty()) {
      return base::Fail(
          base::NewError("postgres에서는 tls_skip_verify와 tls_ca_file을 함께 쓸 수 없습니다. 검증을 건너뛰려면 "
                         "tls_ca_file을 지우고, CA로 검증하려면 tls_skip_verify를 끄십시오"));
    }
  }
  if (cfg.db_type == "oracle" && !cfg.tls_ca_file.empty()) {
    return base::Fail(
        base::NewError("oracle은 tls_ca_file을 지원하지 않습니다. wallet 방식이 필요하면 담당자와 협의가 필요합니다"));
  }
  if (cfg.db_type != "oracle" && !cfg.tls_ca_file.empty()) {
    // Only checks the file. The options later carry its path, not the certificates read here.
    if (auto st = LoadCAPool(cfg.tls_ca_file); !st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Status LoadCAPool(const std::string& path) {
  base::Result<std::string> pem = base::ReadFile(path);
  if (!pem) {
    return base::Fail(base::Error::WithCause(
        fmt::format("tls_ca_file을 읽을 수 없습니다({}): {}", path, pem.error().Message()), pem.error()));
  }
  if (!HasPEMCertificate(*pem)) {
    return base::Fail(base::Errorf("tls_ca_file에 유효한 PEM 인증서가 없습니다: {}", path));
  }
  return base::Ok();
}

PoolSettings PoolSettingsFor(const config::SourceConfig& cfg) {
  const TypeRow* row = FindType(cfg.db_type);
  if (row == nullptr) row = &kTypes[0];
  PoolSettings s;
  s.max_open_conns = cfg.max_open_conns > 0 ? cfg.max_open_conns : row->open_fallback;
  int idle = cfg.max_idle_conns > 0 ? cfg.max_idle_conns : row->idle_fallback;
  // The idle count is capped last, after both fallbacks: 20 open and 50 idle give 20 idle.
  s.max_idle_conns = std::min(idle, s.max_open_conns);
  s.conn_max_lifetime = row->lifetime;
  s.conn_max_idle_time = kConnMaxIdleTime;
  return s;
}

std::string SourceTLSName(const config::SourceConfig& cfg) {
  // User name and password are not in the key, so sources that differ only in these share a name.
  // The port goes in as configured: 0 and an explicit 3306 give different names for the same MySQL
  // port.
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}", cfg.db_type, cfg.host, cfg.port, cfg.database, cfg.tls_ca_file,
                                cfg.tls_server_name, cfg.tls_skip_verify ? "true" : "false");
  return "kvel-source-" + Sha256Hex12(key);
}

base::Result<SourceConnection> BuildSourceConnection(const config::SourceConfig& cfg) {
  if (auto st = cfg.ValidateTLS(); !st) return base::Fail(st.error());
  const TypeRow* row = FindType(cfg.db_type);
  if (row == nullptr) {
    return base::Fail(
        base::Errorf("지원하지 않는 DB 타입: {} (mysql, mariadb, mssql, oracle, postgres 지원)", cfg.db_type));
  }
  if (auto st = CheckTypeTLS(cfg); !st) return base::Fail(st.error());

  SourceConnection conn;
  conn.pool = PoolSettingsFor(cfg);
  sqldb::ConnectOptions& o = conn.options;
  o.host = cfg.host;
  // Port 0 means not configured and selects the default of the type.
  o.port = cfg.port != 0 ? cfg.port : row->default_port;
  o.user = cfg.username;
  o.password = cfg.password;
  o.database = cfg.database;
  o.connect_timeout = seconds(5);
  sqldb::TlsOptions& tls = o.tls;
  tls.enabled = cfg.use_tls;

  if (cfg.db_type == "mysql" || cfg.db_type == "mariadb") {
    o.driver = "mysql";
    o.read_timeout = seconds(10);
    o.write_timeout = seconds(10);
    // Our statements are guarded single-row writes and locking claims that
    // skip locked rows: none needs the gap locks of REPEATABLE READ, which
    // make agents sharing a table wait for each other's neighbouring rows.
    o.extra.emplace_back("read_committed", "1");
    if (cfg.use_tls) {
      tls.skip_verify = cfg.tls_skip_verify;
      // A CA file or server name needs a configuration of its own. With a CA file alone, the
      // certificate is checked against the host.
      if (!cfg.tls_ca_file.empty() || !cfg.tls_server_name.empty()) {
        tls.ca_file = cfg.tls_ca_file;
        tls.server_name = cfg.tls_server_name.empty() ? cfg.host : cfg.tls_server_name;
        conn.tls_mode = SourceTLSName(cfg);
      } else {
        conn.tls_mode = cfg.tls_skip_verify ? "skip-verify" : "true";
      }
    }
    return conn;
  }

  // The other clients have no read or write limit of their own; statements
  // are bounded by their contexts.
  o.read_timeout = sqldb::Duration::zero();
  o.write_timeout = sqldb::Duration::zero();
  if (cfg.db_type == "postgres") {
    o.driver = "postgres";
    if (cfg.use_tls) {
      // A CA file together with skip_verify never gets here; CheckTypeTLS has refused the pair.
      tls.skip_verify = cfg.tls_skip_verify;
      tls.ca_file = cfg.tls_ca_file;
      conn.tls_mode = cfg.tls_skip_verify ? "require" : "verify-full";
    } else {
      conn.tls_mode = "disable";
    }
    return conn;
  }

  // Only mssql and oracle are left at this point, and the type name serves as the ODBC dialect.
  o.driver = "odbc";
  o.odbc_dialect = cfg.db_type;
  // The Oracle connection names no connect limit of its own.
  if (cfg.db_type == "oracle") o.connect_timeout = sqldb::Duration::zero();
  if (cfg.use_tls) {
    tls.skip_verify = cfg.tls_skip_verify;
    // For Oracle a server name is left out of the options without an error; a CA file was refused
    // earlier.
    if (cfg.db_type == "mssql") {
      tls.ca_file = cfg.tls_ca_file;
      tls.server_name = cfg.tls_server_name;
    }
  }
  return conn;
}

}  // namespace agentx::db
