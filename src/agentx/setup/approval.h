// The approval screen of `onboard` and the editors behind its edit menu.
// The screen shows what the operator approves: the table, every field with
// its column, confidence and (masked) samples, the risks, status values,
// policies, the codes per message type and the first rows with values masked. The editors change
// the working suggestion in place; nothing is written here. The screen and
// the editors cannot fail: at the end of the input every question takes its
// default, so the menu and the editors end by themselves.
#pragma once

#include <ostream>
#include <string_view>

#include "agentx/onboarding/records.h"
#include "agentx/setup/prompter.h"

namespace agentx::setup {

void PrintOnboardApproval(std::ostream& out, const onboarding::TableSuggestion& s);
void PrintOnboardField(std::ostream& out, const std::string& field, bool required,
                       const onboarding::TableSuggestion& s);
void PrintOnboardPreviewRows(std::ostream& out, const onboarding::TableSuggestion& s);
void PrintOnboardColumns(std::ostream& out, const onboarding::TableSuggestion& s);

// The edit menu, repeated until the operator leaves it.
void EditOnboardMapping(Prompter& p, onboarding::TableSuggestion& s);
void EditOnboardFieldMap(Prompter& p, onboarding::TableSuggestion& s);
void EditOnboardStatusValues(Prompter& p, onboarding::TableSuggestion& s);
void EditOnboardMsgTypeValues(Prompter& p, onboarding::TableSuggestion& s);
void EditOnboardSendTimeColumn(Prompter& p, onboarding::TableSuggestion& s);
void EditOnboardKakaoPayloadMap(Prompter& p, onboarding::TableSuggestion& s);

// Missing required fields recomputed from the field map; review needed
// exactly while missing or low-confidence fields remain.
void RefreshOnboardReviewState(onboarding::TableSuggestion& s);

}  // namespace agentx::setup
