/*
 * Runs whole YAML documents through Decode and compares the resulting Config or the refusal text.
 * Nearly all inputs derive from one accepted document, kGood, by swapping or adding lines, so that
 * a case differs from a working configuration only in what it probes. Accepted and refused
 * variants sit in two tables, each walked by a loop that prints the document on failure. Smaller
 * tests cover line numbers in errors, targets other than linux/amd64, and direct calls of
 * ApplyDefaults and Validate.
 */
#include "agentx/installerconfig/installerconfig.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agentx::installerconfig {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kGood = R"(schema: welm-agent-installer-config/v1
agent_id: agent-1
service_id: svc.1
service_name: legacy-agent
os: linux
arch: amd64
base_root: /srv/kvel
package_root: /opt/kvel-package
version: 1.2.3
release_id: 7
child_identity: svc_agent
child_uid: 991
child_gid: 992
legacy:
  config_path: /etc/agent/config.yaml
  token_path: /etc/agent/token
  tls_paths: [/etc/agent/ca.pem]
  state_path: /var/lib/agent/state
  journal_path: /var/lib/agent/journal
  cursor_path: /var/lib/agent/cursor
  log_path: /var/log/agent/agent.log
control:
  base_url: https://control.example.test/api
)";

// kGood with the line that starts with `from` replaced by `to` (which may
// hold several lines, or be empty to drop the line).
std::string With(const std::string& from, const std::string& to, std::string doc = kGood) {
  // Finds the first occurrence anywhere, not only at the start of a line, so `from` must first
  // appear where the change is meant. Keys of nested records are passed with their two leading
  // spaces, which keeps the indentation in the replacement explicit.
  const size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  const size_t end = doc.find('\n', at);
  // The count includes the newline, so an empty `to` removes the line without leaving a blank one.
  // The matched line must end in a newline, as the lines of kGood do.
  doc.replace(at, end - at + 1, to.empty() ? "" : to + "\n");
  return doc;
}

// Builds a tls_paths line with n entries: `first`, then /tls/1 up to /tls/(n-1). TLS(3) gives
// [/tls/0, /tls/1, /tls/2], and another `first` plants one odd entry at the front.
std::string TLS(int n, const std::string& first = "/tls/0") {
  std::string s = "  tls_paths: [" + first;
  for (int i = 1; i < n; ++i) s += ", /tls/" + std::to_string(i);
  return s + "]";
}

// The written base_root is cleaned step by step: the double slash collapses, `kvel/..` cancels
// out, and the trailing slash goes, which leaves /srv/kvel. The bootstrap name, channel and
// timeouts are absent from the document, so these values come from ApplyDefaults.
TEST(InstallerConfigTest, GoodDocumentDefaultsAndCleaning) {
  auto cfg = Decode(With("base_root:", "base_root: /srv//kvel/../kvel/"), "linux", "amd64");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->base_root, "/srv/kvel");
  EXPECT_EQ(cfg->bootstrap_service_name, "legacy-agent-Bootstrap");
  EXPECT_EQ(cfg->control.channel, "stable");
  EXPECT_EQ(cfg->control.request_timeout, 10s);
  EXPECT_EQ(cfg->control.artifact_timeout, 900s);
  EXPECT_EQ(cfg->release_id, 7);
  EXPECT_EQ(cfg->child_uid, 991u);
  EXPECT_EQ(cfg->child_gid, 992u);
  EXPECT_EQ(cfg->legacy.tls_paths, std::vector<std::string>{"/etc/agent/ca.pem"});
  EXPECT_EQ(cfg->legacy.log_path, "/var/log/agent/agent.log");
}

