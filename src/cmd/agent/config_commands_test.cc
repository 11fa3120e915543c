// show-config, edit-config, encrypt-config and decrypt-config, run as the
// built program.
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "agentx/cfgcrypt/cfgcrypt.h"
#include "agentx/config/config.h"
#include "cmd/agent/operator_test_util.h"

namespace agentcmd {
namespace {
namespace config_commands_test {

using testutil::FileMode;
using testutil::ReadText;
using testutil::RunAgent;
using testutil::RunAgentOnPty;
using testutil::SplitLines;
using testutil::TempDir;
using testutil::WriteText;

// Builds a complete configuration around the two secrets under test. Both are put between double
// quotes without escaping, so a quote or backslash in them would change the YAML. `extra` is
// appended at the top level and must start at column 0 and end its own last line. Intervals, batch
// size and concurrency are left out on purpose, which lets the tests see the defaults.
std::string ConfigYAML(const std::string& token, const std::string& password, const std::string& extra = "") {
  return "agent_id: ops-test\n"
         "gateway:\n  host: gw.example.test\n  port: 9443\n  token: \"" +
         token +
         "\"\n"
         "source:\n  db_type: postgres\n  host: 127.0.0.1\n  port: 5432\n  database: msgdb\n"
         "  username: agent\n  password: \"" +
         password +
         "\"\n"
         "table: msg_queue\n"
         "field_map:\n  seq: id\n  status: st\n  msg_type: mt\n  phone: dest\n  callback: cb\n  message: body\n"
         "  title: subj\n"
         "status_values:\n  pending: P\n  claimed: C\n  sent: S\n  done: D\n  failed: F\n"
         "msg_type_values:\n  sms: \"1\"\n  lms: \"2\"\n  mms: \"3\"\n" +
         extra;
}

TEST(ShowConfigTest, FullReportOfAValidConfiguration) {
  TempDir dir;
  // The file name matters: the command below gets no --config and finds agent-config.yaml in its
  // working directory.
  WriteText(dir / "agent-config.yaml", ConfigYAML("tok-12345", "pw") +
                                           "send_time_column: send_at\nhistory:\n  enabled: true\n"
                                           "  table_pattern: hist_${YYYYMM}\n");
  auto r = RunAgent({"show-config"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string rule(43, '=');
  // The whole report is compared, so order and spacing count too. Field map and message types come
  // out sorted by key, while status values keep the order of the message's life. Values absent
  // from the YAML show their defaults, such as 500ms and a batch of 500. The token tok-12345 has
  // nine bytes and shows two, five stars, then two; the two-byte password is starred completely.
  EXPECT_EQ(r.out, rule + "\n  Kvel Agent 현재 설정\n" + rule + "\n\n" +
                       "[Agent]\n"
                       "  agent_id       : ops-test\n"
                       "  table          : msg_queue\n"
                       "  poll_interval  : 500ms\n"
                       "  batch_size     : 500\n"
                       "  send_conc      : 32\n"
                       "  report_conc    : 32\n"
                       "  order_by       : id ASC\n"
                       "  send_time_col  : send_at\n"
                       "\n[Gateway]\n"
                       "  host           : gw.example.test\n"
                       "  port           : 9443\n"
                       "  token          : to*****45\n"
                       "  use_tls        : false\n"
                       "\n[Source DB]\n"
                       "  db_type        : postgres\n"
                       "  host           : 127.0.0.1\n"
                       "  port           : 5432\n"
                       "  database       : msgdb\n"
                       "  username       : agent\n"
                       "  password       : **\n"
                       "\n[Field Map]\n"
                       "  callback           -> cb\n"
                       "  message            -> body\n"
                       "  msg_type           -> mt\n"
                       "  phone              -> dest\n"
                       "  seq                -> id\n"
                       "  status             -> st\n"
                       "  title              -> subj\n"
                       "\n[Status Values]\n"
                       "  pending        : P\n"
                       "  claimed        : C\n"
                       "  sent           : S\n"
                       "  done           : D\n"
                       "  failed         : F\n"
                       "\n[Msg Type Values]\n"
                       "  lms                -> 2\n"
                       "  mms                -> 3\n"
                       "  sms                -> 1\n"
                       "\n[Poller 고급]\n"
                       "  poll_timeout   : 10s\n"
                       "  claimed_recov  : 5m0s\n"
                       "  claimed_max_age: 10m0s\n"
                       "\n[Reconnect]\n"
                       "  initial_delay  : 1s\n"
                       "  max_delay      : 1m0s\n"
                       "  multiplier     : 2.0\n"
                       "  max_retries    : 0\n"
                       "  jitter_factor  : 0.20\n"
                       "\n[부가 기능]\n"
                       "  validation     : OFF\n"
                       "  kakao_failover : OFF\n"
                       "  history        : ON\n"
                       "    table_pattern  : hist_${YYYYMM}\n"
                       "    interval       : 1h0m0s\n"
                       "    batch_size     : 500\n"
                       "\n" +
                       rule + "\n");
}

TEST(ShowConfigTest, SecretsAreMaskedUnlessAsked) {
  struct Case {
    std::string token, password;
    bool show;
    std::string token_line, password_line;
  };
  // Up to four bytes are starred completely, and from five on the first two and last two stay
  // visible: abcde gives ab*de. Lengths are counted in bytes, not characters. The two Korean
  // syllables take six bytes in UTF-8, so two stars stand between two bytes on either side, and
  // the cut falls inside a character. An empty password reads as not set when masked, but as
  // nothing at all with --show-secrets.
  const std::vector<Case> cases = {
      {"abcde", "", false, "  token          : ab*de", "  password       : (미설정)"},
      {"abcd", "x", false, "  token          : ****", "  password       : *"},
      {"비밀", "secret-pw", false, "  token          : \xeb\xb9**\xb0\x80", "  password       : se*****pw"},
      {"abcde", "", true, "  token          : abcde", "  password       : "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir / "c.yaml", ConfigYAML(c.token, c.password));
    std::vector<std::string> args = {"show-config", "--config", dir / "c.yaml"};
    if (c.show) args.push_back("--show-secrets");
    auto r = RunAgent(args);
    EXPECT_EQ(r.status, 0);
    auto lines = SplitLines(r.out);
    // Whole lines are compared, because a substring search would also accept a line that goes on
    // after the expected text.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.token_line), lines.end()) << c.token << "\n" << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.password_line), lines.end()) << c.password;
  }
}

TEST(ShowConfigTest, InvalidConfigurationStillReportsAndLoadFailureExitsOne) {
  TempDir dir;
  // Gateway, source and the value maps are missing here. The file still loads, so the report is
  // printed with status 0 and only the advice at its end tells that it is incomplete. The option
  // is also given with a single dash, which must work like the double one.
  WriteText(dir / "c.yaml", "agent_id: x\ntable: t\n");
  auto r = RunAgent({"show-config", "-config", dir / "c.yaml"});
  EXPECT_EQ(r.status, 0);
  auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 4], std::string(43, '='));
  EXPECT_EQ(lines[lines.size() - 3], "");
  // rfind with position 0 tests for a prefix; the list of missing values after it is left open.
  EXPECT_EQ(lines[lines.size() - 2].rfind("  아직 채워야 할 값이 있습니다: ", 0), 0u) << r.out;
  EXPECT_EQ(lines.back(), "  자세한 점검: kvel-agent doctor --config " + (dir / "c.yaml"));

  // A file that can't be read gives status 1 and leaves standard output empty, so a caller never
  // takes a partial report for a real one. An unknown option is a usage error and gives status 2.
  r = RunAgent({"show-config", "--config", dir / "missing.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("설정 로드 실패: config 파일 읽기 실패: ", 0), 0u) << r.err;

  r = RunAgent({"show-config", "--nope"});
  EXPECT_EQ(r.status, 2);
}

// With no input supplied, each prompt falls back to the default it shows: the menu takes 8, save
// and leave, and the save question takes yes. Running the editor with nothing to read therefore
// rewrites the file.
TEST(EditConfigTest, EndOfInputSavesTheLoadedConfigurationWithDefaults) {
  TempDir dir;
  const std::string path = dir / "agent-config.yaml";
  // The mode is set explicitly so that the check after the save can tell a kept mode from one
  // given to a new file.
  WriteText(path, ConfigYAML("tok-12345", "pw"), 0640);
  auto r = RunAgent({"edit-config", "--config", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Step 1/1: 설정 편집\n"), std::string::npos);
  EXPECT_NE(r.out.find("  * 8. 저장 및 종료\n  섹션 [8]: "), std::string::npos);
  EXPECT_NE(r.out.find("  변경사항을 저장하시겠습니까? (Y/n): "), std::string::npos);
  EXPECT_NE(r.out.find("  -> 설정 저장 완료: " + path + "\n"), std::string::npos);
  // Defaults are now written out; an existing file keeps its mode.
  const std::string saved = ReadText(path);
  EXPECT_NE(saved.find("poll_timeout: 10s"), std::string::npos) << saved;
  EXPECT_EQ(FileMode(path), 0640u);
  // This load comes after the save, so it shows that the secrets and the field map survived the
  // rewrite unchanged.
  auto before = agentx::config::LoadPartial(path);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->gateway.token, "tok-12345");
  EXPECT_EQ(before->field_map.at("title"), "subj");

  // The editor needs an existing file; it does not start from an empty configuration.
  r = RunAgent({"edit-config", "--config", dir / "none.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("설정 로드 실패: ", 0), 0u);
}

TEST(EditConfigTest, DecliningTheSaveLeavesTheFile) {
  TempDir dir;
  const std::string path = dir / "c.yaml";
  const std::string original = ConfigYAML("tok", "pw");
  WriteText(path, original);
  // Entry 3 takes a new table name, the empty lines accept what the following prompts offer, 8
  // leaves the menu and n refuses the save.
  auto r = RunAgent({"edit-config", "--config", path}, {.input = "3\nnew_table\n\n\n\n8\nn\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  !! 변경사항이 저장되지 않았습니다\n"), std::string::npos);
  // The comparison is byte for byte: neither the new table name nor the defaults filled in on
  // loading may reach the file.
  EXPECT_EQ(ReadText(path), original);
}

// The operator types on a real terminal: the token is not echoed, every
// section's rules apply, and the file is written back.
TEST(EditConfigTest, TerminalSessionEditsSections) {
  TempDir dir;
  const std::string path = dir / "c.yaml";
  WriteText(path, ConfigYAML("old-token-1", "old-pw"));
  // Each element is one typed line, and the list is purely positional: a prompt added to or
  // dropped from the editor shifts all later answers into the wrong fields. A refused answer costs
  // one line, as its prompt is not repeated. In section 7, for example, soon, 0 and -5 are turned
  // down one after the other, and 64 then lands in report_concurrency.
  const std::vector<std::string> keys = {"1",        "gw2.example.test",
                                         "9555",     "Typed-Secret-77",
                                         "y",                  // gateway
                                         "4",                  // field_map
                                         "3",        "phone",  // refused
                                         "3",        "title",  // removed
                                         "2",        "bill_id",
                                         "bill_col",            // added
                                         "1",        "nosuch",  // refused
                                         "4",                   // done
                                         "6",        "1",
                                         "",    // sms kept, lms removed
                                         "S2",  // mms replaced
                                         "",         "",
                                         "",         "",
                                         "",         "",
                                         "",  // kakao keys: none set
                                         "7",        "agent-7",
                                         "soon",     "0",
                                         "-5",       "64",  // settings
                                         "1m",       "",
                                         "",         "y",
                                         "",         "",
                                         "0.5",      "-3",
                                         "n",  // poll_timeout .. validation off
                                         "2",        "9",
                                         "",         "",
                                         "",         "",
                                         "y",        "New Pass 1",  // database: 9 is no entry
                                         "8",        "y"};
  auto r = RunAgentOnPty({"edit-config", "--config", path}, keys);
  ASSERT_EQ(r.status, 0) << r.out;
  // A terminal echoes typed keys into the same output that the program writes to, so the absence
  // of both secrets here shows that echo was off while they were entered.
  EXPECT_EQ(r.out.find("Typed-Secret-77"), std::string::npos) << "the token was echoed";
  EXPECT_EQ(r.out.find("New Pass 1"), std::string::npos) << "the password was echoed";
  // The prompt shows the old token masked by the same rule as show-config: old-token-1 has eleven
  // bytes, so seven stars stand between the two at each end.
  EXPECT_NE(r.out.find("  토큰 [ol*******-1]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'phone'는 필수 필드이므로 삭제할 수 없습니다"), std::string::npos);
  EXPECT_NE(r.out.find("  -> 삭제: title"), std::string::npos);
  EXPECT_NE(r.out.find("  -> 추가: bill_id -> bill_col"), std::string::npos);
  EXPECT_NE(r.out.find("필드 'nosuch'이(가) 없습니다"), std::string::npos);

  // The results are read back from disk, which checks the written file and not just what the
  // editor printed.
  auto cfg = agentx::config::LoadPartial(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->gateway.host, "gw2.example.test");
  EXPECT_EQ(cfg->gateway.port, 9555);
  EXPECT_EQ(cfg->gateway.token, "Typed-Secret-77");
  EXPECT_TRUE(cfg->gateway.use_tls);
  EXPECT_EQ(cfg->field_map.count("title"), 0u);
  // The refused removal must leave the mapping as it was, besides printing the message.
  EXPECT_EQ(cfg->field_map.at("phone"), "dest");
  EXPECT_EQ(cfg->field_map.at("bill_id"), "bill_col");
  EXPECT_EQ(cfg->msg_type_values.at("sms"), "1");
  EXPECT_EQ(cfg->msg_type_values.count("lms"), 0u);
  EXPECT_EQ(cfg->msg_type_values.at("mms"), "S2");
  EXPECT_EQ(cfg->agent_id, "agent-7");
  EXPECT_EQ(cfg->poll_interval, std::chrono::milliseconds(500));  // "soon" is no duration
  EXPECT_EQ(cfg->batch_size, 500);                                // 0 refused
  EXPECT_EQ(cfg->send_concurrency, 32);                           // -5 refused
  EXPECT_EQ(cfg->report_concurrency, 64);
  EXPECT_EQ(cfg->poll_timeout, std::chrono::minutes(1));
  EXPECT_DOUBLE_EQ(cfg->reconnect.multiplier, 2.0);  // 0.5 refused
  // Unlike batch size and concurrency, the retry count accepts a negative number and stores it as
  // typed.
  EXPECT_EQ(cfg->reconnect.max_retries, -3);
  EXPECT_FALSE(cfg->validation.enabled);
  EXPECT_EQ(cfg->source.db_type, "postgres");  // 9 is no menu entry: the current type stays
  EXPECT_EQ(cfg->source.password, "New Pass 1");
  EXPECT_EQ(FileMode(path), 0640u);  // the plain secrets are never left readable by others
}

TEST(EditConfigTest, EncryptedConfigurationIsSavedEncrypted) {
  TempDir dir;
  WriteText(dir / "agent-config.yaml", ConfigYAML("tok-enc-1", "pw"));
  // This run creates the key as well as the .enc file; the later commands name no key and depend
  // on it.
  auto r = RunAgent({"encrypt-config"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string enc = dir / "agent-config.enc";
  // Input ends right after the new table name, so the remaining prompts, the menu and the save
  // question all take their defaults, and the change is saved.
  r = RunAgent({"edit-config", "--config", enc}, {.input = "3\nrenamed_table\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The missing plain text alone would also fit a save that never happened. The show-config run
  // below closes that gap by reading the new name back through decryption.
  EXPECT_EQ(ReadText(enc).find("renamed_table"), std::string::npos);
  r = RunAgent({"show-config", "--config", enc});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  table          : renamed_table\n"), std::string::npos) << r.out;
}

TEST(EncryptConfigTest, CreatesKeyAndEncryptedFileBesideTheConfiguration) {
  TempDir dir;
  WriteText(dir / "agent-config.yaml", ConfigYAML("t", "p"));
  auto r = RunAgent({"encrypt-config"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "새 키 생성: agent.key\n"
            "암호화 완료: agent-config.yaml -> agent-config.enc\n"
            "\n주의: 키 파일(agent.key)을 안전하게 보관하세요!\n"
            "실행 시: agent run (AGENT_CONFIG=agent-config.enc 설정)\n");
  EXPECT_EQ(FileMode(dir / "agent.key"), 0600u);
  // Encrypting leaves the plain file in place; removing it is up to the operator.
  EXPECT_TRUE(testutil::Exists(dir / "agent-config.yaml"));

  // The key from the first run is picked up again and reported before the configuration is opened,
  // so that line appears even though other.yaml does not exist and the command ends with status 1.
  r = RunAgent({"encrypt-config", "--config", "other.yaml"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "기존 키 사용: agent.key\n");
  EXPECT_EQ(r.err.rfind("암호화 실패: ", 0), 0u) << r.err;

  // A missing key is created even when the configuration is missing.
  TempDir empty;
  r = RunAgent({"encrypt-config"}, {.cwd = empty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "새 키 생성: agent.key\n");
  EXPECT_TRUE(testutil::Exists(empty / "agent.key"));
}

TEST(DecryptConfigTest, WritesPlainTextExactlyAndPrivately) {
  TempDir dir;
  const std::string plain = ConfigYAML("tok", "pw");  // ends without an extra line end
  WriteText(dir / "agent-config.yaml", plain);
  // All decryptions below work on the file and key made by this one run.
  ASSERT_EQ(RunAgent({"encrypt-config"}, {.cwd = dir.path()}).status, 0);

  // Unlike encrypt-config, this command has no default input, so leaving out --config is a usage
  // error with status 2.
  auto r = RunAgent({"decrypt-config"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "--config 필수 (암호화된 .enc 파일 경로)\n");

  r = RunAgent({"decrypt-config", "--config", "agent-config.enc"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  // Without --output the plain text goes to standard output with nothing added, so it can be
  // redirected into a file unchanged. The completion message appears only when an output file is
  // named.
  EXPECT_EQ(r.out, plain);

  r = RunAgent({"decrypt-config", "--config", "agent-config.enc", "--output", "new.yaml"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "복호화 완료: agent-config.enc -> new.yaml\n");
  EXPECT_EQ(ReadText(dir / "new.yaml"), plain);
  EXPECT_EQ(FileMode(dir / "new.yaml"), 0600u);

  // An existing output keeps its (narrower or wider) mode; it is never widened.
  WriteText(dir / "narrow.yaml", "old", 0400 | 0200);
  r = RunAgent({"decrypt-config", "--config", "agent-config.enc", "--output", "narrow.yaml"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FileMode(dir / "narrow.yaml"), 0600u);
  WriteText(dir / "group.yaml", "old", 0640);
  r = RunAgent({"decrypt-config", "--config", "agent-config.enc", "--output", "group.yaml"}, {.cwd = dir.path()});
  // Together with new.yaml above, this separates the two rules: a file created by the command gets
  // 0600, while one that already had 0640 stays at 0640.
  EXPECT_EQ(FileMode(dir / "group.yaml"), 0640u);

  // Each stage that can fail has its own message prefix: loading the key, decrypting, then writing
  // the result. All of them end with status 1.
  r = RunAgent({"decrypt-config", "--config", "agent-config.enc", "--key", "nokey"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("키 로드 실패: ", 0), 0u);
  WriteText(dir / "garbage.enc", std::string(40, 'x'));
  r = RunAgent({"decrypt-config", "--config", "garbage.enc"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("복호화 실패: ", 0), 0u);
  // The directory nodir was never created, and the command does not create it, so the write fails
  // after a successful decryption.
  r = RunAgent({"decrypt-config", "--config", "agent-config.enc", "--output", "nodir/x.yaml"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("파일 저장 실패: ", 0), 0u);
}

}  // namespace config_commands_test
}  // namespace
}  // namespace agentcmd
