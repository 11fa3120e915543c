// Hands every incoming report to the poller whose profile sent the message.
//
// With one poller every report goes to it. With several, the report's
// source_seq must read "<profile id>:<key>" with a known profile id;
// anything else is refused: no acknowledgement goes out, so the report comes
// back after the next handshake. The router is immutable once built and may be
// called from every report worker at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::relay {

using ReportSink = std::function<base::Status(const kvel::v1::ReportMessage&)>;

class ReportRouter {
 public:
  // `sinks` in profile order; `index` maps non-empty profile ids to sinks.
  ReportRouter(std::vector<ReportSink> sinks, std::map<std::string, ReportSink, std::less<>> index)
      : sinks_(std::move(sinks)), index_(std::move(index)) {}

  // `report` may be null (a missing report).
  base::Status Route(const kvel::v1::ReportMessage* report) const;
  base::Status Route(const kvel::v1::ReportMessage& report) const { return Route(&report); }

 private:
  const std::vector<ReportSink> sinks_;
  const std::map<std::string, ReportSink, std::less<>> index_;
};

}  // namespace agentx::relay
