/*
 * Ranks the tables of a customer database by how well their columns fit the message fields, and
 * fetches sample rows of one of them. Discover lists the tables and sends each through the same
 * inspection that InspectTable runs for a single name: read the columns, analyse them once to
 * learn which hold status and type, sample those two, then analyse again with the samples. SQL
 * text comes from builders chosen by source.db_type, which may return nothing, and every statement
 * passes through QueryReadOnly. Steps hand their results on as values, so no call depends on an
 * earlier one.
 */
#include "agentx/onboarding/explorer.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "agentx/dbutil/readonly_guard.h"
#include "agentx/onboarding/explorer_sql.h"
#include "agentx/onboarding/mapping.h"
#include "agentx/onboarding/tokens.h"

namespace agentx::onboarding {
namespace {

// Applied inside the SQL statement, before blank values are dropped, so fewer than 12 usable
// values can come back even when the column has more.
constexpr int kSampleLimit = 12;

const base::Error& ErrNoDB() {
  static const base::Error e = base::Error::Sentinel("customer database handle is not open");
  return e;
}

// Permission failures are reworded so the operator knows which grant is
// missing; the database's own text stays attached.
base::Error ClarifyReadOnlyQueryError(const base::Error& err) {
  std::string lower = Lower(err.Message());
  // Matching is by substring on lower-cased text, so "permission denied for table" and "The SELECT
  // permission was denied" both qualify, whichever server sent them.
  if (ContainsAny(lower, {"permission", "denied", "privilege", "not authorized", "권한"})) {
    return base::Wrap(err,
                      "읽기 전용 탐색 권한 부족: 고객사 DB 계정에 대상 테이블 SELECT 및 메타데이터 조회 권한이 "
                      "필요합니다");
  }
  return err;
}

base::Error ClarifyDescribeTableError(const base::Error& err, std::string_view db_type, const TableRef& ref) {
  // Rewords just the "no columns" case. Other failures, such as a refused catalog query, already
  // carry their own explanation and go through unchanged.
  if (!err.Is(ErrNoColumns())) return err;
  return base::Errorf(
      "테이블을 찾지 못했거나 컬럼 메타데이터 조회 권한이 없습니다({}): 대상 테이블명/스키마와 SELECT/메타데이터 "
      "권한을 확인하십시오",
      ref.FullName(Lower(db_type)));
}

// A NULL cell and a cell missing from a short row both read as empty text, so callers cannot tell
// them apart from a stored empty string.
std::string Cell(const std::vector<std::optional<std::string>>& row, size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// Gives 0 for NULL and for text that is not a number; negative values are kept, so the -1 that SQL
// Server reports for nvarchar(max) stays -1.
int64_t ParseLength(const std::optional<std::string>& cell) {
  if (!cell) return 0;
  std::string t = Trim(*cell);
  int64_t v = 0;
  // Parsing stops at the first character that does not fit and the rest is not checked, so "20.0"
  // already gives 20 here. The fallback is reached by text that does not begin with an integer or
  // that overflows int64_t.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc()) {
    // Oracle may report the length as a decimal text such as "20.0".
    double d = 0;
    auto [p2, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
    return ec2 == std::errc() ? static_cast<int64_t>(d) : 0;
  }
  return v;
}

}  // namespace

const base::Error& ErrNoColumns() {
  static const base::Error e = base::Error::Sentinel("sql: no rows in result set");
  return e;
}

base::Result<sqldb::Rows> Explorer::QueryReadOnly(const base::Context& ctx, std::string_view sql,
                                                  const std::vector<sqldb::Value>& args) const {
  // The guard comes before the handle check, so a refused statement gives the guard's message
  // whether or not a database is open, and its text is not reworded as a permission problem.
  if (auto ok = dbutil::ValidateReadOnlySelect(sql); !ok) return base::Fail(ok.error());
  if (db == nullptr) return base::Fail(ErrNoDB());
  auto rows = db->QueryContext(ctx, sql, args);
  if (!rows) return base::Fail(ClarifyReadOnlyQueryError(rows.error()));
  return rows;
}

base::Result<std::vector<TableRef>> Explorer::ListTables(const base::Context& ctx) const {
  auto st = ListTablesStatement(source.db_type);
  if (!st) return base::Fail(base::Errorf("discovery 미지원 DB 타입: {}", source.db_type));
  auto rows = QueryReadOnly(ctx, st->sql, st->args);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "테이블 목록 조회 실패"));
  // The shape of the result decides, not the dialect name: a listing with one column has table
  // names only and leaves the schema empty, otherwise schema comes first and name second.
  const bool name_only = rows->columns.size() == 1;
  std::vector<TableRef> out;
  for (const auto& row : rows->rows) {
    if (name_only) {
      out.push_back({"", Cell(row, 0)});
    } else {
      out.push_back({Cell(row, 0), Cell(row, 1)});
    }
  }
  return out;
}

