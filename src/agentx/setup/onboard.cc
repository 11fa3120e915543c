/*
 * Takes an operator from a source table to an approved configuration file, an approval record and
 * a dry-run poll. RunOnboard loads and checks the settings, connects, picks a table and may apply
 * the mapping assist, then loops over preview, screen and edits until no further edit is wanted. A
 * single TableSuggestion carries the state through these steps, and a copy taken before the first
 * edit serves as the reference for manual changes. OnboardBlockingIssues stands between the edits
 * and the first file write. The exit status is 0 when finished or cancelled, 1 on a failure or a
 * block, and 2 for bad flags.
 */
#include "agentx/setup/onboard.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "agentx/db/source_db.h"
#include "agentx/onboarding/assist_client.h"
#include "agentx/onboarding/bundle.h"
#include "agentx/onboarding/discover.h"
#include "agentx/onboarding/review.h"
#include "agentx/onboarding/tokens.h"
#include "agentx/setup/approval.h"
#include "agentx/testpoll/testpoll.h"
#include "base/flags.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::setup {
namespace {

using onboarding::PadRight;
using onboarding::TableSuggestion;

// True for a directory as well as a file; any failure of stat reads as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Re-reads up to three pending rows of the mapped columns and keeps them
// only masked.
base::Status RefreshOnboardPreview(const onboarding::Explorer& explorer, TableSuggestion& s) {
  // The deadline covers this one query. Each refresh gets a new one, so time the operator spends
  // at a prompt does not count against it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto rows = explorer.PreviewRows(ctx, s, 3);
  cancel();
  // Returning before the assignment leaves the previous preview rows in place, so a failed refresh
  // does not empty the screen.
  if (!rows) return base::Fail(rows.error());
  s.preview_rows = onboarding::MaskPreviewRows(*rows, s);
  return base::Ok();
}

std::string StatusText(bool b) { return b ? "true" : "false"; }

}  // namespace

bool UnresolvedMappingValue(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (v.empty()) return true;
  // The two ends may overlap: "__" and "___" are unresolved, as is "__X__", while "__X" is a real
  // value.
  return v.size() >= 2 && v.starts_with("__") && v.ends_with("__");
}

std::vector<std::string> OnboardBlockingIssues(const TableSuggestion& s) {
  std::vector<std::string> out;
  auto add = [&out](std::string text) {
    // Compares whole texts, so the loops below can report every bad value they meet and still
    // produce one line per problem.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  if (!s.missing_required.empty()) add("필수 필드 누락: " + onboarding::Join(s.missing_required, ", "));
  if (!s.low_confidence_fields.empty()) add("저신뢰 필드 미승인: " + onboarding::Join(s.low_confidence_fields, ", "));
  if (s.review_required) add("검토 필요 상태(review_required=true)가 남아 있습니다");
  // Looks at the mapping itself, independently of missing_required. A field listed there and also
  // unmapped therefore shows up under both texts.
  for (std::string_view f : {"phone", "callback", "message", "msg_type", "seq", "status"}) {
    auto it = s.field_map.find(std::string(f));
    if (it == s.field_map.end() || base::TrimSpace(it->second).empty()) add("필수 필드 매핑 없음: " + std::string(f));
  }
  const auto& sv = s.status_values;
  for (const std::string* v : {&sv.pending, &sv.claimed, &sv.sent, &sv.done, &sv.failed}) {
    if (UnresolvedMappingValue(*v)) add("status_values에 미확정 placeholder가 있습니다");
  }
  // The loop below has nothing to test in an empty map, so emptiness needs its own check.
  if (s.msg_type_values.empty()) add("msg_type_values가 비어 있습니다");
  for (const auto& [key, code] : s.msg_type_values) {
    if (UnresolvedMappingValue(code)) add("msg_type_values에 미확정 placeholder가 있습니다");
  }
  return out;
}

std::string DefaultApproverName() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    // Must come before the trim: a string_view cannot be built from a null pointer.
    if (v == nullptr) continue;
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "unknown";
}

// A C++ copy of the record is already independent of the original (every
// member is a value); the JSON round trip the text form would need adds
// nothing.
TableSuggestion CloneOnboardSuggestion(const TableSuggestion& s) { return s; }

