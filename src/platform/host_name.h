#pragma once
#include <string>

namespace orvane::platform {
// This computer's name as the network knows it; empty when the system cannot tell.
std::string host_name();
}  // namespace orvane::platform