base::Result<std::vector<ColumnInfo>> Explorer::DescribeTable(const base::Context& ctx, const TableRef& ref) const {
  auto st = DescribeTableStatement(source.db_type, ref.schema, ref.name);
  if (!st) return base::Fail(base::Errorf("describeTable 미지원 DB 타입: {}", source.db_type));
  auto rows = QueryReadOnly(ctx, st->sql, st->args);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "컬럼 목록 조회 실패({})", ref.name));
  // Returned without a wrapper or prefix so that InspectTableRef can recognise it and reword it.
  if (rows->rows.empty()) return base::Fail(ErrNoColumns());
  std::vector<ColumnInfo> cols;
  for (const auto& row : rows->rows) {
    ColumnInfo c;
    c.name = Cell(row, 0);
    c.data_type = Cell(row, 1);
    std::string nullable = Upper(Cell(row, 2));
    // Catalogs differ in spelling: information_schema says YES or NO, Oracle says Y or N. Anything
    // else, an empty cell included, counts as not nullable.
    c.nullable = nullable == "YES" || nullable == "Y";
    c.length = ParseLength(row.size() > 3 ? row[3] : std::nullopt);
    cols.push_back(std::move(c));
  }
  return cols;
}

base::Result<std::vector<std::string>> Explorer::SampleDistinctValues(const base::Context& ctx, const TableRef& ref,
                                                                      std::string_view column, int limit) const {
  auto st = SampleDistinctStatement(source.db_type, ref.schema, ref.name, column, limit);
  if (!st) return base::Fail(base::Errorf("sampleDistinctValues 미지원 DB 타입: {}", source.db_type));
  auto rows = QueryReadOnly(ctx, st->sql, st->args);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : rows->rows) {
    if (row.empty() || !row[0]) continue;
    std::string v = Trim(*row[0]);
    // Blank values and the literal text "<nil>" carry no code that the analysis could assign to a
    // status or type.
    if (v.empty() || v == "<nil>") continue;
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<TableSuggestion> Explorer::InspectTableRef(const base::Context& ctx, const TableRef& ref) const {
  auto cols = DescribeTable(ctx, ref);
  if (!cols) return base::Fail(ClarifyDescribeTableError(cols.error(), source.db_type, ref));
  // This first pass has no samples and serves to find which columns were mapped to status and
  // msg_type; its other results are discarded.
  TableSuggestion first = AnalyzeTable(source.db_type, ref.schema, ref.name, *cols, nullptr);
  SampleMap samples;
  for (const char* field : {"status", "msg_type"}) {
    auto it = first.field_map.find(field);
    if (it == first.field_map.end()) continue;
    // A sample that cannot be read only leaves the values as placeholders.
    auto values = SampleDistinctValues(ctx, ref, it->second, kSampleLimit);
    // Samples are keyed by the real column name, not by the field: a status field mapped to RSV1
    // is stored under "RSV1". Empty results add no key.
    if (values && !values->empty()) samples[it->second] = std::move(*values);
  }
  return AnalyzeTable(source.db_type, ref.schema, ref.name, *cols, &samples);
}

base::Result<TableSuggestion> Explorer::InspectTable(const base::Context& ctx, std::string_view table) const {
  return InspectTableRef(ctx, ParseTableRef(table));
}

base::Result<std::vector<TableSuggestion>> Explorer::Discover(const base::Context& ctx) const {
  auto tables = ListTables(ctx);
  if (!tables) return base::Fail(tables.error());
  std::vector<TableSuggestion> out;
  for (const auto& ref : *tables) {
    // Errors are dropped here, including those of an expired context: the tables still to come
    // then fail one after another and the call succeeds with what was gathered before.
    if (auto s = InspectTableRef(ctx, ref)) out.push_back(std::move(*s));
  }
  // Score 931 goes before 917; equal scores fall back to coverage, then to the name in ascending
  // byte order, so the ranking does not depend on the order in which the catalog lists tables.
  std::stable_sort(out.begin(), out.end(), [](const TableSuggestion& a, const TableSuggestion& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.coverage != b.coverage) return a.coverage > b.coverage;
    return a.full_name < b.full_name;
  });
  return out;
}

base::Result<std::vector<StringMap>> Explorer::PreviewRows(const base::Context& ctx, const TableSuggestion& s,
                                                           int limit) const {
  auto st = PreviewStatement(source.db_type, s, limit);
  // Unlike the other methods, having no statement to run is not an error here and gives an empty
  // preview.
  if (!st) return std::vector<StringMap>{};
  auto rows = QueryReadOnly(ctx, st->sql, st->args);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "샘플 row 미리보기 조회 실패({})", s.full_name));
  std::vector<StringMap> out;
  for (const auto& row : rows->rows) {
    StringMap m;
    // Walks the column list, not the cells, so each row map has a key for every column, with empty
    // text where the value is NULL or missing.
    for (size_t i = 0; i < rows->columns.size(); ++i) m[rows->columns[i]] = Cell(row, i);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace agentx::onboarding
