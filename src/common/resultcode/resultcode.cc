/*
 * Classifies gateway codes by trimming them and looking them up in a set of strings built once, on
 * first use.
 */
#include "common/resultcode/resultcode.h"

#include "base/text.h"

namespace resultcode {

const std::set<std::string, std::less<>>& SuccessCodes() {
  static const std::set<std::string, std::less<>> kCodes = {"0", "6", "0000", "1000", "1800", "7830", "7831", "MS03"};
  return kCodes;
}

bool IsSuccess(std::string_view code) { return Classify(code, SuccessCodes()) == ResultClass::kSuccess; }

ResultClass Classify(std::string_view code, const std::set<std::string, std::less<>>& codes) {
  code = base::TrimSpace(code);
  if (code.empty()) return ResultClass::kNone;
  // The set's transparent std::less<> lets contains take the string_view without building a
  // std::string.
  return codes.contains(code) ? ResultClass::kSuccess : ResultClass::kFailure;
}

}  // namespace resultcode
