// Lower-case hexadecimal SHA-256, the digest form of every installer record.
#pragma once

#include <string>
#include <string_view>

namespace agentx::installer {

std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

}  // namespace agentx::installer
