#include "common/resultcode/resultcode.h"

#include <array>

namespace resultcode {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

bool IsSuccess(std::string_view code) {
  while (!code.empty() && IsSpace(code.front())) code.remove_prefix(1);
  while (!code.empty() && IsSpace(code.back())) code.remove_suffix(1);
  static constexpr std::array<std::string_view, 8> kSuccess = {"0", "6", "0000", "1000", "1800", "7830", "7831", "MS03"};
  for (auto s : kSuccess) {
    if (code == s) return true;
  }
  return false;
}

}  // namespace resultcode
