/*
 * Runs the agent's polling query once and reports what it would pick up, without updating or
 * sending anything. RunTestPoll loads the config and calls Runner::Run, which checks the extra
 * condition, connects, builds the query, checks that it is a read-only SELECT and fetches the
 * rows. Report writes each stage to the output stream and records errors, warnings and counts in
 * the Result that Run returns. Validate has to run before Summary, which prints the counts it
 * gathers. A failed stage ends the run early, while problems in the data are collected and shown.
 */
#include "agentx/testpoll/testpoll.h"

#include <algorithm>
#include <optional>
#include <streambuf>

#include "agentx/db/source_db.h"
#include "agentx/dbutil/dialect.h"
#include "agentx/dbutil/readonly_guard.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/pendingquery/pending_query.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::testpoll {
namespace {

const std::string kRule(43, '=');
// Limit, in bytes, up to which values can widen a column; a longer column name still gets its full
// width.
constexpr size_t kMaxColumnWidth = 40;
// Applies to printing without the verbose option; validation covers all fetched rows.
constexpr size_t kRowsShown = 50;

using FetchedRow = std::map<std::string, std::string>;

// Swallows output while reporting success. A returned eof or a short count would put the stream
// using it into an error state.
class NullBuffer : public std::streambuf {
 protected:
  // Called with eof there is nothing to store, but returning eof would signal failure, so 0 is
  // returned instead.
  int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string PadRight(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// An unmapped field gives "". Looking that up in a row normally finds nothing, which makes
// Validate count the field as missing.
std::string FieldOf(const config::Config& cfg, const std::string& field) {
  auto it = cfg.field_map.find(field);
  return it == cfg.field_map.end() ? "" : it->second;
}

// The value as the report shows it (Go's %v of the argument list).
std::string ArgText(const sqldb::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The type tests are exact, so each alternative needs its own branch; one not named here
        // prints as "<nil>".
        if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, int64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>)
          return base::FormatFloat(x);
        else if constexpr (std::is_same_v<T, sqldb::Bytes>)
          return x.data;
        else
          return "<nil>";
      },
      v.get());
}

