#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// What the system calls the place deleted files wait in: "Recycle Bin" on Windows, "Trash"
// elsewhere.
const char* trash_name();

// Moves files to the system's trash, from where the user can restore them; never deletes outright.
// Answers one entry per path, in order: absent when the call raised no failure for it, else the
// failure text. Callers still check each path, since a trash may quietly leave a file behind.
//
// Windows: one SHFileOperationW call for the whole list (Recycle Bin, no questions, no progress);
// a failure applies to every path ("SHFileOperation returned 0x...").
// Linux and other freedesktop.org systems: each file is renamed into the home trash when it lies on
// the same file system, else into its volume's trash ($topdir/.Trash/$uid when the administrator
// provides a sticky .Trash, otherwise $topdir/.Trash-$uid), with a .trashinfo file naming where it
// came from and when it was deleted.
std::vector<std::optional<std::string>> move_to_trash(
    const std::vector<std::filesystem::path>& paths);

#ifndef _WIN32
// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash (not created).
std::filesystem::path home_trash_dir();
// Percent-encodes a path for a .trashinfo "Path=" line; "/" stays as it is.
std::string trashinfo_escape(const std::string& path);
#endif

}  // namespace orvane::platform
