// Gateway result codes shared by the relay and its tools.
#pragma once

#include <string_view>

namespace resultcode {

// True for the gateway's fixed success codes, compared after trimming
// white space; an empty code is a failure.
bool IsSuccess(std::string_view code);

}  // namespace resultcode