TEST(InstallerConfigTest, AcceptedVariants) {
  struct Case {
    std::string doc;
    std::function<bool(const Config&)> check;
  };
  // The full text of the base_url line, so that a case can put it back and add further `control`
  // members beneath it.
  const std::string ctl = "  base_url: https://control.example.test/api";
  // The first three cases show that zero, negative and quoted '0' timeouts all end as the 10
  // second default. The values 1m, 60s and 1h lie exactly on the limits of Validate, and TLS(16)
  // is the longest list allowed, so these fail if a bound turns exclusive. 0x10 is read as
  // hexadecimal 16.
  const Case cases[] = {
      {With(ctl, ctl + "\n  request_timeout: 0s"), [](const Config& c) { return c.control.request_timeout == 10s; }},
      {With(ctl, ctl + "\n  request_timeout: -5s"), [](const Config& c) { return c.control.request_timeout == 10s; }},
      {With(ctl, ctl + "\n  request_timeout: '0'"), [](const Config& c) { return c.control.request_timeout == 10s; }},
      {With(ctl, ctl + "\n  request_timeout: 1m"), [](const Config& c) { return c.control.request_timeout == 60s; }},
      {With(ctl, ctl + "\n  artifact_timeout: 60s"), [](const Config& c) { return c.control.artifact_timeout == 60s; }},
      {With(ctl, ctl + "\n  artifact_timeout: 1h"), [](const Config& c) { return c.control.artifact_timeout == 1h; }},
      {With("child_identity:", "child_identity: agent$"), [](const Config& c) { return c.child_identity == "agent$"; }},
      {With("  tls_paths:", TLS(16)), [](const Config& c) { return c.legacy.tls_paths.size() == 16; }},
      {With("  tls_paths:", ""), [](const Config& c) { return c.legacy.tls_paths.empty(); }},
      {With("  tls_paths:", "  tls_paths: []"), [](const Config& c) { return c.legacy.tls_paths.empty(); }},
      {With("  tls_paths:", "  tls_paths: [/etc//a/./b/]"),
       [](const Config& c) { return c.legacy.tls_paths[0] == "/etc/a/b"; }},
      {std::string(kGood) + "bootstrap_service_name: Other\n",
       [](const Config& c) { return c.bootstrap_service_name == "Other"; }},
      // An anchor that is never used is harmless; keys compare by text.
      {With("version:", "version: &v 1.2.3"), [](const Config& c) { return c.version == "1.2.3"; }},
      {With("release_id:", "release_id: 0x10"), [](const Config& c) { return c.release_id == 16; }},
      {With("version:", "version: '1.2.3'"), [](const Config& c) { return c.version == "1.2.3"; }},
      {With(ctl, ctl + "\n  channel: pilot\n  tls_ca_file: /etc//ca.pem\n  tls_server_name: 'x y'"),
       [](const Config& c) {
         // The written CA path has a double slash, so this also shows that tls_ca_file is among
         // the cleaned paths.
         return c.control.channel == "pilot" && c.control.tls_ca_file == "/etc/ca.pem" &&
                c.control.tls_server_name == "x y";
       }},
      {With("child_identity:", "child_identity: svc\nchild_sid: S-1-5-21"),
       [](const Config& c) { return c.child_sid == "S-1-5-21"; }},
  };
  for (const Case& c : cases) {
    auto cfg = Decode(c.doc, "linux", "amd64");
    // A refused document ends the whole test here, since there is no Config to check; a failed
    // check below lets the remaining cases run.
    ASSERT_TRUE(cfg) << c.doc << "\n" << cfg.error().Message();
    EXPECT_TRUE(c.check(*cfg)) << c.doc;
  }
}

