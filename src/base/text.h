// Go's text conventions: %q quoting, float %v, Unicode white space,
// UTF-8 decoding and repair. Peers and operators see these forms, so they
// must match Go's output byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes consumed; 0 only at the end of the text
};

// Go's utf8.DecodeRuneInString(s[pos:]): invalid or truncated encodings,
// surrogates and overlong forms give {kRuneError, 1}; pos at the end gives
// {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);

// Go's utf8.AppendRune: invalid runes (surrogates, > U+10FFFF) append U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Go's utf8.RuneCountInString: each invalid byte counts as one rune.
size_t RuneCount(std::string_view s);
// Go's strings.ToValidUTF8: each run of invalid bytes becomes one
// `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Go's strconv.Quote (and fmt's %q for strings).
std::string Quote(std::string_view s);
// Go's strconv.IsPrint (approximation from Unicode categories).
bool IsPrint(char32_t r);

// Go's fmt %v for a float64, i.e. strconv.FormatFloat(v, 'g', -1, 64):
// shortest digits that read back exactly; e-notation when the decimal
// exponent is < -4 or >= 6 (so 100000 -> "100000", 1e6 -> "1e+06",
// 123456789.0 -> "1.23456789e+08", 1e-05 -> "1e-05", 0.0001 -> "0.0001");
// "+Inf", "-Inf", "NaN", "-0".
std::string FormatFloat(double v);

// Go's unicode.IsSpace.
bool IsGoSpace(char32_t r);
// Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// `s` on one line for a one-line report: every line break, together with
// the blanks and tabs around it, becomes one space; leading and trailing
// white space is trimmed. Text without line breaks comes back unchanged
// apart from the trim.
std::string OneLine(std::string_view s);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Go's strings.EqualFold: equal under simple Unicode case folding, rune by
// rune (so "ſ" matches "s" and the Kelvin sign matches "k").
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
