// Content-type detection from a file's first bytes, following the WHATWG
// MIME Sniffing signatures in the same order and with the same answers as
// Go's net/http.DetectContentType, so that operators see the type names they
// already know ("image/png", "text/plain; charset=utf-8", ...).
#pragma once

#include <string_view>

namespace agentx::fieldmap {

// At most the first 512 bytes of `data` are considered. Never fails: unknown
// binary content is "application/octet-stream". The answer is a static text.
std::string_view DetectContentType(std::string_view data);

}  // namespace agentx::fieldmap
