/*
 * Checks the cleaning of agent ids, the choice of the result cursor path and the sorted table
 * labels. The path tests run inside a temporary working directory, so that relative inputs have a
 * known absolute result.
 */
#include "cmd/agent/instance.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace agentcmd {
namespace {

TEST(InstanceTest, SafeInstanceComponent) {
  struct Case {
    std::string in, want;
  };
  // For example, "가a" is two characters, becomes "_a" and ends as "a", while the underscore in
  // "a_z" is kept because it is not at an edge. The "\xff" literal is split from "ab" because a
  // hex escape would otherwise take in those letters as digits.
  const Case cases[] = {
      {"  shop/01  ", "shop_01"},
      {"한글", ""},
      {"..a..", "a"},
      {"shop-01", "shop-01"},
      {"a b\tc", "a_b_c"},
      {"__x__", "x"},
      {"\xff"
       "ab",
       "ab"},
      {"a\xffz", "a_z"},
      {"", ""},
      {"가a", "a"},
      {"a.b.c", "a_b_c"},
      {"A_Z-09", "A_Z-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeInstanceComponent(c.in), c.want) << c.in;
}

class CwdTest : public testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    // mkdtemp overwrites the X characters in place, so the template must be a writable string.
    std::string tmpl = testsupport::TempRoot() + "/kvel-cwd-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before removing it, and restores the process-wide setting for later
    // tests.
    ASSERT_EQ(chdir(old_.c_str()), 0);
    rmdir(dir_.c_str());
  }
  std::string old_, dir_;
};

TEST_F(CwdTest, ResultCursorPath) {
  auto p = AgentResultCursorPath("conf/agent.yaml", "shop-01", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, dir_ + "/conf/data/shop-01/result-cursor");

  p = AgentResultCursorPath("conf/agent.yaml", "shop-01", "  /srv/x  ");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/srv/x/result-cursor");

  // A relative root is resolved against the working directory, not against the configuration
  // file's directory.
  p = AgentResultCursorPath("/etc/kvel/agent.yaml", "x", "rel/root");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ + "/rel/root/result-cursor");

  p = AgentResultCursorPath("conf/agent.yaml", "  한글 ", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "agent_id로 instance root를 만들 수 없음");

  // An explicit root does not need a usable agent id.
  EXPECT_TRUE(AgentResultCursorPath("conf/agent.yaml", "한글", "/srv/y"));
}

TEST(InstanceTest, SourceProfileTables) {
  std::vector<agentx::config::Config> profiles(3);
  profiles[0].source_id = "b";
  profiles[0].table = "msg_b";
  profiles[1].source_id = "a";
  profiles[1].table = "msg_a";
  profiles[2].table = "plain";
  EXPECT_EQ(SourceProfileTables(profiles), (std::vector<std::string>{"a:msg_a", "b:msg_b", "plain"}));
  std::vector<agentx::config::Config> single(1);
  single[0].table = "sms_queue";
  EXPECT_EQ(SourceProfileTables(single), std::vector<std::string>{"sms_queue"});
}

}  // namespace
}  // namespace agentcmd
