#include "agentx/relay/report_router.h"

#include <string_view>

namespace agentx::relay {

base::Status ReportRouter::Route(const kvel::v1::ReportMessage* report) const {
  if (sinks_.size() == 1) {
    if (report == nullptr) return base::Fail(base::NewError("report 비어있음"));
    return sinks_[0](*report);
  }
  if (report == nullptr) return base::Fail(base::NewError("report 비어있음"));
  const std::string& seq = report->source_seq();
  size_t colon = seq.find(':');
  if (colon != std::string::npos) {
    auto it = index_.find(std::string_view(seq).substr(0, colon));
    if (it != index_.end()) return it->second(*report);
  }
  return base::Fail(base::Errorf("report source_seq 프로파일 라우팅 실패: source_seq={}", seq));
}

}  // namespace agentx::relay
