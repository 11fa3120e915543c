// The discover command's building blocks without a database: settings,
// overrides, checks, printouts and the files it writes.
#include "agentx/onboarding/discover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace agentx::onboarding {
namespace {

using ::testing::HasSubstr;

// Owns one uniquely named directory for the length of a test and deletes it with everything in it
// when it goes out of scope, so tests need no cleanup of their own. Keep it as one object per
// directory: a copy would hold the same path and remove it as well.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to the current directory; without the empty
    // check the directory would be asked for at the file system root.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : ".") + "/discover-XXXXXX";
    // mkdtemp replaces the six X characters inside the buffer it is given, which is why the
    // template is a mutable string and not a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a path that cannot be read yields mode 0, which matches none of the modes
  // expected below.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission bits and drops the file type: a regular file with st_mode 0100600
  // compares as 0600.
  return st.st_mode & 07777;
}

std::string Read(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty
  // text, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Discover, SettingsOverridesAndChecks) {
  auto blank = LoadDiscoveryConfig("  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->gateway.port, 9090);
  EXPECT_EQ(blank->order_by, "");  // no loader defaults

  config::Config c;
  c.source.password = "from-file";
  // Neither this zero nor the -1 override below survives the merge: the gateway port ends at 9090.
  c.gateway.port = 0;
  DiscoveryOverrides o;
  o.db_type = " postgres ";  // taken as given
  o.port = 5433;
  o.gw_port = -1;
  MergeDiscoveryOverrides(c, o);
  EXPECT_EQ(c.source.db_type, " postgres ");
  EXPECT_EQ(c.source.port, 5433);
  EXPECT_EQ(c.source.password, "from-file");  // an empty override leaves it
  EXPECT_EQ(c.gateway.port, 9090);

  // Each failing row expects one message, for the first setting that is missing in the order type,
  // host, database. The second row lacks both host and database yet reports the host, and its
  // single space shows that blank text counts as missing.
  const struct {
    const char *type, *host, *database, *want;
  } cases[] = {
      {"", "h", "d", "source.db_type 또는 --db-type 필수"},
      {"mysql", " ", "", "source.host 또는 --host 필수"},
      {"mysql", "h", "", "source.database 또는 --database 필수"},
      {"mysql", "h", "d", ""},
  };
  for (const auto& k : cases) {
    config::SourceConfig src;
    src.db_type = k.type;
    src.host = k.host;
    src.database = k.database;
    auto st = ValidateDiscoverySource(src);
    // Success is mapped to empty text so that the passing row fits the same table as the failing
    // ones.
    EXPECT_EQ(st ? "" : st.error().Message(), k.want);
  }
}

TEST(Discover, FilesAreWrittenInPlaceWithTheirModes) {
  ScratchDir dir;
  config::Config c;
  c.gateway.token = "tok";
  ASSERT_TRUE(WriteSuggestedConfig(dir / "new.yaml", c));
  // A file that did not exist is created readable by its owner alone; it carries the gateway token
  // in plain text.
  EXPECT_EQ(ModeOf(dir / "new.yaml"), 0600);
  EXPECT_THAT(Read(dir / "new.yaml"), HasSubstr("gateway:\n    host: \"\"\n    port: 0\n    token: tok\n"));
  std::ofstream(dir / "old.yaml") << "previous content that is longer";
  ::chmod((dir / "old.yaml").c_str(), 0640);
  ASSERT_TRUE(WriteSuggestedConfig(dir / "old.yaml", c));
  // Rewriting keeps the mode the file already had, and the comparison with new.yaml shows that
  // nothing of the earlier content is left behind.
  EXPECT_EQ(ModeOf(dir / "old.yaml"), 0640);
  EXPECT_EQ(Read(dir / "old.yaml"), Read(dir / "new.yaml"));

  base::JSONWriter w;
  w.BeginObject().Field("a", "<&>").EndObject();
  ASSERT_TRUE(WritePrettyJSON(dir / "b.json", w));
  EXPECT_EQ(Read(dir / "b.json"), "{\n  \"a\": \"\\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(ModeOf(dir / "b.json"), 0644);

  auto st = WriteSuggestedConfig(dir / "missing/x.yaml", c);
  ASSERT_FALSE(st);
  // The / binds tighter than +, so the path is joined first and the message text is put around it.
  EXPECT_EQ(st.error().Message(), "open " + dir / "missing/x.yaml" + ": no such file or directory");
}

TableSuggestion Sample() {
  TableSuggestion s;
  s.full_name = "public.발송큐";
  s.score = 120;
  s.coverage = 5;
  // The title has neither score nor confidence on purpose, and the phone has no reason, so the
  // detail printout has to cope with partly filled entries.
  s.field_map = {{"seq", "번호"}, {"phone", "수신번호"}, {"title", "제목"}};
  s.field_scores = {{"seq", 100}, {"phone", 90}};
  s.field_confidence = {{"seq", "high"}, {"phone", "medium"}};
  s.field_reasons = {{"seq", "alias=exact"}};
  s.send_time_column = "예약시각";
  s.send_time_score = 70;
  s.send_time_confidence = "low";
  s.send_time_reason = "r";
  s.status_values = {"0", "1", "2", "3", "9"};
  s.state_policy = {"transition_column", "", 1000};
  s.result_policy.success_codes = {{"sms", "0"}};
  s.kakao_payload_map = {{"button", "버튼"}};
  s.msg_type_values = {{"sms", "S"}};
  s.samples = {{"상태", {"0", "1"}}};
  return s;
}

TEST(Discover, PrintoutsPadByCodePoints) {
  std::ostringstream list;
  PrintSuggestionList(list, {Sample(), Sample()}, 0);
  EXPECT_EQ(list.str(),
            "추천 테이블 후보\n"
            "1. public.발송큐  score=120  coverage=5/6\n"
            "   필수 매핑: seq=번호 status= msg_type= phone=수신번호 callback= message=\n"
            "2. public.발송큐  score=120  coverage=5/6\n"
            "   필수 매핑: seq=번호 status= msg_type= phone=수신번호 callback= message=\n");
  std::ostringstream one;
  PrintSuggestionList(one, {Sample(), Sample()}, 1);
  const std::string first_only = one.str();
  // One heading line and two lines for the single table make 3; with a limit of 0 above, both
  // tables are printed.
  EXPECT_EQ(std::count(first_only.begin(), first_only.end(), '\n'), 3);

  std::ostringstream detail;
  PrintSuggestionDetail(detail, Sample());
  // Fields come out in key order (phone, seq, title), not in the order Sample() lists them, and a
  // part without a value is left out of the parentheses, which vanish for title.
  EXPECT_EQ(detail.str(),
            "분석 테이블: public.발송큐\n커버리지: 5/6\n"
            "field_map 추천:\n"
            "  phone                -> 수신번호 (score=90, confidence=medium)\n"
            "  seq                  -> 번호 (score=100, confidence=high, reason=alias=exact)\n"
            "  title                -> 제목\n"
            "send_time_column -> 예약시각 (score=70, confidence=low, reason=r)\n"
            "status_values 추천:\n  pending=0 claimed=1 sent=2 done=3 failed=9\n"
            "state_policy 추천:\n  mode=transition_column journal_path= compact_every=1000\n"
            "result_policy 추천:\n  sms                  -> 0\n"
            "kakao_payload_map 추천:\n  button                   -> 버튼\n"
            "msg_type_values 추천:\n  sms                  -> S\n"
            "샘플 값:\n  상태: 0, 1\n");
  // Two Hangul syllables take six bytes in UTF-8 but count as two, so two spaces are added; a byte
  // count would add none.
  EXPECT_EQ(PadRight("가나", 4), "가나  ");
  // Text wider than the column is returned whole, not cut.
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
}

}  // namespace
}  // namespace agentx::onboarding
