#pragma once
#include <string>

namespace orvane::platform {
// Opens `url` (http or https) in the user's default browser; false when this session has none
// (no desktop, no opener), so the caller can show the address instead.
bool open_url(const std::string& url);
}  // namespace orvane::platform
