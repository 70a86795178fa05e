#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {
namespace fs = std::filesystem;

// Whole file as bytes; throws std::system_error when it cannot be read.
std::string read_file(const fs::path& p);
// Writes through a temporary sibling, flushed, and renames it into place, then flushes the folder,
// so readers see the old or the new content, never a mix. `mode` is applied before the rename
// when given. Throws std::system_error on any failure; before the rename the file stays as it was.
void write_file_atomic(const fs::path& p, std::string_view content,
                       std::optional<int> mode = std::nullopt);
// The user's home folder: HOME, else the password database; on Windows USERPROFILE, else the
// profile known folder.
fs::path home_dir();
// The per-user state folder ~/.orvane (not created).
fs::path orvane_home();
// Resolved absolute form that tolerates missing trailing components.
fs::path resolve_path(const fs::path& p);
// A path as UTF-8 text, for libraries and child processes that take char strings (SQLite, libvips,
// arguments): the native bytes on POSIX; on Windows path::string() would be the ANSI code page.
std::string path_utf8(const fs::path& p);
// The reverse: a path from UTF-8 text (the same bytes on POSIX; never the ANSI code page).
fs::path path_from_utf8(std::string_view text);
// A path as well-formed UTF-8 text for the index, messages and answers: path_utf8 with every byte
// that is not part of a UTF-8 character written as "%XX" (utf8_text). A name that is not UTF-8
// (bytes of an old code page on Linux) gets a stable readable text; only the path itself opens it.
std::string path_text(const fs::path& p);
// Path text with "/" separators.
std::string generic(const fs::path& p);
// True when `child` (resolved) lies inside `parent` (resolved) or equals it.
bool path_is_within(const fs::path& child, const fs::path& parent);
}  // namespace orvane