// Finds the table to map. A given name is inspected directly, without ranking or a question;
// otherwise the candidates are listed and one is chosen by number.
base::Result<TableSuggestion> SelectOnboardTable(const base::Context& ctx, const onboarding::Explorer& explorer,
                                                 Prompter& p, std::ostream& out, const std::string& table, int64_t top,
                                                 bool yes) {
  if (!base::TrimSpace(table).empty()) return explorer.InspectTable(ctx, table);
  auto list = explorer.Discover(ctx);
  if (!list) return base::Fail(base::Wrap(list.error(), "스키마 탐색 실패"));
  if (list->empty()) return base::Fail(base::NewError("분석 가능한 테이블을 찾지 못했습니다"));
  int64_t n = top;
  // Zero, negative and too large values of top mean the whole list: with 3 candidates, both 0 and
  // 5 show 3. The list is not empty at this point, so n is at least 1.
  if (n <= 0 || n > static_cast<int64_t>(list->size())) n = static_cast<int64_t>(list->size());
  out << fmt::format("추천 테이블 후보 (상위 {}개)\n", n);
  for (int64_t i = 0; i < n; ++i) {
    const TableSuggestion& s = (*list)[static_cast<size_t>(i)];
    out << fmt::format("  {}. {} score={} coverage={}/6 review={}\n", i + 1, PadRight(s.full_name, 32),
                       PadRight(std::to_string(s.score), 4), s.coverage, StatusText(s.review_required));
  }
  // Returns the first candidate without reading any input, as the non-interactive mode requires.
  if (yes) return list->front();
  int64_t k = p.ReadInt("테이블 번호", 1);
  // Only numbers that were shown can be picked. With 5 of 20 candidates listed, the answer 7 falls
  // back to the first.
  if (k < 1 || k > n) k = 1;
  return (*list)[static_cast<size_t>(k - 1)];
}