// Each refused document with the exact message, or for the two decode
// messages their fixed prefix.
TEST(InstallerConfigTest, RefusedDocuments) {
  struct Case {
    std::string doc;
    std::string message;
    // Set for syntax and typed-pass errors, where the text after the prefix is a parser message or
    // a list of field errors; elsewhere the full message is compared.
    bool prefix = false;
  };
  const std::string ctl = "  base_url: https://control.example.test/api";
  const std::string platform = "invalid installer platform binding";
  const std::string paths = "installer paths must be absolute";
  const std::string control = "invalid installer control binding";
  const std::string decode = "decode installer config: ";
  // Several cases sit one step past a limit: 129 identity characters against 128, 4294967296
  // against the largest 32-bit value, 17 TLS paths against 16, 61s and 999ms against 1 to 60
  // seconds, 1h0m1s (3601 seconds) against 3600. Others hold two faults to fix the order of the
  // checks: TLS(17, "relative") is both too long and not absolute, and the path message must win
  // because paths are checked before the control group. Dropping child_gid leaves it 0, which is
  // refused like an explicit root.
  const Case cases[] = {
      // Structure pass: its words win over any later error.
      {std::string(kGood) + "---\n", "installer config must contain one document"},
      {std::string(kGood) + "---\nagent_id: x\n", "installer config must contain one document"},
      {std::string(kGood) + "agent_id: again\nunknown: 1\n", "installer config field \"agent_id\" already defined"},
      {With(ctl, ctl + "\n  base_url: https://x"), "installer config field \"base_url\" already defined"},
      {With(ctl, ctl + "\n  'base_url': https://x"), "installer config field \"base_url\" already defined"},
      {std::string(kGood) + "\"a\\tb\": 1\n'a\tb': 2\n", "installer config field \"a\\tb\" already defined"},
      {With("version:", "version: &v 1.2.3\nchild_sid: *v"), "installer config aliases are forbidden"},
      {With("legacy:", "x: &m {a: 1}\nlegacy:\n  <<: *m"), "installer config aliases are forbidden"},
      {"# only a comment\n", "decode installer config: EOF"},
      {"", "decode installer config: EOF"},
      {"a: [1\n", decode, true},
      // Strict pass.
      {With("  state_path:", "  state_path: /s\n  extra: 1"), decode, true},
      {std::string(kGood) + "agentid: x\n", decode, true},
      {With(ctl, ctl + "\n  request_timeout: 10"), decode, true},
      {With("release_id:", "release_id: seven"), decode, true},
      {With("child_uid:", "child_uid: -1"), decode, true},
      {With("child_uid:", "child_uid: 4294967296"), decode, true},
      {With("legacy:", "legacy: [a]"), decode, true},
      {With("  tls_paths:", "  tls_paths: /a"), decode, true},
      {"- a\n", decode, true},
      // Platform binding, one per member.
      {With("schema:", "schema: welm-agent-installer-config/v2"), platform},
      {With("agent_id:", "agent_id: 'has space'"), platform},
      {With("service_id:", "service_id: " + std::string(129, 'a')), platform},
      {With("service_name:", "service_name: '  '"), platform},
      {std::string(kGood) + "bootstrap_service_name: ' '\n", platform},
      {std::string(kGood) + "bootstrap_service_name: LEGACY-AGENT\n", platform},
      {With("os:", "os: Linux"), platform},
      {With("arch:", "arch: x86_64"), platform},
      {With("version:", "version: ' '"), platform},
      {With("release_id:", "release_id: 0"), platform},
      {With("child_identity:", ""), platform},
      // Paths.
      {With("base_root:", "base_root: srv/agent"), paths},
      {With("package_root:", "package_root: '/opt\\pkg'"), paths},
      {With("  log_path:", ""), paths},
      {With("  tls_paths:", "  tls_paths: [/a, b]"), paths},
      {With("  tls_paths:", TLS(17, "relative")), paths},
      {With("  state_path:", "  state_path: \"/a\\0b\""), paths},
      // Control binding.
      {With("  tls_paths:", TLS(17)), control},
      {With(ctl, "  base_url: HTTPS://control.example.test"), control},
      {With(ctl, "  base_url: http://control.example.test"), control},
      {With(ctl, ctl + "\n  channel: beta"), control},
      {With(ctl, ctl + "\n  request_timeout: 61s"), control},
      {With(ctl, ctl + "\n  request_timeout: 999ms"), control},
      {With(ctl, ctl + "\n  artifact_timeout: 59s"), control},
      {With(ctl, ctl + "\n  artifact_timeout: 1h0m1s"), control},
      {With(ctl, ctl + "\n  tls_ca_file: ca.pem"), "installer CA path must be absolute"},
      // Linux child.
      {With("child_identity:", "child_identity: Agent"), "invalid Linux child identity"},
      {With("child_identity:", "child_identity: 1agent"), "invalid Linux child identity"},
      {With("child_identity:", "child_identity: root"), "invalid Linux child identity"},
      {With("child_identity:", "child_identity: " + std::string(33, 'a')), "invalid Linux child identity"},
      {With("child_uid:", "child_uid: 0"), "Linux child UID/GID must be non-root"},
      {With("child_gid:", ""), "Linux child UID/GID must be non-root"},
  };
  // The success check is an ASSERT because error() is read right after it.
  for (const Case& c : cases) {
    auto cfg = Decode(c.doc, "linux", "amd64");
    ASSERT_FALSE(cfg) << c.doc;
    if (c.prefix) {
      EXPECT_THAT(cfg.error().Message(), StartsWith(c.message)) << c.doc;
    } else {
      EXPECT_EQ(cfg.error().Message(), c.message) << c.doc;
    }
  }
}

TEST(InstallerConfigTest, StrictErrorsNameLineAndField) {
  auto cfg = Decode(With("  state_path:", "  state_path: /s\n  extra: 1"), "linux", "amd64");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), HasSubstr("field extra not found in type installerconfig.LegacyConfig"));
  EXPECT_THAT(cfg.error().Message(), HasSubstr("line 19"));
  cfg = Decode(With("release_id:", "release_id: seven"), "linux", "amd64");
  ASSERT_FALSE(cfg);
  // "seven" has 5 bytes, below the 10 at which TypeError starts to shorten, so it appears whole.
  EXPECT_THAT(cfg.error().Message(), HasSubstr("cannot unmarshal !!str `seven` into int64"));
}

TEST(InstallerConfigTest, OtherTargetsAreNotCarried) {
  // The document says amd64 and is valid by itself; the refusal comes from the target argument
  // alone.
  EXPECT_EQ(Decode(kGood, "linux", "arm64").error().Message(), "invalid installer platform binding");
  // Here document and target agree on windows, so the os comparison passes and the refusal comes
  // from the rule that only linux is carried.
  EXPECT_EQ(Decode(With("os:", "os: windows"), "windows", "amd64").error().Message(),
            "invalid installer platform binding");
}

TEST(InstallerConfigTest, ValidateLeavesConfigAndApplyDefaultsToleratesNull) {
  // Passes if it returns at all: a null Config must be ignored rather than dereferenced.
  ApplyDefaults(nullptr, "linux", "amd64");
  Config c;
  c.bootstrap_service_name = "   ";
  c.base_root = "rel/../x";
  ApplyDefaults(&c, "linux", "amd64");
  EXPECT_EQ(c.bootstrap_service_name, "   ");  // blanks are not replaced
  EXPECT_EQ(c.base_root, "rel/../x");          // relative paths are kept as written
  // The copy is compared member by member through the defaulted operator==, so a change that
  // Validate made to any member would show. The empty schema already makes this Config fail in the
  // first group.
  const Config before = c;
  EXPECT_FALSE(Validate("linux", "amd64", c));
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace agentx::installerconfig
