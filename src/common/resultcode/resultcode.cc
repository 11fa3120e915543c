#include "common/resultcode/resultcode.h"

#include <array>

#include "base/text.h"

namespace resultcode {

bool IsSuccess(std::string_view code) {
  code = base::TrimSpace(code);
  static constexpr std::array<std::string_view, 8> kSuccess = {"0", "6", "0000", "1000", "1800", "7830", "7831", "MS03"};
  for (auto s : kSuccess) {
    if (code == s) return true;
  }
  return false;
}

}  // namespace resultcode
