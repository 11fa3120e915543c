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
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "kvel/v1/kvel.pb.h"

namespace agentx::relay {

using ReportSink = std::function<base::Status(const kvel::v1::ReportMessage&)>;
// Applies several reports of one profile; one outcome per report, in order.
using ReportBatchSink = std::function<std::vector<base::Status>(std::span<const kvel::v1::ReportMessage>)>;

class ReportRouter {
 public:
  struct Profile {
    std::string id;  // may be empty
    ReportSink one;
    ReportBatchSink many;
  };
  // Profiles in order; each takes single reports and batches.
  explicit ReportRouter(std::vector<Profile> profiles);
  // `sinks` in profile order; `index` maps non-empty profile ids to sinks.
  // Batches then go through the sinks one report at a time.
  ReportRouter(std::vector<ReportSink> sinks, std::map<std::string, ReportSink, std::less<>> index)
      : sinks_(std::move(sinks)), index_(std::move(index)) {}

  // `report` may be null (a missing report).
  base::Status Route(const kvel::v1::ReportMessage* report) const;
  base::Status Route(const kvel::v1::ReportMessage& report) const { return Route(&report); }
  // Splits a batch by profile, keeping each profile's reports in their
  // order; one outcome per report, in the batch's order.
  std::vector<base::Status> RouteBatch(std::span<const kvel::v1::ReportMessage> reports) const;

 private:
  // The batch sink of the profile that owns `report`, or null.
  const ReportBatchSink* BatchSinkOf(const kvel::v1::ReportMessage& report) const;

  std::vector<ReportSink> sinks_;
  std::map<std::string, ReportSink, std::less<>> index_;
  std::vector<ReportBatchSink> batch_sinks_;  // beside sinks_, when given
  std::map<std::string, size_t, std::less<>> batch_index_;
};

}  // namespace agentx::relay
