/*
 * Drives the Resender against a scripted fake database and checks the exact statements, their
 * order and their transaction, along with the outcome, counters and log text. Profile, Original
 * and Update supply a matching configuration, stored row and report write; Serve installs the
 * query answers, and Shape condenses the recorded statements into a list that can be compared. A
 * test sets its handlers before calling ApplyFailedReport and reads the fake afterwards. Time is
 * replaced by a variable in the hold test, so no test sleeps.
 */
#include "agentx/resender/resender.h"

#include <gtest/gtest.h>

#include "agentx/db/fake_source_db.h"

namespace agentx::resender {
namespace {
namespace resender_test {

using db::FakeSourceDB;
using Kind = FakeSourceDB::Statement::Kind;

const base::Context kBg = base::Context::Background();

// Baseline configuration in which every field used here is mapped and the resend goes into the
// message table itself. Tests take a copy and remove or change single entries; the expected SQL
// texts depend on these column names.
config::Config Profile(std::string db_type = "mariadb") {
  config::Config c;
  c.source.db_type = std::move(db_type);
  c.table = "msg";
  c.status_values.pending = "0";
  c.msg_type_values = {{"sms", "1"}, {"lms", "2"}};
  c.kakao_failover.enabled = true;
  c.field_map = {{"seq", "seq"},           {"phone", "dest"},    {"callback", "cb"},     {"message", "body"},
                 {"msg_type", "mtype"},    {"status", "st"},     {"title", "subject"},   {"kakao_failover", "fo"},
                 {"kakao_alt_msg", "alt"}, {"file_name1", "f1"}, {"k_oriseq", "oriseq"}, {"k_resyes", "resyes"}};
  return c;
}

// The default sequence equals the key bound in Update(), as for a source without a prefix.
kvel::v1::ReportMessage Report(std::string code, std::string seq = "123") {
  kvel::v1::ReportMessage r;
  r.set_result_code(std::move(code));
  r.set_source_seq(std::move(seq));
  return r;
}

// The original row as the locking read returns it; PostgreSQL names the
// columns in lower case whatever the configuration wrote.
sqldb::Rows Original(std::string fo, std::string status = "2") {
  sqldb::Rows rows;
  rows.columns = {"st", "fo", "alt", "body", "dest", "cb", "subject", "f1"};
  // The values follow the order of the columns above. The title is empty, and the INSERT expected
  // further down accordingly has no subject column.
  rows.rows = {{status, fo, "대체", "본문", "01012345678", "0212345678", "", "a.jpg"}};
  return rows;
}

// Query, arguments and the status being written. That status, "9", is compared with the stored one
// to detect a replay, so it has to agree with the first argument.
ReportWrite Update() { return {"UPDATE msg SET st = ? WHERE seq = ?", {"9", "123"}, "9"}; }

// std::get throws if a value is not held as a string, so this also checks that the arguments were
// bound as text.
std::vector<std::string> Texts(const std::vector<sqldb::Value>& args) {
  std::vector<std::string> out;
  for (const auto& v : args) out.push_back(std::get<std::string>(v.get()));
  return out;
}

// A fake whose locking read finds `original` (none: the row is gone) and
// whose look-up of earlier fallbacks finds `earlier` rows.
void Serve(FakeSourceDB& fake, std::optional<sqldb::Rows> original, int earlier = 0) {
  // Both values are captured by copy because the fake keeps the handler after Serve has returned.
  fake.SetQueryHandler([original, earlier](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::Rows> {
    // The locking clause tells the two SELECTs apart. Without an original the answer is a
    // successful result with no rows, which is not the same as a failed read.
    if (q.find("FOR UPDATE") != std::string_view::npos) return original.value_or(sqldb::Rows{{"st"}, {}, {}});
    sqldb::Rows found{{"seq"}, {}, {}};
    // The content of the row plays no part in the expectations; finding one at all is what must
    // stop the INSERT.
    for (int i = 0; i < earlier; ++i) found.rows.push_back({std::string("77")});
    return found;
  });
}

// Turns the log of the fake into short words: "UPDATE msg SET ..." becomes "UPDATE", or "UPDATE
// (outside)" if it ran without a transaction. An expected list without that suffix therefore also
// proves that each statement ran inside one.
std::vector<std::string> Shape(const FakeSourceDB& fake) {
  std::vector<std::string> out;
  for (const auto& s : fake.Statements()) {
    switch (s.kind) {
      case Kind::kBegin:
        out.push_back("begin");
        break;
      case Kind::kCommit:
        out.push_back("commit");
        break;
      case Kind::kRollback:
        out.push_back("rollback");
        break;
      default:
        out.push_back(s.query.substr(0, s.query.find(' ')) + (s.tx ? "" : " (outside)"));
    }
  }
  return out;
}

TEST(Resender, DecidesWhetherAFailureCallsForAResend) {
  FakeSourceDB fake;
  Resender plain(Profile(), &fake, {});
  struct Case {
    const char* code;
    bool due;
  };
  // With no configured list, "7001" calls for a resend, while the shorter "700" does not. The code
  // with a leading space shows that it is not trimmed first.
  for (const Case& c : std::vector<Case>{{"7001", true},
                                         {"700", false},
                                         {"8001", false},
                                         {"0", false},
                                         {"1000", false},
                                         {"1800", false},
                                         {"", false},
                                         {" 7001", false}}) {
    EXPECT_EQ(plain.ResendDue(c.code), c.due) << c.code;
  }
  auto cfg = Profile();
  // A configured list replaces the built-in rule instead of adding to it, so "7001" is no longer
  // due.
  cfg.kakao_failover.failover_codes = {"E101"};
  Resender listed(cfg, &fake, {});
  EXPECT_TRUE(listed.ResendDue("E101"));
  EXPECT_FALSE(listed.ResendDue("7001"));
}

// The report, the check for an earlier fallback and the fallback itself run
// in one transaction, built from the row the database holds.
TEST(Resender, TypeDecidesTheResendKindAndText) {
  auto cfg = Profile();
  struct Case {
    std::string type;
    std::string msg_type, content;  // "" msg_type: no resend
  };
  // "A" and "B" send the alternative text and "S" and "L" the original body, as sms "1" or lms
  // "2". The letter's case is ignored except for the disabling "N": "b" acts as "B", but "n" is
  // handled like the unknown "X" and goes out as sms. "0" and an empty value disable too.
  const std::vector<Case> cases = {
      {"A", "1", "대체"}, {"b", "2", "대체"}, {"S", "1", "본문"}, {"L", "2", "본문"},
      {"n", "1", "본문"},  // only "N" disables
      {"X", "1", "본문"}, {"N", "", ""},      {"0", "", ""},      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + c.type);
    FakeSourceDB fake;
    Serve(fake, Original(c.type));
    auto sink = std::make_shared<base::log::MemorySink>();
    Resender r(cfg, &fake, base::log::Logger(sink, base::log::Level::kDebug));
    auto got = r.ApplyFailedReport(kBg, Report("7001"), "123", Update());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, FailoverOutcome::kApplied);
    auto st = fake.Statements();
    // Even the shortest sequence has begin, SELECT, UPDATE and commit; the assertion protects the
    // indexing below.
    ASSERT_GE(st.size(), 4u);
    // The original is read and locked before anything is written, so two deliveries of one report
    // run one after the other.
    EXPECT_EQ(st[1].query, "SELECT st, fo, alt, body, dest, cb, subject, f1 FROM msg WHERE seq = ? FOR UPDATE");
    EXPECT_EQ(Texts(st[1].args), std::vector<std::string>{"123"});
    EXPECT_EQ(st[2].query, "UPDATE msg SET st = ? WHERE seq = ?");
    // A disabled type still has its report written and committed. It merely counts as a skip, the
    // second number of ResendStats.
    if (c.msg_type.empty()) {
      EXPECT_EQ(Shape(fake), (std::vector<std::string>{"begin", "SELECT", "UPDATE", "commit"}));
      EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{0, 1}));
      EXPECT_NE(sink->Text().find("카카오 Failover 스킵: failover 타입 비활성"), std::string::npos);
      continue;
    }
    EXPECT_EQ(Shape(fake), (std::vector<std::string>{"begin", "SELECT", "UPDATE", "SELECT", "INSERT", "commit"}));
    // The look-up for an earlier fallback comes after the lock. Done before it, two deliveries
    // could both find nothing and both insert.
    EXPECT_EQ(st[3].query, "SELECT oriseq FROM msg WHERE oriseq = ?");
    EXPECT_EQ(st[4].query,
              "INSERT INTO msg (dest, cb, body, mtype, st, f1, oriseq, resyes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // In column order: phone, callback, the chosen text, the mapped type, the pending status, the
    // attachment, then the report's sequence and the resend mark "Y".
    EXPECT_EQ(Texts(st[4].args),
              (std::vector<std::string>{"01012345678", "0212345678", c.content, c.msg_type, "0", "a.jpg", "123", "Y"}));
    EXPECT_EQ(r.ResendStats(), (std::pair<int64_t, int64_t>{1, 0}));
    EXPECT_NE(sink->Text().find("카카오 Failover 재전송 등록"), std::string::npos);
  }
}

TEST(Resender, MappingGapsAndOtherTargets) {
  auto cfg = Profile("postgres");
  // Without mapped values the type is written as the plain letter, so this "B" row is expected to
  // carry "L".
  cfg.msg_type_values.clear();                 // "S"/"L" fall-backs
  cfg.kakao_failover.resend_table = "resend";  // another table
  // With no column for the alternative text, "B" has to fall back to the original body.
  cfg.field_map.erase("kakao_alt_msg");
  FakeSourceDB fake;
  sqldb::Rows row = Original("B");
  // Index 4 is "dest". Renaming it makes the result lack a column that the configuration maps.
  row.columns[4] = "other";  // mapped but missing: written empty
  Serve(fake, row);
  Resender r(cfg, &fake, {});
  ASSERT_TRUE(r.ApplyFailedReport(kBg, Report("7101", "p1:123"), "123", Update()));
  auto st = fake.Statements();
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[1].query, "SELECT st, fo, body, dest, cb, subject, f1 FROM msg WHERE seq = $1 FOR UPDATE");
  EXPECT_EQ(st[3].query, "SELECT oriseq FROM resend WHERE oriseq = $1");
  // The look-up and the inserted oriseq use the sequence from the report, "p1:123", while the
  // locking read uses the bare key "123".
  EXPECT_EQ(Texts(st[3].args), std::vector<std::string>{"p1:123"});
  EXPECT_EQ(
      st[4].query,
      "INSERT INTO resend (dest, cb, body, mtype, st, f1, oriseq, resyes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)");
  // The missing phone is bound as an empty string; the remaining values do not shift.
  EXPECT_EQ(Texts(st[4].args), (std::vector<std::string>{"", "0212345678", "본문", "L", "0", "a.jpg", "p1:123", "Y"}));
}

