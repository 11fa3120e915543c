#include "agentx/resender/resender.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace agentx::resender {

namespace {

// Gateway result codes that never call for a fallback.
bool NeverResent(std::string_view code) { return code.empty() || code == "0" || code == "1000" || code == "1800"; }

std::string Upper(std::string_view s) { return base::ToUpperASCII(s); }

}  // namespace

Resender::Resender(const config::Config& cfg, db::SourceDBClient* db, const base::log::Logger& logger)
    : cfg_(cfg), db_(db), dialect_(cfg.source.db_type), logger_(logger.With({{"component", "resender"}})) {}

const std::string* Resender::Mapped(std::string_view key) const {
  auto it = cfg_.field_map.find(std::string(key));
  return it == cfg_.field_map.end() ? nullptr : &it->second;
}

bool Resender::ResendDue(std::string_view code) const {
  if (NeverResent(code)) return false;
  const auto& codes = cfg_.kakao_failover.failover_codes;
  if (!codes.empty()) return std::find(codes.begin(), codes.end(), code) != codes.end();
  return code.size() >= 4 && code.front() == '7';
}

std::string Resender::DetermineResendMsgType(std::string_view failover_type) const {
  std::string t = Upper(failover_type);
  const bool lms = t == "L" || t == "B";
  auto it = cfg_.msg_type_values.find(lms ? "lms" : "sms");
  if (it != cfg_.msg_type_values.end()) return it->second;
  return lms ? "L" : "S";
}

std::string Resender::DetermineResendContent(const Lookup& col, std::string_view failover_type) const {
  std::string t = Upper(failover_type);
  if (t == "A" || t == "B") {
    if (const std::string* alt = Mapped("kakao_alt_msg")) {
      std::string_view v = col(*alt);
      if (!v.empty()) return std::string(v);
    }
  }
  if (const std::string* msg = Mapped("message")) return std::string(col(*msg));
  return "";
}

InsertQuery Resender::BuildInsertQuery(std::string_view table, const Lookup& col, std::string_view msg_type,
                                       std::string_view content, std::string_view source_seq) const {
  std::vector<std::string> columns;
  InsertQuery q;
  auto add = [&](const std::string& column, std::string_view value) {
    columns.push_back(column);
    q.args.emplace_back(value);
  };
  auto from_row = [&](std::string_view key, bool only_when_set) {
    const std::string* c = Mapped(key);
    if (!c) return;
    std::string_view v = col(*c);
    if (only_when_set && v.empty()) return;
    add(*c, v);
  };
  from_row("phone", false);
  from_row("callback", false);
  if (const std::string* c = Mapped("message")) add(*c, content);
  if (const std::string* c = Mapped("msg_type")) add(*c, msg_type);
  if (const std::string* c = Mapped("status")) add(*c, cfg_.status_values.pending);
  for (std::string_view key : {"title", "bill_id", "sender_code", "extra_1", "extra_2", "extra_3", "file_name1",
                               "file_name2", "file_name3", "file_name4", "file_name5"}) {
    from_row(key, true);
  }
  if (const std::string* c = Mapped("k_oriseq")) add(*c, source_seq);
  if (const std::string* c = Mapped("k_resyes")) add(*c, "Y");

  std::string names, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
  }
  q.query = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks);
  return q;
}

bool Resender::Reserve(const std::string& seq, bool* already_done) {
  std::lock_guard lk(done_mu_);
  *already_done = done_.contains(seq);
  if (*already_done || running_.contains(seq)) return false;
  running_.insert(seq);
  return true;
}

void Resender::Finish(const std::string& seq, bool inserted) {
  std::lock_guard lk(done_mu_);
  running_.erase(seq);
  if (!inserted) return;
  if (done_.insert(seq).second) done_order_.push_back(seq);
  while (done_order_.size() > kResentKeysKept) {
    done_.erase(done_order_.front());
    done_order_.pop_front();
  }
}

base::Status Resender::Handle(const base::Context& ctx, const kvel::v1::ReportMessage& report, const Lookup& col) {
  const std::string& code = report.result_code();
  const std::string& seq = report.source_seq();
  if (!ResendDue(code)) {
    skip_count_.fetch_add(1);
    return base::Ok();
  }
  std::string type;
  if (const std::string* c = Mapped("kakao_failover")) type = col(*c);
  if (type.empty() || type == "N" || type == "0") {
    skip_count_.fetch_add(1);
    logger_.Debug("카카오 Failover 스킵: failover 타입 비활성", {{"seq", seq}, {"type", type}});
    return base::Ok();
  }
  bool already_done = false;
  if (!Reserve(seq, &already_done)) {
    if (already_done) {
      // A replayed report: the resend row of this key is already in.
      skip_count_.fetch_add(1);
      logger_.Debug("카카오 Failover 스킵: 이미 재전송 등록됨", {{"seq", seq}});
      return base::Ok();
    }
    // The same report is being handled by another worker; let the gateway
    // deliver it again rather than answer before that INSERT is known.
    return base::Fail(base::Errorf("카카오 Failover 재전송 처리 중: seq={}", seq));
  }
  std::string msg_type = DetermineResendMsgType(type);
  std::string content = DetermineResendContent(col, type);
  const std::string& table = cfg_.kakao_failover.resend_table.empty() ? cfg_.table : cfg_.kakao_failover.resend_table;
  InsertQuery q = BuildInsertQuery(table, col, msg_type, content, seq);
  std::vector<sqldb::Value> args(q.args.begin(), q.args.end());
  auto r = db_->ExecContext(ctx, dialect_.Rebind(q.query), args);
  Finish(seq, r.has_value());
  if (!r) return base::Fail(base::Wrap(r.error(), "카카오 Failover INSERT 실패"));
  resend_count_.fetch_add(1);
  logger_.Info(
      "카카오 Failover 재전송 등록",
      {{"originalSeq", seq}, {"failoverType", type}, {"newMsgType", msg_type}, {"table", table}, {"resultCode", code}});
  return base::Ok();
}

base::Status Resender::HandleKakaoFailure(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                          const RowMap& row) {
  return Handle(ctx, report, [&row](std::string_view column) -> std::string_view {
    auto it = row.find(std::string(column));
    return it == row.end() ? std::string_view() : std::string_view(it->second);
  });
}

base::Status Resender::HandleKakaoFailureRow(const base::Context& ctx, const kvel::v1::ReportMessage& report,
                                             const fieldmap::Row& row) {
  return Handle(ctx, report, [&row](std::string_view column) { return row.Text(column); });
}

std::pair<int64_t, int64_t> Resender::ResendStats() const { return {resend_count_.load(), skip_count_.load()}; }

}  // namespace agentx::resender
