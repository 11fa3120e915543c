// `kvel-agent run` in a journal mode, killed with SIGKILL while messages are
// in flight and started again: on each real server, the claims whose frames
// never reached the gateway are sent at once by the next run, and no row the
// gateway already holds is sent again before claimed_max_age.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agentx/config/config_test_util.h"
#include "agentx/db/source_db.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/testdb/testdb.h"

namespace agentcmd {
namespace {
namespace journal_crash_test {

using namespace std::chrono_literals;
using fakegateway::AckDecision;
using testdb::Kind;

const base::Context kBg = base::Context::Background();

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keys of the journal's lines in `state`.
std::set<std::string> KeysIn(const std::string& journal, const std::string& state) {
  std::set<std::string> out;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) {
    const std::string mark = "\"state\":\"" + state + "\"";
    if (line.find(mark) == std::string::npos) continue;
    auto at = line.find("\"source_seq\":\"");
    if (at == std::string::npos) continue;
    at += 14;
    out.insert(line.substr(at, line.find('"', at) - at));
  }
  return out;
}

class JournalCrashTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    KVEL_TESTDB_SERVER(srv, GetParam());
    srv_ = srv;
    auto gw = fakegateway::FakeGateway::Start();
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    auto db = agentx::db::NewSourceDB(base::log::Logger(), Source());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    Stop(SIGKILL);
    if (db_ && !table_.empty()) (void)db_->ExecContext(kBg, "DROP TABLE " + table_);
    if (db_) (void)db_->Close();
    gw_.reset();
  }

  agentx::config::SourceConfig Source() const {
    agentx::config::SourceConfig c;
    c.db_type = srv_.kind == Kind::kMariaDB ? "mariadb" : "postgres";
    c.host = srv_.host;
    c.port = srv_.port;
    c.username = srv_.user;
    c.password = srv_.password;
    c.database = srv_.database;
    return c;
  }

  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(kBg, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  void Prepare(int rows) {
    table_ = testdb::UniqueName("jcrash");
    Exec("CREATE TABLE " + table_ +
         " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32), msg_body VARCHAR(200),"
         " msg_type VARCHAR(8), status VARCHAR(8), result_code VARCHAR(16))");
    std::string sql = "INSERT INTO " + table_ + " VALUES ";
    for (int i = 1; i <= rows; ++i) {
      sql += fmt::format("{}({}, '01012345678', '0212345678', 'hello {}', 'S', '0', NULL)", i == 1 ? "" : ", ", i, i);
    }
    Exec(sql);
    agentx::config::Config cfg = agentx::config::testing::ValidConfig();
    cfg.agent_id = "shop-09";
    cfg.source = Source();
    cfg.table = table_;
    cfg.field_map["result_code"] = "result_code";
    cfg.gateway.host = "127.0.0.1";
    cfg.gateway.port = gw_->Port();
    cfg.gateway.token = "gw-crash-token";
    cfg.poll_interval = 30ms;
    cfg.batch_size = 20;
    cfg.send_concurrency = 4;
    cfg.reconnect.initial_delay = 20ms;
    cfg.reconnect.max_delay = 100ms;
    // Longer than the test: a frame that may have reached the gateway is
    // never sent again here.
    cfg.claimed_max_age = 1h;
    cfg.state_policy.mode = "final_result_only";
    journal_ = dir_.path() + "/state/journal.jsonl";
    cfg.state_policy.journal_path = journal_;
    config_ = dir_.path() + "/agent-config.yaml";
    std::ofstream(config_) << agentx::config::EncodeYAML(cfg);
  }

  void Start(const std::string& log) {
    // Everything the child needs is made before the fork: another thread may
    // hold the allocator's lock at that moment, and the child would wait
    // for it forever.
    const std::string config_env = "AGENT_CONFIG=" + config_;
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* argv[] = {const_cast<char*>(KVEL_AGENT_BINARY), const_cast<char*>("run"), nullptr};
    char* envp[] = {const_cast<char*>(config_env.c_str()), path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int fo = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fi = ::open("/dev/null", O_RDONLY);
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fo, 2);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
  }

  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  std::map<std::string, int> SendsAfter(size_t from) const {
    std::map<std::string, int> out;
    auto sends = gw_->Sends();
    for (size_t i = from; i < sends.size(); ++i) ++out[sends[i].source_seq()];
    return out;
  }

  testdb::Server srv_;
  std::unique_ptr<fakegateway::FakeGateway> gw_;
  std::unique_ptr<agentx::db::SourceDB> db_;
  testsupport::TempDir dir_;
  std::string table_, journal_, config_;
  pid_t pid_ = 0;
};

TEST_P(JournalCrashTest, KilledRunLeavesOnlyFramesInFlightWaiting) {
  constexpr int kRows = 40;
  Prepare(kRows);
  // The gateway takes frames but acknowledges none: the senders wait while
  // further rows are claimed ahead of them.
  gw_->SetDefaultAck(AckDecision::Silent());
  Start(dir_.path() + "/run1.log");
  ASSERT_TRUE(gw_->WaitForSends(4, 30s)) << ReadAll(dir_.path() + "/run1.log");
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto text = ReadAll(journal_);
        return KeysIn(text, "claimed").size() > KeysIn(text, "dispatched").size();
      },
      5s))
      << ReadAll(journal_);
  Stop(SIGKILL);

  const std::string before = ReadAll(journal_);
  std::set<std::string> in_flight;
  for (const auto& m : gw_->Sends()) in_flight.insert(m.source_seq());
  const std::set<std::string> dispatched = KeysIn(before, "dispatched");
  // Every frame the gateway got was recorded as handed over first.
  for (const auto& k : in_flight) EXPECT_TRUE(dispatched.contains(k)) << k << "\n" << before;
  ASSERT_LT(dispatched.size(), KeysIn(before, "claimed").size()) << before;

  // The next run, with a gateway that answers: everything but the frames in
  // flight goes out once, without waiting for claimed_max_age.
  gw_->SetDefaultAck(AckDecision::Accept());
  const size_t seen = gw_->Sends().size();
  Start(dir_.path() + "/run2.log");
  const size_t want = kRows - dispatched.size();
  ASSERT_TRUE(testsupport::Eventually([&] { return SendsAfter(seen).size() >= want; }, 30s))
      << SendsAfter(seen).size() << " of " << want << "\n"
      << ReadAll(dir_.path() + "/run2.log");
  Stop(SIGTERM);
  auto sends = SendsAfter(seen);
  EXPECT_EQ(sends.size(), want);
  for (const auto& [seq, n] : sends) {
    EXPECT_EQ(n, 1) << "row " << seq;
    EXPECT_FALSE(dispatched.contains(seq)) << "row " << seq << " may have reached the gateway and was sent again";
  }
  EXPECT_NE(ReadAll(dir_.path() + "/run2.log").find("Agent state journal 미전송 claim 즉시 해제"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, JournalCrashTest, ::testing::Values(Kind::kMariaDB, Kind::kPostgres),
                         [](const auto& info) { return info.param == Kind::kMariaDB ? "MariaDB" : "Postgres"; });

}  // namespace journal_crash_test
}  // namespace
}  // namespace agentcmd