// A replay finds the report already in the row, or a fallback that names
// the original: the report is written again, no second fallback.
TEST(Resender, ReplaysAndVanishedOriginalsInsertNothing) {
  // shape is the complete expected statement list, so an additional statement fails the case just
  // as a missing one does.
  struct Case {
    const char* name;
    std::optional<sqldb::Rows> original;
    int earlier;
    bool drop_oriseq;
    FailoverOutcome want;
    std::vector<std::string> shape;
  };
  // The status " 9 " counts as already written, so surrounding blanks are ignored, as a padded
  // CHAR column would need. In that case even the look-up is skipped. Without k_oriseq there is no
  // column to search, so the stored status is the sole guard: "9" stops the INSERT and "2" lets it
  // through.
  const std::vector<Case> cases = {
      {"status already written",
       Original("S", " 9 "),
       0,
       false,
       FailoverOutcome::kApplied,
       {"begin", "SELECT", "UPDATE", "commit"}},
      {"fallback already there",
       Original("S"),
       1,
       false,
       FailoverOutcome::kApplied,
       {"begin", "SELECT", "UPDATE", "SELECT", "commit"}},
      {"no k_oriseq: the status decides",
       Original("S", "9"),
       0,
       true,
       FailoverOutcome::kApplied,
       {"begin", "SELECT", "UPDATE", "commit"}},
      {"no k_oriseq, first delivery",
       Original("S"),
       0,
       true,
       FailoverOutcome::kApplied,
       {"begin", "SELECT", "UPDATE", "INSERT", "commit"}},
      {"original gone", std::nullopt, 0, false, FailoverOutcome::kOriginalGone, {"begin", "SELECT", "rollback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Profile();
    if (c.drop_oriseq) cfg.field_map.erase("k_oriseq");
    FakeSourceDB fake;
    Serve(fake, c.original, c.earlier);
    auto sink = std::make_shared<base::log::MemorySink>();
    Resender r(cfg, &fake, base::log::Logger(sink, base::log::Level::kInfo));
    auto got = r.ApplyFailedReport(kBg, Report("7001"), "123", Update());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Shape(fake), c.shape);
    // A vanished original is not an error for the caller: the call succeeds with its own outcome,
    // rolls back before the UPDATE, and leaves a warning and a counter.
    if (c.want == FailoverOutcome::kOriginalGone) {
      EXPECT_EQ(r.Stats().originals_gone, 1);
      EXPECT_NE(sink->Text().find("\"level\":\"WARN\",\"msg\":\"카카오 Failover 원본 row 없음"), std::string::npos)
          << sink->Text();
      EXPECT_NE(sink->Text().find("\"originalsGone\":1"), std::string::npos);
    }
  }
}

// A refusing resend table rolls the report back too, holds the report, and
// holds later ones for a growing interval without asking the database, with
// one warning per interval.
TEST(Resender, RefusedInsertHoldsReportsWithBackoffAndOneWarningPerInterval) {
  FakeSourceDB fake;
  Serve(fake, Original("S"));
  bool refuse = true;
  // Captures refuse by reference, so the test can break and repair the table without installing a
  // new handler.
  fake.SetExecHandler([&](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
    if (refuse && q.starts_with("INSERT")) return base::Fail(base::Error("Table 'msg_resend' doesn't exist"));
    return sqldb::ExecResult{1};
  });
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ResenderOptions opts;
  // These limits give holds of 1, 2, 4 and 4 seconds, and let a warning appear at most every 10
  // seconds.
  opts.backoff_initial = std::chrono::seconds(1);
  opts.backoff_max = std::chrono::seconds(4);
  opts.warn_interval = std::chrono::seconds(10);
  // Reads the test's variable on each call, so adding to now is all it takes to move the clock.
  opts.now = [&] { return now; };
  auto sink = std::make_shared<base::log::MemorySink>();
  Resender r(Profile(), &fake, base::log::Logger(sink, base::log::Level::kInfo), opts);
  auto warnings = [&] {
    int n = 0;
    // The comparison adds 1 for each line that contains the text.
    for (const auto& l : sink->Lines()) n += l.find("카카오 Failover INSERT 실패") != std::string::npos;
    return n;
  };

  auto first = r.ApplyFailedReport(kBg, Report("7001"), "123", Update());
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrResendHeld()));
  EXPECT_EQ(first.error().Message(), "카카오 Failover INSERT 실패: Table 'msg_resend' doesn't exist");
  // The rollback comes after the UPDATE, so the report is not left recorded without its fallback.
  EXPECT_EQ(Shape(fake), (std::vector<std::string>{"begin", "SELECT", "UPDATE", "SELECT", "INSERT", "rollback"}));
  EXPECT_EQ(fake.Committed(), 0);

  // Within the hold: nothing reaches the database.
  size_t before = fake.Statements().size();
  // Every report here has a different sequence, which shows that the hold applies to the Resender
  // as a whole and not to the one refused report.
  for (int i = 0; i < 50; ++i) {
    auto held = r.ApplyFailedReport(kBg, Report("7001", std::to_string(200 + i)), "x", Update());
    ASSERT_FALSE(held);
    EXPECT_TRUE(base::Is(held.error(), ErrResendHeld()));
  }
  EXPECT_EQ(fake.Statements().size(), before);
  // The hold doubles up to its maximum; each try after it ends asks again.
  for (auto step :
       {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(4)}) {
    // One millisecond before the end the call is still held without touching the database; exactly
    // at the end it is tried again. Each failed try sets the next hold, so the steps must follow
    // this order.
    now += step - std::chrono::milliseconds(1);
    EXPECT_FALSE(r.ApplyFailedReport(kBg, Report("7001"), "123", Update()));
    EXPECT_EQ(fake.Statements().size(), before) << "still held";
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE(r.ApplyFailedReport(kBg, Report("7001"), "123", Update()));
    EXPECT_GT(fake.Statements().size(), before);
    before = fake.Statements().size();
  }
  // The first refusal plus one real try in each of the four steps. Held calls do not reach the
  // INSERT and are not counted here.
  EXPECT_EQ(r.Stats().insert_failures, 5);
  // Counts every report that came back held, whether refused by the table or stopped beforehand: 1
  // + 50 + 8 = 59.
  EXPECT_EQ(r.Stats().held, 1 + 50 + 4 * 2);
  // The refusals fall at 0, 1, 3, 7 and 11 seconds. The one at 0 warns, those at 1, 3 and 7 stay
  // quiet, and the one at 11 is past the interval.
  EXPECT_EQ(warnings(), 2);  // at the start and once the 10 s passed
  EXPECT_EQ(fake.Committed(), 0);

  // The table works again: the next try after the hold inserts and resets it.
  refuse = false;
  // The last hold was the maximum of 4 seconds, so this lands exactly on its end.
  now += std::chrono::seconds(4);
  ASSERT_TRUE(r.ApplyFailedReport(kBg, Report("7001"), "123", Update()));
  EXPECT_EQ(r.Stats().resends, 1);
  refuse = true;
  // A new refusal right after a success; it is needed to see which hold length comes next.
  ASSERT_FALSE(r.ApplyFailedReport(kBg, Report("7001", "5"), "5", Update()));
  now += std::chrono::seconds(1);  // the initial hold again, not the maximum
  refuse = false;
  ASSERT_TRUE(r.ApplyFailedReport(kBg, Report("7001", "5"), "5", Update()));
}

