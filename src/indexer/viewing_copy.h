#pragma once
// Which files a browser cannot show as they are and so need a viewing copy, the probe of a video
// that tells, and where a library keeps its viewing copies. Making the copies is maintenance's.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace orvane::indexer {

// Viewing copies live beside the thumbnails, in this folder at the root of each library.
inline constexpr const char* PLAYABLE_DIR = ".playable";

// Photos a browser cannot show: TIFF, HEIF and camera RAW (lower case, with the dot).
inline const std::set<std::string> COPY_IMAGE_EXTS = {
    ".tif", ".tiff", ".heic", ".heif", ".arw", ".cr2", ".cr3", ".crw", ".dng",
    ".nef", ".nrw",  ".orf",  ".pef",  ".raf", ".rw2", ".sr2", ".srf", ".srw"};
inline const std::set<std::string> BROWSER_VIDEO_EXTS = {".m4v", ".mov", ".mp4", ".webm"};
inline const std::set<std::string> BROWSER_VIDEO_CODECS = {"av1", "vp8", "vp9", "h264", "hevc"};
inline const std::set<std::string> BROWSER_AUDIO_CODECS = {"aac", "mp3", "opus", "vorbis"};

inline constexpr int PROBE_TIMEOUT_S = 60;

// The probe of a video did not finish within its time limit.
ORVANE_ERROR_KIND(ProbeTimedOut, OrvaneError);

struct VideoInfo {
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::string> error;  // set when no video stream was found
};

// True when a browser cannot show the file as it is. Videos in a browser container are probed;
// throws ProbeTimedOut when that takes too long.
bool needs_copy(const std::filesystem::path& path, const std::string& media_type);

// Codecs of the first video and audio streams, read from ffmpeg's description of the file (headers
// only; ffmpeg as indexer::ffmpeg_executable() locates it). Throws ProbeTimedOut past
// PROBE_TIMEOUT_S.
VideoInfo probe_video(const std::filesystem::path& path);

// {library folder}/.playable/{hash[:2]}/{hash}.{ext}
std::filesystem::path playable_path(const std::filesystem::path& library_folder,
                                    const std::string& hash, const std::string& ext);

// Converter output as text, with undecodable bytes replaced by U+FFFD so it can be stored and
// shown; the last line of a trimmed text, or `fallback` when there is none.
std::string converter_text(std::string_view in);
std::string last_line(const std::string& text, const std::string& fallback);
// Arguments naming files are absolute so that no name can read as one of the converter's protocols.
std::string converter_path_arg(const std::filesystem::path& p);

}  // namespace orvane::indexer
