// The `onboard` command: the reviewed, interactive form of discovery. It
// picks a table, optionally lets the mapping-assist service improve the
// mapping, presents it for approval with sample values masked, takes the
// operator's edits and will not go on with open blocking problems unless
// --force is given. Once approved it saves the configuration (a new file is
// 0600) and the password-free review record, then tries one poll that only
// reads.
//
// Only reads the customer database. One thread, one operator.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agentx/onboarding/explorer.h"
#include "agentx/onboarding/records.h"
#include "agentx/setup/prompter.h"
#include "base/context.h"
#include "base/log.h"

namespace agentx::setup {

// The blocking issues in their fixed order, each text once.
std::vector<std::string> OnboardBlockingIssues(const onboarding::TableSuggestion& s);
// Blank, or wrapped in "__" on both sides (after trimming).
bool UnresolvedMappingValue(std::string_view value);
// USER, then USERNAME (trimmed, non-blank), else "unknown".
std::string DefaultApproverName();
// An independent copy through the suggestion's JSON form.
onboarding::TableSuggestion CloneOnboardSuggestion(const onboarding::TableSuggestion& s);

base::Result<onboarding::TableSuggestion> SelectOnboardTable(const base::Context& ctx,
                                                             const onboarding::Explorer& explorer, Prompter& p,
                                                             std::ostream& out, const std::string& table, int64_t top,
                                                             bool yes);

struct OnboardIO {
  std::istream* in = nullptr;
  int in_fd = -1;  // the descriptor behind `in`, for echo control
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::shared_ptr<base::log::Sink> log_sink;
};

int RunOnboard(const std::vector<std::string>& args, const OnboardIO& io);

}  // namespace agentx::setup
