// Canonicalize on arbitrary bytes: never crashes; whatever it accepts is
// valid JSON to an independent parser (nlohmann), means the same value
// there (numbers as doubles), and comes out as a fixed point.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agentx/release/canonical_json.h"
#include "agentx/release/fuzz/fuzz_target.h"

namespace {

int Depth(std::string_view s) {
  int depth = 0, max = 0;
  for (char c : s) {
    if (c == '[' || c == '{') max = std::max(max, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return max;
}

bool SameValue(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameValue(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = agentx::release::Canonicalize(in);
  if (!out) return 0;
  auto again = agentx::release::Canonicalize(*out);
  if (!again || *again != *out) std::abort();
  // The comparison recurses; bound it (the input's bracket count
  // over-estimates the depth, which only skips more inputs).
  if (Depth(in) <= 64) {
    auto a = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    auto b = nlohmann::json::parse(*out, nullptr, false);
    if (a.is_discarded() || b.is_discarded() || !SameValue(a, b)) std::abort();
  }
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  return {
      R"({"b":1,"a":[true,null,"x"],"c":{"d":-1.5e-7,"e":"\u00e9\uD83D\uDE00"}})",
      R"([1.0, 1E2, 0.000001, 123e18, 1e21, -0.0, 1e400, "\u001f\/"])",
      "{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2,\"a\":{\"a\":{\"a\":[[[]]]}}}",
      R"("\uD800\uDC00" {} [] 1)",
      "  \"only a string\"  ",
  };
}

std::vector<std::string> FuzzDictionary() {
  return {"\\u",   "\\uD83D", "\\uDE00", "\\uDC00", "e+", "e-", "1e308",        "-0",           "true",
          "false", "null",    "\":",     "\",",     "{}", "[]", "\xEF\xBB\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
}
