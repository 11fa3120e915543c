// Strict base64 (RFC 4648) with Go's base64 error texts. Decoding refuses
// anything Go's Strict() encodings refuse: characters outside the alphabet
// (including CR/LF), wrong or missing padding, and non-zero unused bits in
// the last character, so each value has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Unscoped on purpose: both base::kStd and base::Base64Alphabet::kStd read.
enum Base64Alphabet {
  kStd,  // A-Z a-z 0-9 + /
  kURL,  // A-Z a-z 0-9 - _
};

// pad=false gives the raw (unpadded) form.
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = kStd, bool pad = true);

// Fails with "illegal base64 data at input byte N" (N as Go reports it).
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = kStd, bool pad = true);

}  // namespace base
