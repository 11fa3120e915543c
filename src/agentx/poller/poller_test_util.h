// Test fixture of the relay: a real database (MariaDB or PostgreSQL), the
// fake gateway, one gateway client and the pollers of one configuration.
// Sessions are driven by the test (connect, run the polling tasks, end).
// Test-only; not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agentx/client/gw_client.h"
#include "agentx/config/config.h"
#include "agentx/config/config_test_util.h"
#include "agentx/db/source_db.h"
#include "agentx/fieldmap/mapper.h"
#include "agentx/poller/poller.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/temp_dir.h"
#include "testing/testdb/testdb.h"

namespace agentx::poller::testing {

using namespace std::chrono_literals;
using testdb::Kind;

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// false means that a check made just before the deadline test had failed. A slow condition can
// stretch the wait beyond the limit, because the deadline is looked at only between calls.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Supplies the suffix of parameterized test names, where googletest accepts only letters, digits
// and underscores.
inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres";
}

// One message row to insert; unset optional columns stay NULL.
struct TestRow {
  // Insert sends this value explicitly, so give each row its own id. Left at 0, MariaDB by default
  // assigns the next key instead, while PostgreSQL stores a literal 0.
  int64_t id = 0;
  std::string phone = "01012345678";
  std::string callback = "0212345678";
  std::string message = "hello";
  // "S" and the other codes must agree with msg_type_values in BaseConfig, where "S" stands for
  // sms.
  std::string msg_type = "S";
  std::string status = "0";
  std::optional<std::string> sender_code;
  std::optional<std::string> kakao_failover;
  std::optional<std::string> kakao_alt_msg;
  std::optional<std::string> file_name1;
  std::optional<std::string> kakao_sender_key;
  std::optional<std::string> kakao_template;
};

// A test usually calls MakeTable, BaseConfig, Build and StartSession in that order. Build needs
// the database and gateway from SetUp, and StartSession dereferences the client that Build
// creates. The fixture owns all of these; pollers only borrow raw pointers to the database and the
// client.
class RelayFixture : public ::testing::TestWithParam<Kind> {
 protected:
  bool IsMariaDB() const { return GetParam() == Kind::kMariaDB; }

  void SetUp() override {
    KVEL_TESTDB_SERVER(srv, GetParam());
    srv_ = srv;
    sink_ = std::make_shared<base::log::MemorySink>();
    // Debug level keeps every line searchable through LogHas; TearDown filters the debug lines out
    // again when it prints.
    logger_ = base::log::Logger(sink_, base::log::Level::kDebug);
    auto db = db::NewSourceDB(logger_, SourceFor(srv_));
    // A failed ASSERT leaves SetUp at once, yet googletest still runs TearDown, which is why
    // TearDown tests members for null or empty before using them.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto gw = fakegateway::FakeGateway::Start();
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    std::string tmpl = testsupport::TempRoot() + "/kvel-poller-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of tmpl. dir_ is set
    // only after it succeeds, and an empty dir_ tells TearDown that there is nothing to remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
  }

