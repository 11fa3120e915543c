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

// A batch is split by profile, each profile's part in its order; the
// outcomes come back in the batch's order, and a report no profile owns
// fails alone.
TEST(ReportRouterTest, BatchesAreSplitByProfile) {
  std::vector<std::string> calls;
  auto profile = [&](std::string id) {
    ReportRouter::Profile p;
    p.id = id;
    p.one = [](const kvel::v1::ReportMessage&) { return base::Status(base::Ok()); };
    p.many = [&calls, id](std::span<const kvel::v1::ReportMessage> rs) {
      std::string call = id + ":";
      std::vector<base::Status> out;
      for (const auto& r : rs) {
        call += " " + r.source_seq();
        if (r.source_seq().ends_with("bad")) {
          out.push_back(base::Fail(base::NewError("refused " + r.source_seq())));
        } else {
          out.push_back(base::Ok());
        }
      }
      calls.push_back(call);
      return out;
    };
    return p;
  };
  ReportRouter two({profile("a"), profile("b")});
  std::vector<kvel::v1::ReportMessage> batch = {Report("b:1"), Report("a:2"), Report("zz:3"), Report("b:bad"),
                                                Report("a:4")};
  std::vector<base::Status> got = two.RouteBatch(batch);
  ASSERT_EQ(got.size(), batch.size());
  EXPECT_EQ(calls, (std::vector<std::string>{"b: b:1 b:bad", "a: a:2 a:4"}));
  EXPECT_TRUE(got[0] && got[1] && got[4]);
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().Message(), "report source_seq 프로파일 라우팅 실패: source_seq=zz:3");
  ASSERT_FALSE(got[3]);
  EXPECT_EQ(got[3].error().Message(), "refused b:bad");

  // One profile takes the whole batch in one call.
  calls.clear();
  ReportRouter one({profile("")});
  got = one.RouteBatch(batch);
  EXPECT_EQ(calls, (std::vector<std::string>{": b:1 a:2 zz:3 b:bad a:4"}));
  EXPECT_EQ(got.size(), batch.size());

  // Built from single sinks, a batch goes through them one by one.
  ReportRouter plain({profile("a").one}, {});
  EXPECT_EQ(plain.RouteBatch(batch).size(), batch.size());
}

}  // namespace
}  // namespace agentx::relay
