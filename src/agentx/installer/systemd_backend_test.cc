/*
 * Exercises the marker reader and the systemctl runner through their exact error texts, without a
 * backend object. The marker test writes a real marker under a scratch instance root, reads it
 * back, then spoils the file on disk. The runner test puts a scripted systemctl in front on PATH,
 * so the functions start it as they would the real one, and then reads the call log to see which
 * arguments arrived. Scratch must outlive FakePath, which holds for the declaration order used
 * here.
 */
#include "agentx/installer/systemd_backend.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agentx/bootstrap/ready_marker.h"
#include "agentx/durable/state_file.h"
#include "testing/fakesystemctl/fake_systemctl.h"

namespace agentx::installer {
namespace {
namespace systemd_backend_test {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
    // When TMPDIR is unset or empty the directory is made under the current one, and the path is
    // then made absolute because the marker reader refuses a relative root.
    std::string tmpl = std::string(tmp && *tmp ? tmp : ".") + "/systemd-backend-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = fs::absolute(tmpl).string();
  }
  ~Scratch() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// PATH with the fake systemctl first, restored afterwards.
class FakePath {
 public:
  explicit FakePath(const std::string& bin) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (bin + ":" + old_).c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

control::ReleaseRef Release() {
  control::ReleaseRef r;
  r.release_id = 5;
  r.version = "1.4.0";
  r.channel = "stable";
  r.os = "linux";
  r.arch = "amd64";
  r.target_digest = std::string(64, 'a');
  r.descriptor_digest = std::string(64, 'b');
  r.manifest_digest = std::string(64, 'c');
  r.child_digest = std::string(64, 'd');
  r.signing_key_id = std::string(64, 'e');
  r.state_write_version = 1;
  r.state_read_min = 1;
  r.state_read_max = 1;
  return r;
}

TEST(LoadRuntimeReadyMarker, ReadsAndBindsTheSupervisorsMarker) {
  Scratch s;
  const std::string root = s.path() + "/instance";
  fs::create_directories(root);

  // Each pair breaks one half of the binding: an empty or relative root, then a malformed or empty
  // service id. The same message is expected for all four, before the question of a missing file
  // arises.
  for (auto [r, svc] :
       {std::pair<std::string, std::string>{"", "svc"}, {"relative", "svc"}, {root, "bad id"}, {root, ""}}) {
    auto got = LoadRuntimeReadyMarker(r, svc);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid bootstrap runtime ready binding");
  }
  auto missing = LoadRuntimeReadyMarker(root, "svc");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(durable::IsNotExist(missing.error())) << missing.error().Message();

  bootstrap::RuntimeReadyMarker m;
  m.schema = std::string(bootstrap::kRuntimeReadySchema);
  m.service_id = "svc";
  m.active = Release();
  m.credential_generation = 1;
  m.process_id = 4321;
  m.ready_at = durable::Timestamp::Now();
  ASSERT_TRUE(bootstrap::WriteRuntimeReadyMarker(root, m));

  // The root is given with a trailing slash here although the marker was written without it; both
  // must lead to the same file.
  auto got = LoadRuntimeReadyMarker(root + "/", "svc");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->process_id, 4321);
  EXPECT_EQ(got->active, Release());
  auto other = LoadRuntimeReadyMarker(root, "svc-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "invalid bootstrap runtime ready marker binding");

  // A marker that is not canonical is the reader's error, not "missing".
  const std::string path = root + "/bootstrap-state/runtime-ready.json";
  std::string bytes;
  {
    std::ifstream f(path);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  fs::remove(path);
  // One extra newline leaves the JSON equally valid but no longer byte for byte canonical, which
  // is enough for refusal.
  std::ofstream(path) << bytes << "\n";
  auto bad = LoadRuntimeReadyMarker(root, "svc");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(durable::IsNotExist(bad.error()));
}

TEST(SystemctlRunner, FailuresCarryProgramCauseAndOutput) {
  Scratch s;
  const std::string log = s.path() + "/calls.log";
  fakesystemctl::Behaviour b;
  b.fail_verb = "stop";
  b.fail_status = 5;
  // The blanks at both ends must be gone from the message expected below.
  b.fail_output = "  Unit agent.service not loaded.  ";
  ASSERT_TRUE(fakesystemctl::Install(s.path(), log, b));
  FakePath path(s.path());

  EXPECT_TRUE(RunNativeCommand("systemctl", {"daemon-reload"}));
  auto st = RunNativeCommand("systemctl", {"stop", "agent"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "systemctl failed: exit status 5 (Unit agent.service not loaded.)");

  auto prop = SystemctlProperty("agent", "MainPID");
  ASSERT_TRUE(prop) << prop.error().Message();
  auto calls = fakesystemctl::Calls(log);
  // The log holds daemon-reload, stop and show in that order, so index 1 is the stop and index 2
  // the property read.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].ends_with("\tstop agent"));
  EXPECT_TRUE(calls[2].ends_with("\tshow agent --property=MainPID --value --no-pager")) << calls[2];

  auto none = RunNativeCommand("kvel-no-such-program-here", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("kvel-no-such-program-here failed: ")) << none.error().Message();
}

}  // namespace systemd_backend_test
}  // namespace
}  // namespace agentx::installer
