// The legacy installation really relays: the agent started by the fake
// service manager as the child account reads its configuration, dials the
// gateway with TLS and the legacy token, and sends a waiting row.
#include "testing/legacyfixture/legacy_fixture.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agentx/config/config.h"
#include "agentx/db/source_db.h"
#include "base/log.h"
#include "testing/certs/test_certs.h"
#include "testing/fakegateway/fake_gateway.h"
#include "testing/support/eventually.h"
#include "testing/testdb/testdb.h"

// One end-to-end test: it makes a temporary system account and a PostgreSQL table holding one
// pending row, starts a fake gateway, then sets up the installation inside private mounts and
// waits for the row to arrive. The account, the table and the gateway come first because the
// installation's options carry the uid, the table name, the port and the CA. The inner block ends
// before the table is dropped, and the account, declared outside it, is removed last. Without root
// the test is skipped; without a database it is skipped or fails, depending on whether one is
// required.
extern char** environ;

namespace legacyfixture {
namespace {

// Spawns the program found through PATH, without a shell, and waits for it. The result is the exit
// code, or -1 when the spawn failed or a signal ended the process. The vector is taken by value
// because the exec interface wants mutable char pointers, and these point into its strings.
int Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait. Without the retry, status would be read before the child had
  // ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A system account for this test process, removed at its end.
class Account {
 public:
  // The process id in the name keeps test processes running at the same time apart: pid 4242 gives
  // kvelfix4242. A failed useradd clears the name, which tells the destructor that there is no
  // account to remove.
  Account() : name_("kvelfix" + std::to_string(::getpid())) {
    if (Run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}) != 0) {
      name_.clear();
      return;
    }
    // If the lookup finds nothing, uid_ stays 0 but the name is kept, so the account that was
    // created is still deleted.
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~Account() {
    if (!name_.empty()) Run({"userdel", name_});
  }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  // Zero doubles as "not created": it is root's id, which a new system account does not get.
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Returns the real uid of a process as decimal text, taken from the first number on the Uid line
// of its procfs status. The result is empty when the file cannot be opened, for instance because
// the process has gone.
std::string ProcUid(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Uid:")) {
      // For "Uid:\t998\t998\t998\t998" the rest is "\t998\t998...": the first non-blank is at 1,
      // the next blank at 4, so three characters are taken, "998".
      std::string rest = line.substr(4);
      return rest.substr(rest.find_first_not_of(" \t"),
                         rest.find_first_of(" \t", rest.find_first_not_of(" \t")) - rest.find_first_not_of(" \t"));
    }
  }
  return "";
}

