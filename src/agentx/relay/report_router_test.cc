#include "agentx/relay/report_router.h"

#include <gtest/gtest.h>

namespace agentx::relay {
namespace {

kvel::v1::ReportMessage Report(std::string seq) {
  kvel::v1::ReportMessage r;
  r.set_source_seq(std::move(seq));
  return r;
}

TEST(ReportRouterTest, RoutesByProfilePrefix) {
  std::vector<std::string> got;
  auto sink = [&](std::string name) {
    return [&got, name](const kvel::v1::ReportMessage& r) {
      got.push_back(name + "<-" + r.source_seq());
      return base::Status(base::Ok());
    };
  };
  ReportRouter two({sink("a"), sink("b")}, {{"a", sink("a")}, {"b", sink("b")}});
  EXPECT_TRUE(two.Route(Report("b:17")));
  for (const char* bad : {"c:17", "17", ":17"}) {
    auto st = two.Route(Report(bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), std::string("report source_seq 프로파일 라우팅 실패: source_seq=") + bad);
  }
  EXPECT_EQ(two.Route(nullptr).error().Message(), "report 비어있음");

  // One profile takes everything, whatever its prefix says.
  ReportRouter one({sink("a")}, {{"a", sink("a")}});
  EXPECT_TRUE(one.Route(Report("b:17")));
  ReportRouter single({sink("root")}, {});
  EXPECT_TRUE(single.Route(Report("17")));
  EXPECT_EQ(got, (std::vector<std::string>{"b<-b:17", "a<-b:17", "root<-17"}));
}

}  // namespace
}  // namespace agentx::relay