// Failures outside the resend table are ordinary report failures: no hold.
TEST(Resender, OtherFailuresAreNotHeld) {
  // Exactly one step fails in each case, and want is the full message with the prefix belonging to
  // that step.
  struct Case {
    const char* name;
    bool fail_read, fail_update, fail_commit;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"locking read", true, false, false, "카카오 Failover 원본 row 조회 실패: gone away"},
           {"report update", false, true, false, "결과 반영 실패: gone away"},
           {"commit", false, false, true, "트랜잭션 커밋 실패: gone away"},
       }) {
    SCOPED_TRACE(c.name);
    FakeSourceDB fake;
    Serve(fake, Original("S"));
    if (c.fail_read) {
      // Replaces the handler that Serve installed, so the read itself fails instead of finding no
      // row.
      fake.SetQueryHandler([](std::string_view, sqldb::Args, int) -> base::Result<sqldb::Rows> {
        return base::Fail(base::Error("gone away"));
      });
    }
    fake.SetExecHandler([&](std::string_view q, sqldb::Args, int) -> base::Result<sqldb::ExecResult> {
      if (c.fail_update && q.starts_with("UPDATE")) return base::Fail(base::Error("gone away"));
      return sqldb::ExecResult{1};
    });
    // Only the commit is refused; begin and rollback still succeed.
    fake.SetTxHandler([&](Kind kind, int) -> base::Status {
      if (c.fail_commit && kind == Kind::kCommit) return base::Fail(base::Error("gone away"));
      return base::Ok();
    });
    Resender r(Profile(), &fake, {});
    auto got = r.ApplyFailedReport(kBg, Report("7001"), "123", Update());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // The caller tells a held report from an ordinary failure by this error kind, so a lost
    // connection must not be reported as a hold.
    EXPECT_FALSE(base::Is(got.error(), ErrResendHeld()));
    EXPECT_EQ(r.Stats().insert_failures, 0);
    if (!c.fail_commit) {
      EXPECT_EQ(fake.Committed(), 0);
    }
  }
}

}  // namespace resender_test
}  // namespace
}  // namespace agentx::resender