  void TearDown() override {
    if (HasFailure() && sink_) {
      for (const auto& line : sink_->Lines()) {
        if (line.find("\"level\":\"DEBUG\"") == std::string::npos) std::cerr << line << "\n";
      }
    }
    // The order matters from here on. Polling tasks are joined before their pollers are closed,
    // and the client is destroyed before pollers_ is cleared because its report callbacks read
    // that vector.
    EndSession();
    for (auto& p : pollers_) (void)p->Close();
    if (client_) (void)client_->Close();
    client_.reset();
    pollers_.clear();
    if (db_) {
      // Tables go only after the pollers and the client are gone, and while the connection is
      // still open. The result is ignored, so a failed drop does not fail the test.
      for (const auto& t : tables_) (void)db_->ExecContext(base::Context::Background(), "DROP TABLE " + t);
      (void)db_->Close();
    }
    gw_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Build hands db_ itself to the pollers, so the limit of 80 connections covers the test's own
  // queries and all pollers together.
  config::SourceConfig SourceFor(const testdb::Server& srv) const {
    config::SourceConfig c;
    c.db_type = srv.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv.host;
    c.port = srv.port;
    c.username = srv.user;
    c.password = srv.password;
    c.database = srv.database;
    c.max_open_conns = 80;
    c.max_idle_conns = 80;
    return c;
  }

  // A message table owned by the test, dropped at the end.
  std::string MakeTable(std::string_view prefix = "poll") {
    std::string name = testdb::UniqueName(prefix);
    // Plain DATETIME in MariaDB drops fractions of a second; precision 6 gives the microseconds
    // that TIMESTAMP has by default in PostgreSQL.
    const char* ts = IsMariaDB() ? "DATETIME(6) NULL" : "TIMESTAMP NULL";
    const char* id = IsMariaDB() ? "BIGINT AUTO_INCREMENT PRIMARY KEY" : "BIGSERIAL PRIMARY KEY";
    std::string ddl = "CREATE TABLE " + name + " (id " + id +
                      ", dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(2000), msg_type VARCHAR(16)"
                      ", status VARCHAR(16), result_code VARCHAR(16), telco VARCHAR(32), send_result_time " +
                      ts + ", report_recv_time " + ts +
                      ", sender_code VARCHAR(32), kakao_failover VARCHAR(4), kakao_alt_msg VARCHAR(400)"
                      ", file_name1 VARCHAR(400), org_seq VARCHAR(64), resend_yn VARCHAR(2)"
                      ", kakao_sender_key VARCHAR(64), kakao_template VARCHAR(64))";
    auto r = db_->ExecContext(base::Context::Background(), ddl);
    EXPECT_TRUE(r) << r.error().Message();
    // Recorded even when the CREATE failed, since EXPECT does not return; the later DROP then
    // fails harmlessly.
    tables_.push_back(name);
    // Keys the database assigns itself (resend rows) start far above the
    // ones the tests insert.
    std::string bump = IsMariaDB() ? "ALTER TABLE " + name + " AUTO_INCREMENT = 100000"
                                   : "SELECT setval(pg_get_serial_sequence('" + name + "', 'id'), 100000)";
    // The PostgreSQL form is a SELECT that returns a row, hence QueryContext. Explicit ids do not
    // advance a PostgreSQL sequence, so without the bump the first generated key would be 1 and
    // collide with a test's row 1. The next generated key is 100000 on MariaDB and 100001 on
    // PostgreSQL, where setval marks its value as used.
    if (IsMariaDB()) {
      auto b = db_->ExecContext(base::Context::Background(), bump);
      EXPECT_TRUE(b) << b.error().Message();
    } else {
      auto b = db_->QueryContext(base::Context::Background(), bump);
      EXPECT_TRUE(b) << b.error().Message();
    }
    return name;
  }

  // A defaulted configuration for `table` on this server, fast timers.
  config::Config BaseConfig(const std::string& table) const {
    config::Config cfg = config::testing::ValidConfig();
    cfg.source = SourceFor(srv_);
    cfg.table = table;
    // Logical field on the left, column of MakeTable on the right. Optional columns such as
    // sender_code or file_name1 are not mapped here, so a test that relies on them has to add the
    // entry.
    cfg.field_map = {{"seq", "id"},
                     {"phone", "dest_phone"},
                     {"callback", "send_phone"},
                     {"message", "msg_body"},
                     {"status", "status"},
                     {"msg_type", "msg_type"},
                     {"result_code", "result_code"},
                     {"telco_info", "telco"},
                     {"send_result_time", "send_result_time"},
                     {"report_recv_time", "report_recv_time"}};
    cfg.msg_type_values = {{"sms", "S"}, {"lms", "L"}, {"mms", "M"}, {"kakao_alim", "K"}};
    cfg.poll_interval = std::chrono::milliseconds(30);
    cfg.batch_size = 100;
    cfg.send_concurrency = 4;
    cfg.order_by = "id ASC";
    return cfg;
  }

  // Only the placeholder syntax differs between the two statements. An ASSERT in a helper leaves
  // just the helper, so the calling test goes on after a failed insert unless it checks for fatal
  // failures.
  void Insert(const std::string& table, const TestRow& r) {
    std::string q = IsMariaDB()
                        ? "INSERT INTO " + table +
                              " (id, dest_phone, send_phone, msg_body, msg_type, status, sender_code, kakao_failover,"
                              " kakao_alt_msg, file_name1, kakao_sender_key, kakao_template)"
                              " VALUES (?,?,?,?,?,?,?,?,?,?,?,?)"
                        : "INSERT INTO " + table +
                              " (id, dest_phone, send_phone, msg_body, msg_type, status, sender_code, kakao_failover,"
                              " kakao_alt_msg, file_name1, kakao_sender_key, kakao_template)"
                              " VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)";
    // Bound by position: these twelve values must keep the order of the column list in both
    // statements.
    const sqldb::Value args[] = {
        r.id,          r.phone,          r.callback,      r.message,    r.msg_type,         r.status,
        r.sender_code, r.kakao_failover, r.kakao_alt_msg, r.file_name1, r.kakao_sender_key, r.kakao_template};
    auto res = db_->ExecContext(base::Context::Background(), q, args);
    ASSERT_TRUE(res) << res.error().Message();
  }

  // Inserts rows first..last (SMS, pending) in one statement.
  void InsertRange(const std::string& table, int64_t first, int64_t last) {
    // Ids 1 to 3 give three tuples with the bodies "bulk 1" to "bulk 3". The range must not be
    // empty: with first above last no tuple follows VALUES and the statement fails.
    std::string q = "INSERT INTO " + table + " (id, dest_phone, send_phone, msg_body, msg_type, status) VALUES ";
    for (int64_t id = first; id <= last; ++id) {
      if (id > first) q += ",";
      q += "(" + std::to_string(id) + ",'01012345678','0212345678','bulk " + std::to_string(id) + "','S','0')";
    }
    auto res = db_->ExecContext(base::Context::Background(), q);
    ASSERT_TRUE(res) << res.error().Message();
  }

  // One column of one row ("<NULL>" for NULL, "<none>" without the row).
  std::string Column(const std::string& table, int64_t id, const std::string& column) {
    // The column text is pasted in unquoted, so an SQL expression works too. A query error comes
    // back as text, which makes a comparison fail with the reason visible.
    std::string q = "SELECT " + column + " FROM " + table + " WHERE id = " + std::to_string(id);
    auto rows = db_->QueryContext(base::Context::Background(), q);
    if (!rows) return "<error: " + rows.error().Message() + ">";
    if (rows->rows.empty()) return "<none>";
    return rows->rows[0][0] ? *rows->rows[0][0] : "<NULL>";
  }

  int64_t Count(const std::string& table, const std::string& where) {
    auto rows = db_->QueryContext(base::Context::Background(), "SELECT COUNT(*) FROM " + table + " WHERE " + where);
    // COUNT yields a row even when nothing matches, so 0 is a real answer and -1 can only mean
    // that the query failed.
    if (!rows || rows->rows.empty() || !rows->rows[0][0]) return -1;
    return std::stoll(*rows->rows[0][0]);
  }

  // Builds the gateway client (once) and one poller per profile of cfg.
  void Build(const config::Config& cfg, client::GWClientOptions extra = {},
             std::shared_ptr<KakaoResender> resender = nullptr) {
    auto profiles = cfg.SourceConfigs();
    ASSERT_TRUE(profiles) << profiles.error().Message();
    // Address, agent id and token in extra are overwritten below; its other options are kept.
    client::GWClientOptions o = extra;
    o.addr = gw_->Address();
    o.agent_id = cfg.agent_id;
    o.token = "tok-secret";
    // Values of 0 or 1 become 8, while 2 and above stand, so a test cannot ask for a single report
    // worker through extra.
    if (o.report_concurrency <= 1) o.report_concurrency = 8;
    // Reports are applied in batches, as the agent run does.
    if (!o.report_batch_handler) {
      o.report_batch_handler = [this](std::span<const kvel::v1::ReportMessage> rs) { return RouteBatch(rs); };
    }
    // Created before the pollers because each receives its raw pointer. A second Build would
    // destroy the client that earlier pollers still point to. The callbacks capture the fixture
    // and look up pollers_ at call time, so they work although the vector is filled afterwards.
    client_ = std::make_unique<client::GWClient>(
        o, [this](const kvel::v1::ReportMessage& r) { return Route(r); }, logger_);
    for (const config::Config& p : *profiles) {
      auto mapper = std::make_shared<fieldmap::Mapper>(p, logger_);
      std::shared_ptr<validator::Validator> v;
      if (p.validation.enabled) v = validator::NewValidator(logger_, p.validation);
      // A null validator means validation is off for this profile, and the resender reaches only
      // profiles with failover enabled.
      auto poller = NewPoller(p, db_.get(), client_.get(), mapper, v, p.kakao_failover.enabled ? resender : nullptr,
                              logger_.With({{"profile", p.source_id}}));
      ASSERT_TRUE(poller) << poller.error().Message();
      pollers_.push_back(std::move(*poller));
    }
  }

  // The run's router: the only poller, or the one named before the first
  // colon of source_seq.
  base::Status Route(const kvel::v1::ReportMessage& r) {
    // A lone poller takes every report, whatever its source_seq looks like.
    if (pollers_.size() == 1) return pollers_[0]->HandleReport(r);
    const std::string& seq = r.source_seq();
    auto colon = seq.find(':');
    if (colon != std::string::npos) {
      for (auto& p : pollers_) {
        // With several profiles, "a:17" goes to the poller whose source_id is "a", and the poller
        // receives the report with its prefix intact. A missing colon or an unknown prefix ends in
        // the failure below.
        if (p->Config().source_id == seq.substr(0, colon)) return p->HandleReport(r);
      }
    }
    return base::Fail(base::Errorf("report source_seq 프로파일 라우팅 실패: source_seq={}", seq));
  }

  // The same for a batch: the only poller takes it whole; with several,
  // each report goes its own way.
  std::vector<base::Status> RouteBatch(std::span<const kvel::v1::ReportMessage> rs) {
    if (pollers_.size() == 1) return pollers_[0]->HandleReports(rs);
    std::vector<base::Status> out;
    // One status per report in input order; a failed report does not stop the ones after it.
    for (const auto& r : rs) out.push_back(Route(r));
    return out;
  }

  // Connects a session and starts every poller's polling task on it.
  void StartSession() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Stored before connecting, so that EndSession can still cancel the context if Connect fails.
    // End a running session before starting another, because this member and tasks_ are
    // overwritten.
    session_cancel_ = cancel;
    auto st = client_->Connect(ctx);
    ASSERT_TRUE(st) << st.error().Message();
    tasks_ = std::make_unique<base::TaskGroup>();
    for (auto& p : pollers_) {
      Poller* raw = p.get();
      // Each task holds its own copy of the context and a plain poller pointer, which stays valid
      // because TearDown joins the tasks before clearing pollers_.
      tasks_->Go([raw, ctx = ctx] { raw->Start(ctx); });
    }
  }

  void EndSession() {
    // Cancel comes before Join, which would otherwise wait for polling loops that were never told
    // to stop. Clearing both members makes a repeated call harmless, such as the one in TearDown
    // after a test ended its session. Client and pollers survive, so a new session can follow.
    if (session_cancel_) session_cancel_();
    session_cancel_ = nullptr;
    if (tasks_) tasks_->Join();
    tasks_.reset();
  }

  // Searches everything logged since SetUp, so a match may stem from an earlier session of the
  // same test.
  bool LogHas(const std::string& needle) const { return sink_->Text().find(needle) != std::string::npos; }

  testdb::Server srv_;
  std::shared_ptr<base::log::MemorySink> sink_;
  base::log::Logger logger_;
  std::unique_ptr<db::SourceDB> db_;
  std::unique_ptr<fakegateway::FakeGateway> gw_;
  std::unique_ptr<client::GWClient> client_;
  std::vector<std::unique_ptr<Poller>> pollers_;
  std::vector<std::string> tables_;
  std::string dir_;
  base::CancelFunc session_cancel_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace agentx::poller::testing
