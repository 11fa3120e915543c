// Value rules shared by every control record: identifier, digest and
// version shapes, the closed word sets, the safe integer range and bounded
// texts. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agentx::control {

// Who speaks to the control plane: "child" (the supervised agent) or
// "supervisor".
using Actor = std::string;
inline constexpr std::string_view kActorChild = "child";
inline constexpr std::string_view kActorSupervisor = "supervisor";

// Which of the two credential slots a sender uses: "current" or "next".
using CredentialTokenSlot = std::string;

// 2^53 - 1: the largest integer every JSON peer reads exactly.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

// 1 to 128 of ASCII letters, digits, '.', '_', ':' and '-'.
bool IsIdentifier(std::string_view s);
// 64 lower-case hexadecimal digits.
bool IsDigest(std::string_view s);
// Three decimal numbers joined by '.', no leading zeros ("1.20.3").
bool IsVersion(std::string_view s);
// "dev", "pilot", "stable" or "emergency".
bool IsChannel(std::string_view s);
// One of the update states a heartbeat reports.
bool IsUpdateState(std::string_view s);
bool IsActor(std::string_view s);
bool IsTokenSlot(std::string_view s);

// 1 .. kMaxSafeInteger.
inline bool InSafeRange(int64_t v) { return v >= 1 && v <= kMaxSafeInteger; }
inline bool InSafeRangeU(uint64_t v) { return v >= 1 && v <= static_cast<uint64_t>(kMaxSafeInteger); }
// 0 .. kMaxSafeInteger.
inline bool InSafeRangeOrZero(int64_t v) { return v >= 0 && v <= kMaxSafeInteger; }

// Length in UTF-16 code units (an invalid byte counts as one U+FFFD).
size_t UTF16Length(std::string_view s);

// True when `s` has no leading or trailing Unicode white space, is at most
// `max_units` UTF-16 units long and, when `required`, is not empty.
bool CanonicalBoundedText(std::string_view s, size_t max_units, bool required);

}  // namespace agentx::control
