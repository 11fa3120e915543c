#include "agentx/testpoll/testpoll.h"

#include <sstream>

#include <gtest/gtest.h>

#include "agentx/config/config_test_util.h"

namespace agentx::testpoll {
namespace {

// A where_extra the relay would refuse stops the dry run before any database
// is contacted (the source here does not exist), and the report names the
// problem without repeating the condition.
TEST(TestPollTest, WhereExtraThatCouldLeaveItsParenthesesStopsTheRun) {
  for (const char* where : {"k3y = 1) OR (1 = 1", "k3y = 1 -- open to the end"}) {
    config::Config cfg = config::testing::ValidConfig();
    cfg.source.host = "127.0.0.1";  // never dialled
    cfg.source.port = 1;
    cfg.where_extra = where;
    std::ostringstream out;
    auto [result, st] = NewRunner(cfg, out, 5, true).Run();
    ASSERT_FALSE(st) << where;
    EXPECT_FALSE(result.connected);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_TRUE(result.errors[0].starts_with("where_extra 검증 실패: where_extra")) << result.errors[0];
    EXPECT_EQ(out.str().find("k3y"), std::string::npos) << out.str();
  }
}

// libpq explains a refused connection on a second, tab-indented line; the
// report keeps each failure on one line all the same.
TEST(TestPollTest, MultiLineDriverErrorIsReportedOnOneLine) {
  config::Config cfg = config::testing::ValidConfig();
  cfg.source.db_type = "postgres";
  cfg.source.host = "127.0.0.1";
  cfg.source.port = 1;  // nothing listens there
  std::ostringstream out;
  auto [result, st] = NewRunner(cfg, out, 5, false).Run();
  ASSERT_FALSE(st);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].starts_with("DB 연결 실패: ")) << result.errors[0];
  EXPECT_EQ(result.errors[0].find_first_of("\n\t"), std::string::npos) << result.errors[0];
  const std::string text = out.str();
  const size_t at = text.find("    !! DB 연결 실패: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(line, "    !! " + result.errors[0]);
}

}  // namespace
}  // namespace agentx::testpoll
