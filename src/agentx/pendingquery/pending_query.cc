/*
 * Assembles the SELECT for pending rows and the count of claimed rows. The fetch builders are thin
 * calls to one Build, so their conditions, order and arguments cannot drift apart. Build writes ?
 * marks and pushes the arguments in the same order, lets the dialect rebind the marks, and only
 * then adds limit and offset by argument number. Claimed rows take their own path, from
 * BuildClaimedRowsQuery to ReadClaimedRows.
 */
#include "agentx/pendingquery/pending_query.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"

namespace agentx::pendingquery {
namespace {

// Applied by EffectiveBatchSize alone. Build does not fall back to it: a limit of 0 there becomes
// 1, not 500.
constexpr int kDefaultBatchSize = 500;

// Splits at ASCII and Unicode white space, as Go's strings.Fields does for
// the texts that reach us here.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s, i);
    if (base::IsGoSpace(r.rune)) {
      i += r.size;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      base::DecodedRune q = base::DecodeRune(s, i);
      if (base::IsGoSpace(q.rune)) break;
      i += q.size;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Folds ASCII letters only; other characters must match byte for byte.
bool EqualFoldASCII(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

// Each condition with a ? must push its argument at the same point, or the later values bind to
// the wrong marks. With cursor "42", integer_range and limit 50 the arguments are the pending
// value, 42, the largest int64 and 50.
PendingQuery Build(const config::Config& cfg, const fieldmap::Mapper& mapper, const dbutil::SQLDialect& dialect,
                   int limit, std::string_view cursor, bool integer_range = false, bool keys_only = false,
                   int skip = 0) {
  PendingQuery q;
  std::vector<std::string> conds;
  conds.push_back(fmt::format("{} = ?", mapper.StatusColumn()));
  q.args.emplace_back(mapper.PendingValue());
  // Trimming only decides whether there is a cursor. The cursor is bound untrimmed, so " 42" keeps
  // its blank.
  const bool after = !base::TrimSpace(cursor).empty();
  if (after) {
    conds.push_back(fmt::format("{} > ?", mapper.SeqColumn()));
    q.args.emplace_back(cursor);
  }
  if (integer_range) {
    // Bounds as 64-bit values, so that a narrower key column compares
    // across types instead of failing to hold the argument.
    if (!after) {
      // Inclusive, unlike the cursor's ">", so a row whose key is the smallest 64-bit value is
      // still read.
      conds.push_back(fmt::format("{} >= CAST(? AS BIGINT)", mapper.SeqColumn()));
      q.args.emplace_back(std::numeric_limits<int64_t>::min());
    }
    conds.push_back(fmt::format("{} <= CAST(? AS BIGINT)", mapper.SeqColumn()));
    q.args.emplace_back(std::numeric_limits<int64_t>::max());
  }
  // Blank settings add no condition, as in the doctor's probe: "()" or
  // " <= NOW()" would not even parse.
  if (!base::TrimSpace(cfg.send_time_column).empty()) {
    conds.push_back(fmt::format("{} <= {}", cfg.send_time_column, dialect.NowExpr()));
  }
  if (!base::TrimSpace(cfg.where_extra).empty()) {
    conds.push_back("(" + cfg.where_extra + ")");
  }
  // A blank sequence column falls back to the full column list, since an empty select list would
  // leave the caller without a key to read.
  const std::string columns = keys_only && !base::TrimSpace(mapper.SeqColumn()).empty()
                                  ? mapper.SeqColumn()
                                  : fmt::format("{}", fmt::join(mapper.SelectColumns(), ", "));
  std::string stmt = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", columns, cfg.table,
                                 fmt::join(conds, " AND "), cfg.order_by);
  // Rebinding comes before the limit is added, because the dialect writes the limit's placeholder
  // itself from the number passed below.
  stmt = dialect.Rebind(stmt);
  q.args.emplace_back(static_cast<int64_t>(limit < 1 ? 1 : limit));
  // The limit is already in `args`, so the size is its 1-based number. SQL Server puts it first in
  // the text, as TOP (@p2), yet it remains the second argument.
  q.sql = dialect.BuildSelectWithLimit(stmt, static_cast<int>(q.args.size()));
  // Where OFFSET is not supported the skip is dropped whole; pushing its value without a
  // placeholder would leave one argument too many.
  if (skip > 0 && SupportsPendingSkip(dialect)) {
    q.args.emplace_back(static_cast<int64_t>(skip));
    q.sql += " OFFSET " + dialect.Placeholder(static_cast<int>(q.args.size()));
  }
  return q;
}

}  // namespace

PendingQuery BuildFetchPendingQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                         const dbutil::SQLDialect& dialect, int limit, std::string_view cursor) {
  return Build(cfg, mapper, dialect, limit, cursor);
}

PendingQuery BuildIntegerKeyPendingQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                              const dbutil::SQLDialect& dialect, int limit, std::string_view cursor) {
  return Build(cfg, mapper, dialect, limit, cursor, true);
}