// Both output streams and the input are dereferenced unchecked, so the caller must set them. Files
// are written only after the approval questions, or without them under --yes.
int RunOnboard(const std::vector<std::string>& args, const OnboardIO& io) {
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;
  base::log::Logger logger = onboarding::CommandLogger(io.log_sink);
  base::FlagSet fs("onboard");
  fs.SetOutput(&out);
  std::string config_path, output, review_output, approved_by, table;
  int64_t top = 5, dry_run_limit = 10;
  bool yes = false, force = false, mapping_assist = true, skip_test_poll = false;
  onboarding::DiscoveryOverrides o;
  fs.String("config", &config_path, "", "부분 설정 파일 경로");
  fs.String("output", &output, "agent-config.yaml", "승인 후 생성할 agent-config.yaml 경로");
  fs.String("review-output", &review_output, "onboarding-review.json", "승인 이력 JSON 파일 경로");
  fs.String("approved-by", &approved_by, "", "승인자명 (기본: OS 사용자명, 대화형에서는 입력)");
  fs.String("table", &table, "", "분석할 특정 테이블명");
  fs.Int("top", &top, 5, "표시할 후보 테이블 수");
  fs.Bool("yes", &yes, false, "비대화형 승인 모드");
  fs.Bool("force", &force, false, "리뷰 필요 경고가 있어도 설정 생성 허용");
  fs.Bool("mapping-assist", &mapping_assist, true, "자동 매핑 보조 사용");
  fs.Bool("skip-test-poll", &skip_test_poll, false, "설정 생성 후 dry-run test-poll 생략");
  fs.Int("dry-run-limit", &dry_run_limit, 10, "승인 후 test-poll 조회 건수");
  // Adds its flags to the same set, so this has to happen before Parse.
  o.Define(fs);
  // Asking for help is reported as a parse error too, but ends with status 0.
  if (auto st = fs.Parse(args); !st) return base::Is(st.error(), base::ErrHelp()) ? 0 : 2;

  Prompter p(*io.in, out, io.in_fd);
  out << "=== WeLM Agent 자동 매핑 온보딩 ===\n"
         "고객 데이터 탐색은 READ ONLY입니다. 필요한 데이터만 조회하며 상태 변경이나 발송은 하지 않습니다.\n"
         "설정과 승인 이력은 승인 후 로컬 파일로만 저장합니다.\n\n";

  auto cfg = onboarding::LoadDiscoveryConfig(config_path);
  if (!cfg) {
    err << fmt::format("onboard 설정 로드 실패: {}\n", cfg.error().Message());
    return 1;
  }
  onboarding::MergeDiscoveryOverrides(*cfg, o);
  // Runs after the merge, so the check sees the settings that will really be used.
  if (auto st = onboarding::ValidateDiscoverySource(cfg->source); !st) {
    err << fmt::format("onboard 입력 오류: {}\n", st.error().Message());
    return 1;
  }
  // Shows the banner before connecting, which may take a while.
  out.flush();
  auto source = db::NewSourceDB(logger.With({{"component", "onboard-db"}}), cfg->source);
  if (!source) {
    err << fmt::format("고객사 DB 연결 실패: {}\n", source.error().Message());
    return 1;
  }
  // Closes the database on every return below. Being declared after source, the guard is destroyed
  // first, while the object it refers to still exists.
  struct Closer {
    db::SourceDB& db;
    ~Closer() { (void)db.Close(); }
  } closer{**source};
  onboarding::Explorer explorer{cfg->source, source->get()};

  TableSuggestion s;
  {
    // The table question comes after the last database call made under this deadline and does not
    // look at it, so a slow answer is not cut off.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto chosen = SelectOnboardTable(ctx, explorer, p, out, table, top, yes);
    if (!chosen) {
      err << chosen.error().Message() << "\n";
      return 1;
    }
    s = std::move(*chosen);
  }
  out << fmt::format("\n선택 테이블: {}\n", s.full_name) << "자동 매핑 후보를 확인하는 중...\n";

  // Stays empty unless the assist succeeded; the approval record then gets a null reply.
  std::optional<onboarding::AIMappingAssistResponse> reply;
  if (mapping_assist) {
    const onboarding::AIAssistClientConfig assist = onboarding::DefaultAIAssistClientConfig();
    if (!assist.Available()) {
      out << "자동 매핑 보조를 사용할 수 없어 기본 후보만 표시합니다.\n";
    } else {
      out.flush();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(45));
      auto r = onboarding::RequestAIMappingAssist(ctx, assist,
                                                  onboarding::BuildAIMappingAssistRequest(cfg->source.db_type, s));
      cancel();
      if (!r) {
        // The cause is not shown: it may carry the service's own words.
        err << "자동 매핑 보조를 사용할 수 없어 기본 후보로 계속합니다.\n";
      } else {
        onboarding::ApplyAIAssistResponse(&s, *r);
        out << "자동 매핑 보조 결과를 후보에 반영했습니다.\n";
        // Moved only after the reply has been applied to the suggestion, since r is no longer
        // usable for that afterwards.
        reply = std::move(*r);
      }
    }
  }
  if (auto st = RefreshOnboardPreview(explorer, s); !st) {
    err << fmt::format("샘플 row 미리보기 생략: {}\n", st.error().Message());
  }
  // Taken after the assist and before the first edit, so the comparison for the record shows the
  // operator's changes and not those of the assist.
  const TableSuggestion baseline = CloneOnboardSuggestion(s);

  // Only an edit starts another pass; all other paths return. At the end of input the edit
  // question resolves to no, so a closed input cannot keep the loop running.
  for (;;) {
    if (auto st = RefreshOnboardPreview(explorer, s); !st) {
      err << fmt::format("샘플 row 미리보기 갱신 실패: {}\n", st.error().Message());
    }
    PrintOnboardApproval(out, s);
    if (!yes && p.Confirm("매핑을 수정하시겠습니까?", false)) {
      EditOnboardMapping(p, s);
      // The review flag is itself a blocking issue, so it has to be brought up to date before the
      // next check.
      RefreshOnboardReviewState(s);
      continue;
    }
    const std::vector<std::string> issues = OnboardBlockingIssues(s);
    if (!issues.empty()) {
      out << "\n승인 전 확인 필요:\n";
      for (const auto& issue : issues) out << "  - " << issue << "\n";
      // With --force the issues are still printed, but the run goes on.
      if (!force) {
        out << "위 항목은 --force 없이는 설정 파일을 생성하지 않습니다.\n";
        out.flush();
        return 1;
      }
    }
    if (!yes) {
      out << "\n";
      if (!p.Confirm("위 매핑으로 Agent 설정을 생성하시겠습니까?", true)) {
        out << "설정 생성이 취소되었습니다.\n";
        return 0;
      }
    }
    // The --approved-by flag wins, then the typed name. Under --yes no question is asked and the
    // name comes from the environment, at worst "unknown".
    std::string approver(base::TrimSpace(approved_by));
    if (approver.empty() && !yes) approver = p.ReadString("승인자명", DefaultApproverName());
    if (approver.empty()) approver = DefaultApproverName();

    // Under --yes an existing file is replaced without a question; otherwise a blank answer or the
    // end of input keeps it.
    if (Exists(output) && !yes &&
        !p.Confirm(fmt::format("{} 파일이 이미 있습니다. 덮어쓰시겠습니까?", output), false)) {
      out << "설정 생성이 취소되었습니다.\n";
      return 0;
    }
    // The file, the approval record and the dry run all use this one object, so they describe the
    // same configuration.
    const config::Config written = onboarding::BuildRuntimeConfig(&*cfg, s);
    if (auto st = onboarding::WriteSuggestedConfig(output, written); !st) {
      err << fmt::format("설정 파일 생성 실패: {}\n", st.error().Message());
      return 1;
    }
    out << fmt::format("\n설정 파일 생성 완료: {}\n", output);

    // A blank path turns the approval record off.
    if (!base::TrimSpace(review_output).empty()) {
      if (Exists(review_output) && !yes &&
          !p.Confirm(fmt::format("{} 파일이 이미 있습니다. 덮어쓰시겠습니까?", review_output), false)) {
        out << "승인 이력 파일 생성이 취소되었습니다.\n";
        // The configuration is already on disk here; declining skips both the record and the dry
        // run.
        return 0;
      }
      if (auto st = RefreshOnboardPreview(explorer, s); !st) {
        err << fmt::format("최종 샘플 row 미리보기 갱신 실패: {}\n", st.error().Message());
      }
      onboarding::OnboardingReviewInput in;
      in.approved_by = approver;
      in.config_path = output;
      in.source = written.source;
      // The input only borrows written and the assist reply, so both must stay alive until the
      // record is built.
      in.config = &written;
      in.suggestion = s;
      in.manual_changes = onboarding::CompareSuggestionChanges(baseline, s);
      in.ai_reply = reply ? &*reply : nullptr;
      in.approved_at = onboarding::LocalNow();
      auto record = onboarding::BuildOnboardingReviewRecord(in);
      if (!record) {
        err << fmt::format("승인 이력 생성 실패: {}\n", record.error().Message());
        return 1;
      }
      base::JSONWriter w;
      onboarding::WriteOnboardingReviewRecord(w, *record);
      if (auto st = onboarding::WritePrettyJSON(review_output, w); !st) {
        err << fmt::format("승인 이력 파일 생성 실패: {}\n", st.error().Message());
        return 1;
      }
      out << fmt::format("승인 이력 파일 생성 완료: {}\n", review_output);
    }

    if (!skip_test_poll) {
      out << "\n승인된 설정으로 test-poll dry-run을 실행합니다.\n";
      out.flush();
      // Clamped before narrowing, so that 3000000000 becomes 2147483647 instead of wrapping to a
      // negative number.
      const int limit = static_cast<int>(std::clamp<int64_t>(dry_run_limit, INT32_MIN, INT32_MAX));
      auto [result, st] = testpoll::NewRunner(written, out, limit, false).Run();
      if (!st) {
        err << fmt::format("test-poll 실패: {}\n", st.error().Message());
        return 1;
      }
    }
    out << fmt::format("\n다음 단계:\n  AGENT_CONFIG={} agent run\n  agent install-service --config {}\n", output,
                       output);
    out.flush();
    return 0;
  }
}

}  // namespace agentx::setup
