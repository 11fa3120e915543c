/*
 * Turns a server type and a table name into that server's advisory-lock statements and runs them
 * on one dedicated connection. The name is hashed into the key, so agents given the same name
 * contend for the same lock. TryLock connects on demand and keeps the connection after a refusal;
 * Unlock, which the destructor also runs, closes it. A lock belongs to its session, so held_
 * counts only together with a live conn_.
 */
#include "agentx/poller/table_lock.h"

#include <fmt/format.h>

#include "base/text.h"

namespace agentx::poller {
namespace {

// FNV-1a: stable across builds and hosts, which a lock key must be.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are read as unsigned because the sign of plain char differs by platform, and a non-ASCII
  // name would then hash differently on two hosts.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A null answer counts as refused, as MySQL's GET_LOCK gives NULL on an error and 0 when another
// session holds the name.
bool IsOne(const std::optional<std::string>& v) { return v && base::TrimSpace(*v) == "1"; }

class SQLTableLock final : public TableLock {
 public:
  SQLTableLock(LockStatements stmts, LockConnector connect) : stmts_(std::move(stmts)), connect_(std::move(connect)) {}
  ~SQLTableLock() override { Unlock(); }

  base::Result<bool> TryLock(const base::Context& ctx) override {
    if (held_ && Held()) return true;
    held_ = false;
    // The lock died with its session, so a dead connection is replaced and the lock requested
    // anew; another agent may have won it meanwhile.
    if (conn_ && !conn_->Alive()) Drop();
    if (!conn_) {
      auto c = connect_(ctx);
      if (!c) return base::Fail(c.error());
      conn_ = std::move(*c);
    }
    const sqldb::Value args[] = {stmts_.key};
    auto rows = conn_->Query(ctx, stmts_.lock, args);
    if (!rows) {
      // After a failed query it is unknown whether the server granted the lock; closing the
      // session gives it back either way.
      Drop();
      return base::Fail(rows.error());
    }
    held_ = !rows->rows.empty() && !rows->rows[0].empty() && stmts_.granted(rows->rows[0][0]);
    return held_;
  }

  bool Held() override { return held_ && conn_ && conn_->Alive(); }

  void Unlock() override {
    if (conn_ && held_ && conn_->Alive()) {
      const sqldb::Value args[] = {stmts_.key};
      // A context of its own lets the release run even when the caller's is already cancelled. The
      // result can be ignored because Drop ends the session anyway.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)conn_->Query(ctx, stmts_.unlock, args);
      cancel();
    }
    held_ = false;
    Drop();
  }

 private:
  void Drop() {
    if (conn_) conn_->Close();
    conn_.reset();
    held_ = false;
  }

  const LockStatements stmts_;
  const LockConnector connect_;
  std::unique_ptr<sqldb::Conn> conn_;
  bool held_ = false;
};

}  // namespace

base::Result<LockStatements> LockStatementsFor(std::string_view db_type, std::string_view name) {
  const std::string type = base::ToLowerASCII(base::TrimSpace(db_type));
  const std::string full = fmt::format("kvel-agent journal {}", name);
  const uint64_t h = Fnv1a(full);
  LockStatements s;
  if (type == "postgres") {
    s.lock = "SELECT pg_try_advisory_lock($1::bigint)";
    s.unlock = "SELECT pg_advisory_unlock($1::bigint)";
    // Hashes of 2^63 and above wrap to negative numbers, which a signed bigint accepts: 2^63
    // becomes -2^63.
    s.key = static_cast<int64_t>(h);
    s.granted = [](const std::optional<std::string>& v) { return v && (*v == "t" || *v == "true" || *v == "1"); };
    return s;
  }
  // MySQL lock names are server-wide and at most 64 characters.
  const std::string short_name = fmt::format("kvel:{:016x}", h);
  if (type == "mysql" || type == "mariadb") {
    s.lock = "SELECT GET_LOCK(?, 0)";
    s.unlock = "SELECT RELEASE_LOCK(?)";
    s.key = short_name;
    s.granted = IsOne;
    return s;
  }
  if (type == "mssql") {
    // Return codes 0 and 1 grant the lock; negative ones refuse it.
    s.lock =
        "SET NOCOUNT ON; DECLARE @r int; EXEC @r = sp_getapplock @Resource = @p1, @LockMode = 'Exclusive', "
        "@LockOwner = 'Session', @LockTimeout = 0; SELECT CASE WHEN @r >= 0 THEN 1 ELSE 0 END";
    // The closing SELECT gives the batch a row to answer with, since Unlock sends it through
    // Query.
    s.unlock = "SET NOCOUNT ON; EXEC sp_releaseapplock @Resource = @p1, @LockOwner = 'Session'; SELECT 1";
    s.key = short_name;
    s.granted = IsOne;
    return s;
  }
  if (type == "oracle") {
    // User lock ids below 1073741824; exclusive mode (6), no wait. 0 is
    // granted, 4 already ours.
    s.lock = "SELECT DBMS_LOCK.REQUEST(:1, 6, 0) FROM DUAL";
    s.unlock = "SELECT DBMS_LOCK.RELEASE(:1) FROM DUAL";
    // The remainder runs from 0 to 1073741822; a hash of 1073741823 gives 0.
    s.key = static_cast<int64_t>(h % 1073741823u);
    s.granted = [](const std::optional<std::string>& v) {
      return v && (base::TrimSpace(*v) == "0" || base::TrimSpace(*v) == "4");
    };
    return s;
  }
  return base::Fail(base::Errorf("journal 테이블 잠금 미지원 db_type: {}", type));
}

base::Result<std::unique_ptr<TableLock>> NewSQLTableLock(std::string_view db_type, std::string_view name,
                                                         LockConnector connect) {
  // An unsupported type fails here, before any connection is made; connect first runs in TryLock.
  auto stmts = LockStatementsFor(db_type, name);
  if (!stmts) return base::Fail(stmts.error());
  return std::unique_ptr<TableLock>(new SQLTableLock(std::move(*stmts), std::move(connect)));
}

}  // namespace agentx::poller