// Turns the result set into maps keyed by column name, so later lookups need the name exactly as
// the database returned it. If two columns share a name, the later one wins. Errors are passed on
// unchanged for Run to label.
base::Result<std::vector<FetchedRow>> FetchRows(const base::Context& ctx, db::SourceDB& source,
                                                const pendingquery::PendingQuery& q) {
  // Run has checked the same text already; repeating it here ties the check to the execution
  // itself.
  if (auto st = dbutil::ValidateReadOnlySelect(q.sql); !st) return base::Fail(st.error());
  auto rows = source.QueryContext(ctx, q.sql, q.args);
  if (!rows) return base::Fail(rows.error());
  std::vector<FetchedRow> out;
  out.reserve(rows->rows.size());
  for (const auto& values : rows->rows) {
    FetchedRow row;
    // Stops at the shorter of the two lists, so a row with fewer values than columns lacks those
    // keys.
    for (size_t i = 0; i < rows->columns.size() && i < values.size(); ++i) {
      // NULL becomes "", so Validate treats a NULL and an empty string alike, as missing.
      row[rows->columns[i]] = values[i].value_or("");
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Writes the report and fills the Result side by side. It holds references only, so the Runner,
// its config and stream, and the Result must outlive it, and the Runner's two pointers must not be
// null.
class Report {
 public:
  Report(const Runner& r, Result& result) : r_(r), cfg_(*r.config), out_(*r.out), result_(result) {}

  void Header() {
    out_ << kRule << "\n  Kvel Agent test-poll (Dry Run)\n" << kRule << "\n";
    out_ << fmt::format("  Agent ID : {}\n  DB       : {}\n  Table    : {}\n  Limit    : {}건\n", cfg_.agent_id,
                        Target(), cfg_.table, r_.limit);
  }

  std::string Target() const {
    const auto& s = cfg_.source;
    return fmt::format("{}@{}:{}/{}", s.db_type, s.host, s.port, s.database);
  }

  // One line per failure even when the driver's text spans several.
  void Fail(std::string_view what, const base::Error& err) {
    const std::string text = base::OneLine(err.Message());
    // Recording the failure is what makes RunTestPoll return 1 later, besides the printed line.
    result_.errors.push_back(fmt::format("{}: {}", what, text));
    out_ << fmt::format("    !! {}: {}\n", what, text);
  }

  // Checks required fields and msg_type conversion over all rows and gathers the value counts for
  // Summary. An empty required field is a warning and leaves the exit code alone; a msg_type that
  // cannot be converted is an error and turns it into 1.
  void Validate(const std::vector<FetchedRow>& rows, const fieldmap::Mapper& mapper) {
    std::vector<std::string> required = {"seq", "status", "phone", "callback", "message"};
    // With a fixed message type configured, the rows need not carry one.
    if (base::TrimSpace(cfg_.static_msg_type).empty()) required.push_back("msg_type");
    // Runs parallel to required: missing[i] counts the rows lacking required[i]. With phone
    // unmapped and 10 rows fetched, its count is 10.
    std::vector<int> missing(required.size(), 0);
    const std::string type_col = FieldOf(cfg_, "msg_type"), status_col = FieldOf(cfg_, "status");
    const bool has_type = cfg_.field_map.count("msg_type") > 0, has_status = cfg_.field_map.count("status") > 0;
    int conversion_errors = 0;
    for (const auto& row : rows) {
      for (size_t i = 0; i < required.size(); ++i) {
        auto it = row.find(FieldOf(cfg_, required[i]));
        if (it == row.end() || it->second.empty()) ++missing[i];
      }
      if (has_type) {
        auto it = row.find(type_col);
        if (it != row.end() && !it->second.empty()) {
          // Counted before the conversion is tried, so values that fail still appear in the
          // distribution. Each row adds its own error: the same bad value in three rows gives
          // three.
          ++result_.msg_type_dist[it->second];
          if (auto t = mapper.StandardMsgType(it->second); !t) {
            result_.errors.push_back(fmt::format("msg_type 값 '{}' 변환 실패: {}", it->second, t.error().Message()));
            ++conversion_errors;
          }
        }
      }
      if (has_status) {
        auto it = row.find(status_col);
        if (it != row.end() && !it->second.empty()) ++result_.status_dist[it->second];
      }
    }
    bool any_missing = std::any_of(missing.begin(), missing.end(), [](int n) { return n > 0; });
    if (any_missing) {
      out_ << "    !! 필수 필드 누락 발견:\n";
      for (size_t i = 0; i < required.size(); ++i) {
        if (missing[i] == 0) continue;
        std::string w = fmt::format("필드 '{}' ({}): {}건 빈 값", required[i], FieldOf(cfg_, required[i]), missing[i]);
        out_ << "       - " << w << "\n";
        result_.warnings.push_back(std::move(w));
      }
    } else {
      out_ << fmt::format("    -> 필수 필드 매핑 정상 ({}건 모두 OK)\n", rows.size());
    }
    // Conversion errors take precedence, so the fixed-value line is printed only when none
    // occurred.
    if (conversion_errors > 0) {
      out_ << fmt::format("    !! msg_type_values 변환 오류: {}건\n", conversion_errors);
    } else if (!base::TrimSpace(cfg_.static_msg_type).empty()) {
      out_ << fmt::format("    -> msg_type 고정값 정상 ({})\n", cfg_.static_msg_type);
    } else {
      out_ << "    -> msg_type_values 변환 정상\n";
    }
  }

  // Prints a table of the mapped fields in a fixed order, leaving out unmapped ones. Widths are
  // settled over all rows first, so header, rule and lines agree, even where rows beyond the shown
  // ones are the widest.
  void Rows(const std::vector<FetchedRow>& rows) {
    struct Col {
      std::string std_field, db_column;
      size_t width;
    };
    std::vector<Col> cols;
    for (const char* f : {"seq", "phone", "callback", "msg_type", "status", "message", "title", "bill_id",
                          "sender_code", "result_code"}) {
      auto it = cfg_.field_map.find(f);
      if (it == cfg_.field_map.end()) continue;
      cols.push_back({f, it->second, std::max(std::string_view(f).size(), it->second.size())});
    }
    for (const auto& row : rows) {
      for (auto& c : cols) {
        auto it = row.find(c.db_column);
        const size_t len = it == row.end() ? 0 : it->second.size();
        // Only growth is capped: a column 8 wide becomes 13 for a 13-byte value and 40 for an
        // 80-byte one, while one that starts at 45 because of its name stays at 45.
        if (c.width < len && c.width < kMaxColumnWidth) c.width = std::min(len, kMaxColumnWidth);
      }
    }
    std::string head = "    ", rule = "    ";
    for (size_t i = 0; i < cols.size(); ++i) {
      head += (i ? " | " : "") + PadRight(cols[i].std_field, cols[i].width);
      rule += (i ? "-+-" : "") + std::string(cols[i].width, '-');
    }
    out_ << head << "\n" << rule << "\n";
    const size_t shown = r_.verbose ? rows.size() : std::min(rows.size(), kRowsShown);
    for (size_t r = 0; r < shown; ++r) {
      std::string line = "    ";
      for (size_t i = 0; i < cols.size(); ++i) {
        auto it = rows[r].find(cols[i].db_column);
        std::string v = it == rows[r].end() ? "" : it->second;
        const size_t w = cols[i].width;
        // The two dots count towards the width: an 80-byte value in a column of 40 keeps 38 bytes.
        // The test on w keeps the unsigned subtraction from wrapping.
        if (v.size() > w) v = v.substr(0, w >= 2 ? w - 2 : 0) + "..";
        line += (i ? " | " : "") + PadRight(v, w);
      }
      out_ << line << "\n";
    }
    if (shown < rows.size()) {
      out_ << fmt::format("    ... 외 {}건 (--verbose 옵션으로 전체 출력)\n", rows.size() - shown);
    }
  }

  std::string StatusLabel(const std::string& v) const {
    const auto& s = cfg_.status_values;
    // Has to be tested first: if done and failed share the value "3", the later tests would label
    // it "(done)" alone. Below, the first match wins, and an unknown value gets no label.
    if (v == s.done && s.done == s.failed) return "(done/failed)";
    if (v == s.pending) return "(pending)";
    if (v == s.claimed) return "(claimed)";
    if (v == s.sent) return "(sent)";
    if (v == s.done) return "(done)";
    if (v == s.failed) return "(failed)";
    return "";
  }

  // Reached only after a successful fetch, which is why the connection line is a fixed OK.
  void Summary() {
    out_ << "\n" << kRule << "\n  test-poll 결과 요약\n" << kRule << "\n";
    out_ << "  DB 연결     : OK\n" << fmt::format("  조회 건수   : {}건\n", result_.rows_fetched);
    if (!result_.msg_type_dist.empty()) {
      out_ << "  msg_type 분포:\n";
      for (const auto& [v, n] : result_.msg_type_dist) out_ << fmt::format("    {:<10} : {}건\n", v, n);
    }
    if (!result_.status_dist.empty()) {
      out_ << "  status 분포 :\n";
      for (const auto& [v, n] : result_.status_dist) {
        out_ << fmt::format("    {:<10} : {}건 {}\n", v, n, StatusLabel(v));
      }
    }
    if (!result_.errors.empty()) {
      out_ << "  오류:\n";
      for (const auto& e : result_.errors) out_ << "    !! " << e << "\n";
    }
    if (!result_.warnings.empty()) {
      out_ << "  경고:\n";
      for (const auto& w : result_.warnings) out_ << "    >> " << w << "\n";
    }
    // Needs at least one row: an empty fetch skips validation and so proves nothing about the
    // mapping.
    if (result_.errors.empty() && result_.warnings.empty() && result_.rows_fetched > 0) {
      out_ << "\n  모든 검증을 통과했습니다. 게이트웨이 연결 후 실제 발송이 가능합니다.\n";
    }
    out_ << kRule << "\n";
  }

 private:
  const Runner& r_;
  const config::Config& cfg_;
  std::ostream& out_;
  Result& result_;
};

}  // namespace

// Gives callers one shared stream, created on first use. The buffer is constructed before the
// stream and so destroyed after it, which keeps the stream's pointer to it valid.
std::ostream& DiscardStream() {
  static NullBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

// Stores the addresses of cfg and out, so both must outlive the Runner.
Runner NewRunner(const config::Config& cfg, std::ostream& out, int limit, bool verbose) {
  Runner r;
  r.config = &cfg;
  r.out = &out;
  r.limit = limit;
  r.verbose = verbose;
  // Allows five seconds on top of a configured poll timeout, so 30 s becomes 35 s; zero or a
  // negative value gives 15 s.
  r.timeout = cfg.poll_timeout > base::Duration::zero() ? cfg.poll_timeout + std::chrono::seconds(5)
                                                        : base::Duration(std::chrono::seconds(15));
  return r;
}

// Returns the Result even on failure, with what was gathered so far. An Ok status means the query
// ran; data errors are found only in the Result's error list, so callers must check both.
std::pair<Result, base::Status> Runner::Run() const {
  const config::Config& cfg = *config;
  std::ostream& os = *out;
  Result result;
  Report report(*this, result);
  report.Header();
  // The relay refuses such a condition; no point connecting for it.
  if (auto st = config::ValidateWhereExtra(cfg.where_extra); !st) {
    report.Fail("where_extra 검증 실패", st.error());
    return {std::move(result), base::Fail(st.error())};
  }
  os << "\n[1] DB 연결 테스트\n    " << report.Target() << "\n";

  auto source = db::NewSourceDB(base::log::Logger(), cfg.source);
  if (!source) {
    report.Fail("DB 연결 실패", source.error());
    return {std::move(result), base::Fail(source.error())};
  }
  struct Closer {
    db::SourceDB* db;
    // closer is declared after source and destroyed before it, so the connection is closed on each
    // way out while the object still exists.
    ~Closer() { (void)db->Close(); }
  } closer{source->get()};
  result.connected = true;
  os << "    -> DB 연결 성공\n";

  os << "\n[2] 폴링 쿼리 실행\n";
  const dbutil::SQLDialect dialect = dbutil::NewDialect(cfg.source.db_type);
  auto mapper = fieldmap::NewMapper(cfg, base::log::Logger());
  // The row limit must be the last bound argument, because the statement below overwrites that
  // slot with the requested number. A change to the argument order in the builder has to be
  // matched here.
  pendingquery::PendingQuery q = pendingquery::BuildFetchPendingQueryAfter(cfg, *mapper, dialect, limit, "");
  // The dry run fetches exactly what was asked for, zero rows included.
  q.args.back() = sqldb::Value(static_cast<int64_t>(limit));

  // This text is for display only and is put together apart from the SQL, so a change to the
  // query's conditions needs the same change here.
  std::string cond = fmt::format("    조건: {} = '{}'", mapper->StatusColumn(), mapper->PendingValue());
  if (!base::TrimSpace(cfg.send_time_column).empty())
    cond += fmt::format(" AND {} <= {}", cfg.send_time_column, dialect.NowExpr());
  if (!base::TrimSpace(cfg.where_extra).empty()) cond += fmt::format(" AND ({})", cfg.where_extra);
  os << fmt::format("    테이블: {}\n", cfg.table) << cond << "\n"
     << fmt::format("    정렬: {}\n    LIMIT: {}\n", cfg.order_by, limit)
     << "    모드: READ ONLY (SELECT만 실행, 상태 UPDATE/GW 전송 없음)\n";
  if (verbose) {
    std::string args;
    for (const auto& a : q.args) {
      if (!args.empty()) args.push_back(' ');
      args += ArgText(a);
    }
    os << fmt::format("    SQL: {}\n    Args: [{}]\n", q.sql, args);
  }
  // Checked before the timeout starts, so a refusal is reported under its own label and not as a
  // failed query. It comes after the verbose output, which leaves the refused SQL visible.
  if (auto st = dbutil::ValidateReadOnlySelect(q.sql); !st) {
    report.Fail("read-only 검증 실패", st.error());
    return {std::move(result), base::Fail(st.error())};
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto rows = FetchRows(ctx, **source, q);
  // The rows are already copied into memory, so the context is no longer needed.
  cancel();
  if (!rows) {
    report.Fail("폴링 쿼리 실패", rows.error());
    return {std::move(result), base::Fail(rows.error())};
  }
  result.rows_fetched = static_cast<int>(rows->size());
  os << fmt::format("    -> 조회 결과: {}건\n", rows->size());
  // Zero rows is a normal outcome: stages 3 and 4 are skipped and the status is still Ok.
  if (!rows->empty()) {
    os << "\n[3] 필드 매핑 검증\n";
    report.Validate(*rows, *mapper);
    os << "\n[4] 조회 데이터\n";
    report.Rows(*rows);
  } else {
    os << "\n    (pending 데이터가 없습니다)\n";
  }
  report.Summary();
  os.flush();
  return {std::move(result), base::Ok()};
}

// Returns 0 for a run without errors or a help request, 1 when the config does not load, the run
// fails or the Result lists errors, and 2 for flags that do not parse. Warnings alone still give
// 0.
int RunTestPoll(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("test-poll");
  fs.SetOutput(&out);
  std::string path;
  int64_t limit = 10;
  bool verbose = false;
  fs.String("config", &path, "agent-config.yaml", "설정 파일 경로");
  fs.Int("limit", &limit, 10, "조회 건수 (10, 100, 1000)");
  fs.Bool("verbose", &verbose, false, "상세 출력 (SQL, 전체 행)");
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;
  auto cfg = config::Load(path);
  if (!cfg) {
    err << fmt::format("설정 로드 실패: {}\n무엇을 더 채워야 하는지 보려면: kvel-agent doctor --config {}\n",
                       cfg.error().Message(), path);
    return 1;
  }
  // The flag is 64 bits wide; clamping turns 5000000000 into 2147483647 instead of letting it
  // wrap.
  const int lim = static_cast<int>(std::clamp<int64_t>(limit, INT32_MIN, INT32_MAX));
  // The temporary Runner points at cfg and out, both of which last beyond this call.
  auto [result, st] = NewRunner(*cfg, out, lim, verbose).Run();
  out.flush();
  return (!st || !result.errors.empty()) ? 1 : 0;
}

}  // namespace agentx::testpoll
