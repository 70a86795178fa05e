#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::indexer {

// What the movie header of an MP4/QuickTime container says, or for other containers what
// ffprobe reads from them. `taken_at` is naive and means UTC.
struct VideoMeta {
  std::optional<std::chrono::local_seconds> taken_at;
  std::optional<double> duration_s;
  std::optional<int> width;  // first track whose header has a non-zero size, unrotated
  std::optional<int> height;
  // Set when the fields came from ffprobe instead of the movie header: which container it read
  // ("Matroska/WebM container, read by ffprobe"), for the date's reason.
  std::optional<std::string> read_by = std::nullopt;
};

// A container that is not MP4/QuickTime is asked about with ffprobe for at most this long.
inline constexpr std::chrono::seconds FFPROBE_TIMEOUT{15};

inline constexpr std::chrono::sys_days QT_EPOCH{std::chrono::year{1904} / 1 / 1};
inline constexpr std::uint64_t QT_TO_UNIX_OFFSET = 2082844800;
// The head walk looks at top-level boxes starting below this offset only.
inline constexpr std::uint64_t DEFAULT_MAX_SCAN_BYTES = 67108864;
// A `moov` written after the media data is searched for in this many bytes at the file's end.
inline constexpr std::uint64_t TAIL_WINDOW_BYTES = 4194304;
// Ceiling on the `moov` bytes held in memory: real movie boxes stay far below it, and a box
// that claims more is cut off here like any other box that claims more than there is.
inline constexpr std::uint64_t MAX_MOOV_BYTES = 256ull * 1024 * 1024;

// Reads the creation time, duration and frame size from the container's boxes alone: no media
// data is decoded and no other program runs. A file that is no MP4/QuickTime container at all
// (Matroska, WebM, AVI, ...) is asked about with ffprobe, when ffmpeg is on this PC: its
// `creation_time` counts like a movie header's (years 1990 to 2100, UTC). Never throws; a missing
// file, an unknown container kind or a damaged one gives the fields that could be read (often
// none).
VideoMeta extract_video_meta(const std::filesystem::path& path,
                             std::uint64_t max_scan_bytes = DEFAULT_MAX_SCAN_BYTES);

// ffprobe's `creation_time` text ("2020-08-08T10:11:12.000000Z", "2003-03-10 15:04:43", with an
// optional offset) as a naive UTC date-time; absent when it does not parse or lies outside the
// years 1990 to 2100.
std::optional<std::chrono::local_seconds> probe_creation_time(std::string_view text);

// The date-time of a movie header creation time: 0 is unknown, values below
// QT_TO_UNIX_OFFSET are Unix seconds, others seconds since QT_EPOCH; years outside 1990 to
// 2100 are discarded.
std::optional<std::chrono::local_seconds> movie_creation_time(std::uint64_t value);

// Fills `out` from the content of a `moov` box held in memory.
void read_moov(std::string_view moov, VideoMeta& out);

}  // namespace orvane::indexer
