#pragma once
#include <filesystem>
#include <string>

namespace orvane::platform {

// Opens the desktop's file manager on this PC with `path` selected: Windows Explorer, on macOS
// the Finder, on Linux whichever file manager answers the freedesktop ShowItems call. Returns at
// once; false when this desktop offers no way to do it.
bool reveal_in_file_manager(const std::filesystem::path& path);

// "file://" URI of an absolute path, every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace orvane::platform
