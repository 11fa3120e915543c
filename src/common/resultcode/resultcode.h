// Gateway result codes shared by the relay and its tools.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace resultcode {

// The fixed set of codes the gateway uses for delivered messages. Only this
// set decides success; settings merely pick the value stored for it.
const std::set<std::string, std::less<>>& SuccessCodes();

// True for a success code, compared after trimming white space; an empty
// code is a failure.
bool IsSuccess(std::string_view code);

enum class ResultClass { kNone = 0, kSuccess = 1, kFailure = 2 };

// kNone for a blank code, kSuccess for a member of `codes` (exact, case
// sensitive, after trimming), kFailure for anything else.
ResultClass Classify(std::string_view code, const std::set<std::string, std::less<>>& codes);

// The gateway's own Kakao fallbacks, delivered as SMS ("7830") or LMS
// ("7831"); both count as success.
inline constexpr std::string_view kKakaoFallbackSMS = "7830";
inline constexpr std::string_view kKakaoFallbackLMS = "7831";

}  // namespace resultcode
