/*
 * Checks the statement table without a database: which lock function each server type gets, how
 * its answers are judged, and whether keys are repeatable, distinct and within limits. An
 * unsupported type must fail with the exact message.
 */
#include "agentx/poller/table_lock.h"

#include <gtest/gtest.h>

#include <variant>

namespace agentx::poller {
namespace {

// A key of another type reads as "?" for both names, so the inequality check below would fail
// rather than pass unnoticed.
std::string KeyText(const sqldb::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.get())) return *s;
  if (auto* i = std::get_if<int64_t>(&v.get())) return std::to_string(*i);
  return "?";
}

// Each server gets its own statements; the key names the table alone, is
// the same in every process, and fits the server's limits.
TEST(TableLockStatements, PerServer) {
  struct Case {
    std::string db_type;
    std::string lock_has;
    std::vector<std::pair<std::optional<std::string>, bool>> answers;
  };
  // The padded, mixed-case " MariaDB " exercises the trimming and lower-casing, and the nullopt
  // answers stand for SQL NULL, which must not count as held.
  const Case cases[] = {
      {"postgres", "pg_try_advisory_lock", {{"t", true}, {"f", false}, {std::nullopt, false}}},
      {" MariaDB ", "GET_LOCK", {{"1", true}, {"0", false}, {std::nullopt, false}}},
      {"mysql", "GET_LOCK", {{"1", true}, {"0", false}}},
      {"mssql", "sp_getapplock", {{"1", true}, {"0", false}}},
      {"oracle", "DBMS_LOCK.REQUEST", {{"0", true}, {"4", true}, {"1", false}, {"5", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_type);
    auto a = LockStatementsFor(c.db_type, "shop.msg_queue");
    auto again = LockStatementsFor(c.db_type, "shop.msg_queue");
    // This name differs by one trailing character, yet must give another key.
    auto other = LockStatementsFor(c.db_type, "shop.msg_queue2");
    ASSERT_TRUE(a && again && other);
    EXPECT_NE(a->lock.find(c.lock_has), std::string::npos) << a->lock;
    EXPECT_FALSE(a->unlock.empty());
    EXPECT_EQ(KeyText(a->key), KeyText(again->key));
    EXPECT_NE(KeyText(a->key), KeyText(other->key));
    EXPECT_LE(KeyText(a->key).size(), 64u);  // MySQL's limit for lock names
    for (const auto& [answer, held] : c.answers) EXPECT_EQ(a->granted(answer), held) << answer.value_or("NULL");
  }
  auto oracle = LockStatementsFor("oracle", "x.y");
  ASSERT_TRUE(oracle);
  // std::get throws if the Oracle key is not an integer, so the key's type is tested here too.
  const int64_t id = std::get<int64_t>(oracle->key.get());
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 1073741824);  // the range left to applications
  auto unknown = LockStatementsFor("sqlite", "t");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "journal 테이블 잠금 미지원 db_type: sqlite");
}

}  // namespace
}  // namespace agentx::poller