TEST(LegacyFixture, TheLegacyAgentRelaysUnderTheFakeServiceManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace, second account); CI runs as root";
  auto server = testdb::Get(testdb::Kind::kPostgres);
  if (!server) {
    // Where a database is required, its absence must fail the run rather than pass quietly as a
    // skip.
    if (testdb::Required()) FAIL() << testdb::MissingMessage(testdb::Kind::kPostgres);
    GTEST_SKIP() << testdb::MissingMessage(testdb::Kind::kPostgres);
  }
  Account account;
  ASSERT_NE(account.uid(), 0u) << "useradd failed";

  agentx::config::SourceConfig source;
  source.db_type = "postgres";
  source.host = server->host;
  source.port = server->port;
  source.username = server->user;
  source.password = server->password;
  source.database = server->database;
  auto db = agentx::db::NewSourceDB(base::log::Logger(), source);
  ASSERT_TRUE(db) << db.error().Message();
  const base::Context bg;
  const std::string table = testdb::UniqueName("legacy_fixture");
  ASSERT_TRUE((*db)->ExecContext(bg, "CREATE TABLE " + table +
                                         " (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32),"
                                         " msg_body VARCHAR(200), msg_type VARCHAR(8), status VARCHAR(8),"
                                         " result_code VARCHAR(16))"));
  // Status '0' and type 'S' are the values that the YAML below maps to pending and sms, which
  // makes this row one to be sent.
  ASSERT_TRUE((*db)->ExecContext(
      bg, "INSERT INTO " + table + " VALUES (1, '01012345678', '0212345678', 'hi', 'S', '0', NULL)"));

  auto pki = testcerts::GenerateTestPki();
  ASSERT_TRUE(pki) << pki.error().Message();
  auto gw = fakegateway::FakeGateway::Start(fakegateway::TlsOptions(*pki, false));
  ASSERT_TRUE(gw) << gw.error().Message();

  {
    auto mounts = fakesystemctl::PrivateMounts::Enter();
    ASSERT_TRUE(mounts) << mounts.error().Message();
    ASSERT_TRUE((*mounts)->Tmpfs("/srv"));
    // Created after the tmpfs is mounted, since the mount would hide an earlier directory, and
    // before the bind, which needs an existing source.
    ASSERT_EQ(::mkdir("/srv/units", 0755), 0);
    ASSERT_TRUE((*mounts)->Bind("/srv/units", fakesystemctl::PrivateMounts::kSystemUnitDir));
    auto manager = fakesystemctl::ServiceManager::Create("/srv/fake", fakesystemctl::PrivateMounts::kSystemUnitDir);
    ASSERT_TRUE(manager) << manager.error().Message();

    Options o;
    o.root = "/srv/legacy";
    o.agent_program = KVEL_AGENT_BINARY;
    o.account = account.name();
    o.uid = account.uid();
    o.gid = account.gid();
    o.gateway_port = (*gw)->Port();
    o.tls_ca_pem = pki->ca_cert_pem;
    o.tls_server_name = "localhost";
    // The columns in field_map must match the CREATE TABLE statement above. The short poll
    // interval and reconnect delays keep the test quick.
    o.relay_yaml = "source:\n  db_type: postgres\n  host: " + server->host +
                   "\n  port: " + std::to_string(server->port) + "\n  database: " + server->database +
                   "\n  username: " + server->user + "\n  password: \"" + server->password + "\"\ntable: " + table +
                   "\npoll_interval: 100ms\norder_by: id ASC\nfield_map:\n  seq: id\n  status: status\n"
                   "  msg_type: msg_type\n  phone: dest_phone\n  callback: send_phone\n  message: msg_body\n"
                   "  result_code: result_code\nstatus_values: {pending: \"0\", claimed: \"1\", sent: \"2\", "
                   "done: \"3\", failed: \"4\"}\nmsg_type_values: {sms: \"S\", lms: \"L\", mms: \"M\"}\n"
                   "reconnect:\n  initial_delay: 100ms\n  max_delay: 1s\n";
    auto legacy = Create(o, **manager);
    ASSERT_TRUE(legacy) << legacy.error().Message();

    // The service's main process drops to the account after it is started:
    // on a busy machine it may still be root a moment after the start returns.
    const std::string want_uid = std::to_string(account.uid());
    EXPECT_TRUE(testsupport::Eventually([&] { return ProcUid(legacy->main_pid) == want_uid; }))
        << "uid " << ProcUid(legacy->main_pid) << ", want " << want_uid;
    // The streamed message is evaluated only on failure, so the log is read after the wait has run
    // out. It must be read inside this block, while the private /srv is still in place.
    ASSERT_TRUE((*gw)->WaitForSends(1, std::chrono::seconds(60)))
        << "agent output:\n"
        << std::string(std::istreambuf_iterator<char>(
                           *std::make_unique<std::ifstream>("/srv/fake/state/units/kvel-agent.service/output.log")),
                       {});
    auto auth = (*gw)->LastAuth();
    ASSERT_TRUE(auth);
    // The test does not set gateway_token itself, so this compares the token the gateway received
    // with the one held in the options.
    EXPECT_EQ(auth->token(), o.gateway_token);
    EXPECT_EQ(legacy->tls_paths, std::vector<std::string>{"/srv/legacy/etc/tls/ca.pem"});
    EXPECT_NE(legacy->InstallerLegacyYAML().find("  config_path: \"/srv/legacy/etc/agent.yaml\"\n"), std::string::npos);
    std::string out;
    EXPECT_EQ((*manager)->Systemctl({"show", "kvel-agent", "--property=UnitFileState", "--value"}, &out), 0);
    EXPECT_EQ(out, "enabled\n");
  }
  (void)(*db)->ExecContext(bg, "DROP TABLE IF EXISTS " + table);
  (void)(*db)->Close();
}

}  // namespace
}  // namespace legacyfixture
