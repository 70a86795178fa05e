#pragma once
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace orvane::indexer {

// Thumbnail tiers: key, longest side in pixels, JPEG quality.
inline constexpr std::array<std::pair<std::string_view, int>, 3> THUMB_SIZES{
    {{"s", 200}, {"m", 600}, {"l", 1200}}};
inline constexpr std::array<std::pair<std::string_view, int>, 3> THUMB_QUALITY{
    {{"s", 75}, {"m", 85}, {"l", 92}}};
inline constexpr int PLACEHOLDER_QUALITY = 70;
inline constexpr std::chrono::milliseconds FRAME_TIME_LIMIT{30'000};
inline constexpr const char* FALLBACK_COLOR = "#808080";

// Longest side / quality of a tier, absent for an unknown tier.
std::optional<int> thumb_size(std::string_view tier);
std::optional<int> thumb_quality(std::string_view tier);

ORVANE_ERROR_KIND(ThumbnailError, OrvaneError);
// The bytes are not an image the image library can decode.
ORVANE_ERROR_KIND(ImageDecodeError, ThumbnailError);
// No frame could be taken from a video ("ffmpeg failed (ss=0): ...", start failure).
ORVANE_ERROR_KIND(VideoFrameError, ThumbnailError);
// No ffmpeg executable was found on this PC.
ORVANE_ERROR_KIND(FfmpegUnavailable, VideoFrameError);
// ffmpeg ran past its time limit and was killed.
ORVANE_ERROR_KIND(FfmpegTimeout, VideoFrameError);

// Size a picture of w × h gets in a tier of `side`: the longer side becomes `side`, the shorter
// the whole number of pixels that best keeps the aspect ratio (at least 1); never enlarged.
std::pair<int, int> fit_within(int width, int height, int side);

// JPEG thumbnail of image bytes: decoded, turned upright by its EXIF orientation, then by
// `rotation` more degrees clockwise (90, 180, 270; other values add no turn), scaled with Lanczos
// to fit the tier, 8-bit RGB (alpha dropped), baseline JPEG with optimised Huffman tables at the
// tier's quality, no metadata. Throws ImageDecodeError for undecodable bytes and
// std::invalid_argument for an unknown tier.
std::string generate_thumbnail(std::string_view image_bytes, std::string_view tier = "s",
                               int rotation = 0);

// "#rrggbb" of the whole picture scaled to one pixel (orientation not applied); FALLBACK_COLOR
// on any failure.
std::string get_dominant_color(std::string_view image_bytes);

// The small thumbnail and the dominant colour of one photo, made together.
struct ThumbnailAndColor {
  std::optional<std::string> jpeg;  // absent when the bytes cannot be decoded
  std::string dominant_color = FALLBACK_COLOR;
};

// Exactly what generate_thumbnail(image_bytes, tier) and get_dominant_color(image_bytes) answer,
// for about the cost of one of them: a JPEG large enough that both read it with the same
// shrink-on-load is decoded once and both results are made from that decode. Never throws for
// bad bytes (the thumbnail is then absent and the colour FALLBACK_COLOR); std::invalid_argument
// for an unknown tier.
ThumbnailAndColor thumbnail_and_color(std::string_view image_bytes, std::string_view tier = "s");

// PNG bytes of one frame, taken by ffmpeg one second in, or at the start for shorter videos.
// Each attempt is limited to `time_limit`; a timeout or a failure to start ffmpeg ends the
// extraction at once. Throws VideoFrameError (or its kinds FfmpegUnavailable, FfmpegTimeout).
std::string extract_video_frame(const std::filesystem::path& video,
                                std::chrono::milliseconds time_limit = FRAME_TIME_LIMIT);

// Photo thumbnail of a video's frame; throws what extract_video_frame throws.
std::string generate_video_thumbnail(const std::filesystem::path& video,
                                     std::string_view tier = "s");

// <folder>/<fingerprint[:2]>/<fingerprint>.<tier>.jpg
std::filesystem::path get_thumbnail_path(const std::filesystem::path& thumb_folder,
                                         std::string_view fingerprint, std::string_view tier);

// Writes the thumbnail (through a temporary sibling renamed into place, so a reader never sees
// half a file) and answers its path. Throws std::system_error on file-system errors.
std::filesystem::path save_thumbnail(std::string_view jpeg_bytes,
                                     const std::filesystem::path& thumb_folder,
                                     std::string_view fingerprint, std::string_view tier);

// When this process began: a temporary thumbnail (".part") last written before then was left by a
// run that was killed between its write and its rename.
std::filesystem::file_time_type process_start_time();

// One walk of the given thumbnail folders (each holding the "<fingerprint[:2]>" subfolders) that
// removes the temporary thumbnails written before this process began, and logs how many went.
// Never throws; folders that are missing or unreadable are passed over.
void sweep_leftover_parts(const std::vector<std::filesystem::path>& thumb_folders);

// The dark "File not found" tile of the tier's size. `color` is accepted for callers that pass
// an item's colour and is not used. Never saved as a thumbnail.
std::string generate_placeholder(std::string_view color = "", std::string_view tier = "s");

// Font file the placeholder text is drawn with: the first of arial.ttf, Arial.ttf,
// DejaVuSans.ttf, Helvetica.ttc found in the system's font folders; absent means the image
// library's default font.
std::optional<std::filesystem::path> placeholder_font_file();

}  // namespace orvane::indexer
