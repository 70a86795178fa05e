#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::indexer {

// What the movie header of an MP4/QuickTime container says. `taken_at` is naive and means UTC.
struct VideoMeta {
  std::optional<std::chrono::local_seconds> taken_at;
  std::optional<double> duration_s;
  std::optional<int> width;  // first track whose header has a non-zero size, unrotated
  std::optional<int> height;
};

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
// data is decoded and no other program runs. Never throws; a missing file, another container
// kind or a damaged one gives the fields that could be read (often none).
VideoMeta extract_video_meta(const std::filesystem::path& path,
                             std::uint64_t max_scan_bytes = DEFAULT_MAX_SCAN_BYTES);

// The date-time of a movie header creation time: 0 is unknown, values below
// QT_TO_UNIX_OFFSET are Unix seconds, others seconds since QT_EPOCH; years outside 1990 to
// 2100 are discarded.
std::optional<std::chrono::local_seconds> movie_creation_time(std::uint64_t value);

// Fills `out` from the content of a `moov` box held in memory.
void read_moov(std::string_view moov, VideoMeta& out);

}  // namespace orvane::indexer
