/*
 * Picks a sink by the text before the first colon of source_seq, or skips that lookup when there
 * is a single profile. Route handles one report; RouteBatch groups reports by profile, calls each
 * group's batch sink once, and falls back to Route where no batch sink applies. Both maps and both
 * vectors are filled only at construction, and the batch map stores positions in batch_sinks_.
 */
#include "agentx/relay/report_router.h"

#include <algorithm>
#include <string_view>

namespace agentx::relay {

ReportRouter::ReportRouter(std::vector<Profile> profiles) {
  for (Profile& p : profiles) {
    // A profile with an empty id gets no map entry, so it can be reached only when it is the sole
    // profile.
    if (!p.id.empty()) {
      index_.emplace(p.id, p.one);
      // The size before the push below is this profile's position: 0 for the first, 1 for the
      // second. With duplicate ids both maps keep the first profile, as emplace does not
      // overwrite.
      batch_index_.emplace(p.id, batch_sinks_.size());
    }
    sinks_.push_back(std::move(p.one));
    batch_sinks_.push_back(std::move(p.many));
  }
}

base::Status ReportRouter::Route(const kvel::v1::ReportMessage* report) const {
  if (sinks_.size() == 1) {
    if (report == nullptr) return base::Fail(base::NewError("report 비어있음"));
    return sinks_[0](*report);
  }
  if (report == nullptr) return base::Fail(base::NewError("report 비어있음"));
  const std::string& seq = report->source_seq();
  size_t colon = seq.find(':');
  if (colon != std::string::npos) {
    // For "b:17" the key is "b". The map's transparent comparison lets the lookup take a
    // string_view without building a string.
    auto it = index_.find(std::string_view(seq).substr(0, colon));
    if (it != index_.end()) return it->second(*report);
  }
  return base::Fail(base::Errorf("report source_seq 프로파일 라우팅 실패: source_seq={}", seq));
}

const ReportBatchSink* ReportRouter::BatchSinkOf(const kvel::v1::ReportMessage& report) const {
  if (batch_sinks_.size() == 1) return &batch_sinks_[0];
  const std::string& seq = report.source_seq();
  size_t colon = seq.find(':');
  if (colon == std::string::npos) return nullptr;
  auto it = batch_index_.find(std::string_view(seq).substr(0, colon));
  return it == batch_index_.end() ? nullptr : &batch_sinks_[it->second];
}

std::vector<base::Status> ReportRouter::RouteBatch(std::span<const kvel::v1::ReportMessage> reports) const {
  std::vector<base::Status> out;
  out.reserve(reports.size());
  // The constructor that takes plain sinks leaves batch_sinks_ empty, which leads here.
  if (batch_sinks_.empty() || batch_sinks_.size() != sinks_.size()) {
    for (const auto& r : reports) out.push_back(Route(r));
    return out;
  }
  if (batch_sinks_.size() == 1 && batch_sinks_[0]) {
    out = batch_sinks_[0](reports);
    // Keeps one outcome per report: three reports with two outcomes get a failure as the third,
    // and surplus outcomes are cut.
    out.resize(reports.size(), base::Fail(base::NewError("report batch handler gave no outcome")));
    return out;
  }
  out.assign(reports.size(), base::Ok());
  // Group by profile, in the order each profile first appears.
  std::vector<std::pair<const ReportBatchSink*, std::vector<size_t>>> groups;
  for (size_t i = 0; i < reports.size(); ++i) {
    const ReportBatchSink* sink = BatchSinkOf(reports[i]);
    // Without an owner or a usable batch function, Route supplies either the single sink's outcome
    // or the routing error, for this report alone.
    if (sink == nullptr || !*sink) {
      out[i] = Route(reports[i]);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == sink; });
    if (g == groups.end()) g = groups.insert(groups.end(), {sink, {}});
    g->second.push_back(i);
  }
  // For b:1, a:2, zz:3, b:bad, a:4 the groups are b with {0, 3} and a with {1, 4}. The reports are
  // copied because a span needs contiguous elements, and idx leads each outcome back to its batch
  // position.
  for (auto& [sink, idx] : groups) {
    std::vector<kvel::v1::ReportMessage> part;
    part.reserve(idx.size());
    for (size_t i : idx) part.push_back(reports[i]);
    std::vector<base::Status> got = (*sink)(std::span<const kvel::v1::ReportMessage>(part));
    for (size_t k = 0; k < idx.size(); ++k) {
      out[idx[k]] =
          k < got.size() ? std::move(got[k]) : base::Fail(base::NewError("report batch handler gave no outcome"));
    }
  }
  return out;
}

}  // namespace agentx::relay