// The cursor applies before the skip: cursor "7" with skip 500 passes over the first 500 keys
// above 7.
PendingQuery BuildPendingKeysQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                        const dbutil::SQLDialect& dialect, int limit, std::string_view cursor,
                                        bool integer_range, int skip) {
  return Build(cfg, mapper, dialect, limit, cursor, integer_range, true, skip);
}

bool SupportsPendingSkip(const dbutil::SQLDialect& dialect) {
  const std::string_view t = dialect.DBType();
  return t == "mysql" || t == "mariadb" || t == "postgres";
}

PendingQuery BuildLockingPendingQueryAfter(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                           const dbutil::SQLDialect& dialect, int limit, std::string_view cursor) {
  PendingQuery q = Build(cfg, mapper, dialect, limit, cursor);
  // The locking clause has to follow LIMIT, so it is appended to the finished statement.
  q.sql += " FOR UPDATE SKIP LOCKED";
  return q;
}

PendingQuery BuildClaimedRowsQuery(const config::Config& cfg, const fieldmap::Mapper& mapper,
                                   const dbutil::SQLDialect& dialect) {
  PendingQuery q;
  std::string conds = fmt::format("{} = ?", mapper.StatusColumn());
  q.args.emplace_back(mapper.ClaimedValue());
  if (!base::TrimSpace(cfg.where_extra).empty()) conds += " AND (" + cfg.where_extra + ")";
  q.sql = dialect.Rebind(
      fmt::format("SELECT COUNT(*), MIN({0}), MAX({0}) FROM {1} WHERE {2}", mapper.SeqColumn(), cfg.table, conds));
  return q;
}

base::Result<ClaimedRows> ReadClaimedRows(const sqldb::Rows& rows) {
  // An aggregate without GROUP BY returns one row even when nothing matches, so any other shape,
  // or a null count, is an error and not "no claims".
  if (rows.rows.size() != 1 || rows.rows[0].size() != 3 || !rows.rows[0][0]) {
    return base::Fail(base::Error("claimed row count: unexpected result"));
  }
  const auto& r = rows.rows[0];
  ClaimedRows out;
  auto n = base::ParseInt(base::TrimSpace(*r[0]));
  if (!n) return base::Fail(base::Errorf("claimed row count: {}", *r[0]));
  out.count = *n;
  // MIN and MAX are null when no row matches; the keys then stay empty beside a count of 0.
  if (r[1]) out.first_key = *r[1];
  if (r[2]) out.last_key = *r[2];
  return out;
}

bool SupportsPendingKeyset(const config::Config& cfg, const fieldmap::Mapper& mapper) {
  std::vector<std::string_view> words = Fields(cfg.order_by);
  // Exactly two words are required, so "id ASC, x ASC" fails with four, and a bare "id" fails
  // although SQL sorts ascending by default.
  if (words.size() != 2) return false;
  return EqualFoldASCII(words[0], mapper.SeqColumn()) && EqualFoldASCII(words[1], "ASC");
}

int EffectiveBatchSize(const config::Config& cfg) { return cfg.batch_size > 0 ? cfg.batch_size : kDefaultBatchSize; }

}  // namespace agentx::pendingquery
