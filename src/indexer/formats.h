#pragma once
// Media file recognition: which files are photos or videos, which lie in hidden folders or are
// our own generated thumbnails, the content fingerprint, and the event name of a folder.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvane::indexer {

// Lower-case extensions with the leading dot; looked up with string_view without copying.
using ExtensionSet = std::set<std::string, std::less<>>;

// The photo extensions for the given decoder switches: the common formats, ".nef" always,
// ".heic"/".heif" only with HEIF decoding, the camera RAW formats only with RAW decoding.
ExtensionSet build_image_exts(bool heif_supported, bool raw_supported);

// Photo extensions, fixed on first use from HEIF_SUPPORTED() and RAW_SUPPORTED().
const ExtensionSet& IMAGE_EXTS();
// Video extensions.
const ExtensionSet& VIDEO_EXTS();

// The extension of the last component of `name` (separators "/" or "\"): from its last "." on,
// lower-cased; empty when there is none (a name whose only "." is its first character has none).
std::string extension_of(std::string_view name);

// By extension alone; `name` is a file name or a path (UTF-8).
bool is_media(std::string_view name);
bool is_image(std::string_view name);
bool is_video(std::string_view name);

// True when any component of `path`, the file name included, starts with "." and is not "." or
// "..". Walks test the path relative to their source root.
bool in_dot_folder(std::string_view path);

// True for our own generated thumbnails: a file named "<fingerprint>.<s|m|l>.<ext>", or anything
// with a path component named "thumbs" or ".thumbs" (any case).
bool is_thumbnail(std::string_view path);

// The content fingerprint: MD5 of all bytes as 32 lower-case hex digits, read in 1 MiB blocks.
// Throws std::filesystem::filesystem_error when the file cannot be opened or read.
std::string file_hash(const std::filesystem::path& file);
// The fingerprint of content already in memory (the same value as for a file with these bytes).
std::string file_hash(const void* data, std::size_t size);

// The event name of a media file's path: its innermost folder that is not a camera or system
// folder ("DCIM", "Camera", ...) and not a bare date or number; absent when none is left.
std::optional<std::string> extract_event_name(std::string_view path);

}  // namespace orvane::indexer
