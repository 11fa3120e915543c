// Canonicalize on arbitrary bytes: never crashes, and whatever it accepts
// comes out as a fixed point.
#include <cstdlib>

#include "agentx/release/canonical_json.h"
#include "agentx/release/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = agentx::release::Canonicalize(in);
  if (out) {
    auto again = agentx::release::Canonicalize(*out);
    if (!again || *again != *out) std::abort();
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
  return {"\\u", "\\uD83D", "\\uDE00", "\\uDC00", "e+", "e-", "1e308", "-0", "true", "false", "null",
          "\":", "\",", "{}", "[]", "\xEF\xBB\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
}
