/*
 * Runs the menu-driven editor and writes its result. EditConfig loops over a section menu and
 * hands the same Config to one section editor at a time, which prompts with the current values and
 * assigns the answers in memory. The file stays as it was until the operator leaves the menu and
 * confirms. The whole record is then encoded, sealed if the path names an encrypted file, and
 * passed to WritePrivateFile, so edits from several sections land in one write.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "agentx/cfgcmd/cfgcmd.h"
#include "agentx/cfgcrypt/cfgcrypt.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "fmt/format.h"

namespace agentx::cfgcmd {
namespace {

// Standard field names that the delete action of EditFieldMap refuses to remove. Changing the
// column one of them maps to is still allowed.
constexpr std::array<std::string_view, 6> kRequiredFields = {"seq",   "status",   "msg_type",
                                                             "phone", "callback", "message"};
// The menu order is also the index order: EditDatabase uses the number returned by ReadChoice
// directly as an index into this list.
const std::vector<std::string> kDBTypes = {"mysql", "mariadb", "postgres", "mssql", "oracle"};

// Accepts a whole decimal number and nothing around it. std::from_chars takes no plus sign, so one
// is stripped first: "+5" gives 5, while "", "+", "5x" and values beyond int64_t give nullopt.
std::optional<int64_t> ParseWhole(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The end pointer must reach the last byte, so "1.5x" is refused, although strtod itself skips
  // leading blanks. ERANGE catches values a double cannot hold, which is why errno is cleared
  // before the call.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

void PrintMap(Prompter& p, const config::StringMap& m) {
  for (const auto& [k, v] : m) p.Print(fmt::format("    {:<18} -> {}\n", k, v));
}

// Offers the current value as the default. An answer that does not parse leaves `d` as it was,
// without a message.
void EditDuration(Prompter& p, std::string_view label, base::Duration& d) {
  std::string answer = p.ReadString(label, base::FormatDuration(d));
  if (auto v = base::ParseDuration(answer)) d = *v;
}

void EditPositive(Prompter& p, std::string_view label, int& n) {
  std::string answer = p.ReadString(label, std::to_string(n));
  auto v = ParseWhole(answer);
  // The range is checked on the 64-bit value before narrowing. Zero, a negative number, text or
  // anything above 2147483647 keeps the old setting.
  if (v && *v > 0 && *v <= INT32_MAX) n = static_cast<int>(*v);
}

void EditGateway(config::Config& c, Prompter& p) {
  p.Print("\n[Gateway 설정 편집]\n");
  c.gateway.host = p.ReadString("호스트", c.gateway.host);
  c.gateway.port = static_cast<int>(p.ReadInt("포트", c.gateway.port));
  // The mask is for the prompt, and the real token is passed beside it as a separate argument. An
  // unset token gives an empty string here, not the placeholder text MaskString would return.
  const std::string masked = c.gateway.token.empty() ? "" : MaskString(c.gateway.token, false);
  c.gateway.token = p.ReadSecret("토큰", masked, c.gateway.token);
  c.gateway.use_tls = p.Confirm("TLS 사용?", c.gateway.use_tls);
  p.Result(true, "Gateway 설정 수정 완료");
}

void EditDatabase(config::Config& c, Prompter& p) {
  p.Print("\n[DB 설정 편집]\n");
  // A loaded type that matches no entry exactly leaves the default at 0, which is mysql.
  // "postgres" gives 2.
  size_t def = 0;
  for (size_t i = 0; i < kDBTypes.size(); ++i) {
    if (c.source.db_type == kDBTypes[i]) def = i;
  }
  c.source.db_type = kDBTypes[p.ReadChoice("DB 타입", kDBTypes, def)];
  c.source.host = p.ReadString("호스트", c.source.host);
  c.source.port = static_cast<int>(p.ReadInt("포트", c.source.port));
  c.source.database = p.ReadString("데이터베이스", c.source.database);
  c.source.username = p.ReadString("사용자명", c.source.username);
  // The stored password is not shown, and it is replaced only after an explicit yes, so stepping
  // through the section keeps it.
  if (p.Confirm("비밀번호 변경?", false)) c.source.password = p.ReadPassword("새 비밀번호");
  p.Result(true, "DB 설정 수정 완료");
}

void EditTable(config::Config& c, Prompter& p) {
  p.Print("\n[테이블 설정 편집]\n");
  c.table = p.ReadString("테이블명", c.table);
  c.order_by = p.ReadString("ORDER BY", c.order_by);
  c.send_time_column = p.ReadString("예약발송 컬럼 (없으면 빈칸)", c.send_time_column);
  c.where_extra = p.ReadString("추가 WHERE 조건 (없으면 빈칸)", c.where_extra);
  p.Result(true, "테이블 설정 수정 완료");
}

// Edits the map in place through a reference, so each action takes effect at once and the next one
// sees it. Leaving the loop has no undo; only declining the final save in EditConfig keeps the
// changes out of the file.
void EditFieldMap(config::Config& c, Prompter& p) {
  p.Print("\n[필드 매핑 편집]\n");
  auto& m = c.field_map;
  p.Print("  현재 매핑:\n");
  PrintMap(p, m);
  const std::vector<std::string> actions = {"필드 수정", "필드 추가", "필드 삭제", "편집 완료"};
  while (true) {
    p.Print("\n  작업을 선택하세요:\n");
    // The default is the finish entry, so an operator with nothing to change does not stay in the
    // loop.
    const size_t choice = p.ReadChoice("작업", actions, 3);
    if (choice == 3) break;
    if (choice == 0) {
      std::string name = p.ReadString("수정할 표준 필드명", "");
      if (name.empty()) continue;
      auto it = m.find(name);
      if (it == m.end()) {
        p.Result(false, fmt::format("필드 '{}'이(가) 없습니다", name));
        continue;
      }
      it->second = p.ReadString(fmt::format("{} -> 새 컬럼명", name), it->second);
      p.Result(true, fmt::format("{} -> {}", name, it->second));
    } else if (choice == 1) {
      std::string name = p.ReadString("추가할 표준 필드명", "");
      std::string column = p.ReadString("DB 컬럼명", "");
      // Both questions are asked before either answer is checked, and a blank in one of them drops
      // the addition silently.
      if (name.empty() || column.empty()) continue;
      // Adding a name that is already mapped overwrites its column.
      m[name] = column;
      p.Result(true, fmt::format("추가: {} -> {}", name, column));
    } else {
      std::string name = p.ReadString("삭제할 표준 필드명", "");
      if (name.empty()) continue;
      // The required names are tested before the erase, so a refused deletion leaves the map
      // untouched.
      if (std::find(kRequiredFields.begin(), kRequiredFields.end(), std::string_view(name)) != kRequiredFields.end()) {
        p.Result(false, fmt::format("'{}'는 필수 필드이므로 삭제할 수 없습니다", name));
      } else if (m.erase(name) > 0) {
        p.Result(true, fmt::format("삭제: {}", name));
      } else {
        p.Result(false, fmt::format("필드 '{}'이(가) 없습니다", name));
      }
    }
  }
  p.Result(true, "필드 매핑 편집 완료");
}

void EditStatusValues(config::Config& c, Prompter& p) {
  p.Print("\n[상태값 편집]\n");
  auto& s = c.status_values;
  s.pending = p.ReadString("pending 값", s.pending);
  s.claimed = p.ReadString("claimed 값", s.claimed);
  s.sent = p.ReadString("sent 값", s.sent);
  s.done = p.ReadString("done 값", s.done);
  s.failed = p.ReadString("failed 값", s.failed);
  p.Result(true, "상태값 편집 완료");
}

void EditMsgTypeValues(config::Config& c, Prompter& p) {
  p.Print("\n[메시지 타입 편집]\n");
  auto& m = c.msg_type_values;
  p.Print("  현재 설정:\n");
  PrintMap(p, m);
  // Asks about the standard keys only. Other keys in the map were listed above but pass through
  // unchanged.
  for (std::string_view key : config::kStandardMsgTypeKeys) {
    const std::string k(key);
    auto it = m.find(k);
    const std::string current = it == m.end() ? "" : it->second;
    // Blank removes the key; the end of the input keeps it.
    auto answer = p.ReadAnswer(fmt::format("{} 값 (빈칸=삭제)", key), current);
    if (!answer) continue;
    if (answer->empty()) {
      m.erase(k);
    } else {
      m[k] = *answer;
    }
  }
  p.Result(true, "메시지 타입 편집 완료");
}

void EditSettings(config::Config& c, Prompter& p) {
  p.Print("\n[운영 설정 편집]\n");
  c.agent_id = p.ReadString("Agent ID", c.agent_id);
  EditDuration(p, "poll_interval (예: 1s, 500ms)", c.poll_interval);
  EditPositive(p, "batch_size", c.batch_size);
  EditPositive(p, "send_concurrency", c.send_concurrency);
  EditPositive(p, "report_concurrency", c.report_concurrency);
  EditDuration(p, "poll_timeout", c.poll_timeout);
  EditDuration(p, "claimed_recovery", c.claimed_recovery);
  EditDuration(p, "claimed_max_age", c.claimed_max_age);
  if (p.Confirm("재연결 설정 편집?", false)) {
    EditDuration(p, "reconnect.initial_delay", c.reconnect.initial_delay);
    EditDuration(p, "reconnect.max_delay", c.reconnect.max_delay);
    std::string answer = p.ReadString("reconnect.multiplier", fmt::format("{:.1f}", c.reconnect.multiplier));
    // The multiplier has to be at least 1. A smaller number, NaN or unreadable text keeps the
    // previous one.
    if (auto v = ParseNumber(answer); v && *v >= 1) c.reconnect.multiplier = *v;
    c.reconnect.max_retries = static_cast<int>(p.ReadInt("reconnect.max_retries (0=무제한)", c.reconnect.max_retries));
  }
  auto& v = c.validation;
  v.enabled = p.Confirm("메시지 검증 활성화?", v.enabled);
  // With validation off the detailed switches are not asked for and keep their values, so they are
  // still there when it is turned on again.
  if (v.enabled) {
    v.phone_check = p.Confirm("  전화번호 검증?", v.phone_check);
    v.callback_check = p.Confirm("  발신번호 검증?", v.callback_check);
    v.duplicate_check = p.Confirm("  중복 검사?", v.duplicate_check);
    v.trim = p.Confirm("  메시지 trim?", v.trim);
  }
  p.Result(true, "운영 설정 편집 완료");
}

}  // namespace

base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  base::ReplaceOptions opt;
  opt.new_mode = 0600;
  // An existing file's mode is kept but cut down by the mask below: 0644 & 0770 gives 0640. A file
  // that did not exist gets 0600.
  opt.keep_existing = true;
  opt.keep_mask = 0770;  // the plain text is never left readable by others
  return base::ReplaceFile(path, data, opt);
}

base::Status EditConfig(config::Config& cfg, const std::string& path, Prompter& p) {
  p.StepHeader(1, 1, "설정 편집");
  // The positions here must match the case numbers below, and the save entry has to stay last
  // because both the default and the loop exit use menu.size() - 1.
  const std::vector<std::string> menu = {"gateway",       "database",        "table",    "field_map",
                                         "status_values", "msg_type_values", "settings", "저장 및 종료"};
  while (true) {
    p.Print("\n편집할 섹션을 선택하세요:\n");
    // Saving is the default choice, which lets the loop finish when the input has ended.
    const size_t choice = p.ReadChoice("섹션", menu, menu.size() - 1);
    if (choice == menu.size() - 1) break;
    switch (choice) {
      case 0:
        EditGateway(cfg, p);
        break;
      case 1:
        EditDatabase(cfg, p);
        break;
      case 2:
        EditTable(cfg, p);
        break;
      case 3:
        EditFieldMap(cfg, p);
        break;
      case 4:
        EditStatusValues(cfg, p);
        break;
      case 5:
        EditMsgTypeValues(cfg, p);
        break;
      // Only index 6, the settings entry, gets here, since 7 has already left the loop.
      default:
        EditSettings(cfg, p);
        break;
    }
  }
  // Declining leaves the file alone, but the caller's `cfg` still holds the edits.
  if (!p.Confirm("변경사항을 저장하시겠습니까?", true)) {
    p.Result(false, "변경사항이 저장되지 않았습니다");
    return base::Ok();
  }
  std::string data = config::EncodeYAML(cfg);
  // The path's ending decides whether to seal. Loading the key and encrypting both come before the
  // write, so a failure in either leaves the old file in place.
  if (cfgcrypt::IsEncrypted(path)) {
    auto key = cfgcrypt::LoadKey(cfgcrypt::KeyPath(path));
    if (!key) return base::Fail(base::Wrap(key.error(), "키 로드 실패"));
    auto sealed = cfgcrypt::Encrypt(*key, data);
    if (!sealed) return base::Fail(base::Wrap(sealed.error(), "암호화 실패"));
    data = std::move(*sealed);
  }
  if (auto st = WritePrivateFile(path, data); !st) return base::Fail(base::Wrap(st.error(), "파일 저장 실패"));
  p.Result(true, fmt::format("설정 저장 완료: {}", path));
  return base::Ok();
}

}  // namespace agentx::cfgcmd
