#pragma once
// Capture-date resolution: one date per photo or video, chosen from every signal the caller
// could gather, with where it came from, how far it can be trusted, why, and which signals
// disagreed. Pure: it reads no files; the only outside input is the current local time.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::indexer {

// A wall-clock date-time without a zone, to the microsecond. EXIF dates and file times are local
// wall-clock times, GPS and video container dates UTC wall-clock times; they are compared as they
// stand, never converted into each other.
using NaiveDateTime = std::chrono::local_time<std::chrono::microseconds>;

// The date-time of a calendar date and time, absent when it is not a real one (30 February,
// hour 24, ...). Years 1 to 9999.
std::optional<NaiveDateTime> make_naive_datetime(int year, int month, int day, int hour = 0,
                                                 int minute = 0, int second = 0,
                                                 int microsecond = 0);

// "YYYY-MM-DDTHH:MM:SS", with "." and six digits appended when the microseconds are not zero;
// no zone suffix. The form of `taken_at` in the database and of `value` in conflict entries.
std::string iso_datetime(NaiveDateTime t);

// Seconds since the Unix epoch as a local wall-clock date-time, rounded to the microsecond (half
// to even); absent for values that cannot be converted (NaN, infinite, outside years 1 to 9999).
std::optional<NaiveDateTime> local_datetime_from_unix(double unix_seconds);

// The current local wall-clock date-time.
NaiveDateTime local_now();

// Nothing earlier is a plausible capture date or a usable file time.
inline constexpr NaiveDateTime EARLIEST_PLAUSIBLE{
    std::chrono::local_days{std::chrono::year{1990} / 1 / 1}};
// A file time younger than this many whole days is not trusted as a capture date.
inline constexpr int MTIME_FRESH_GRACE_DAYS = 30;
// A date may be later than the file-time floor by this much before it counts as a conflict.
inline constexpr int CONFLICT_GRACE_SECONDS = 86400;
// A filename date further than this from the winner is a conflict.
inline constexpr int STRONG_DISAGREEMENT_DAYS = 365;

namespace date_detail {
constexpr NaiveDateTime at(int y, unsigned m, unsigned d, int h) {
  return NaiveDateTime{std::chrono::local_days{std::chrono::year{y} / m / d}} +
         std::chrono::hours{h};
}
}  // namespace date_detail

// Dates a camera writes when its clock was never set (compared to the second).
inline constexpr std::array<NaiveDateTime, 8> FACTORY_DEFAULTS{
    date_detail::at(1970, 1, 1, 0), date_detail::at(1970, 1, 1, 2),  date_detail::at(1980, 1, 1, 0),
    date_detail::at(2000, 1, 1, 0), date_detail::at(2000, 1, 1, 12), date_detail::at(2004, 1, 1, 0),
    date_detail::at(2007, 1, 1, 0), date_detail::at(2008, 1, 1, 0)};

// Every candidate date the caller could gather for one file; every field is optional.
struct DateSignals {
  std::optional<NaiveDateTime> exif_date;    // EXIF capture date, local
  std::optional<std::string> exif_date_tag;  // "DateTimeOriginal", "DateTimeDigitized", "DateTime"
  std::optional<NaiveDateTime> gps_date;     // GPS date and time, UTC
  std::optional<NaiveDateTime> video_date;   // movie header creation time, UTC
  // How `video_date` was read when not from a movie header (VideoMeta::read_by); the reason says.
  std::optional<std::string> video_date_read_by;
  std::string filename;              // the file's name with extension, no folders
  std::string path;                  // the full path, separators "\" or "/"
  std::optional<double> file_mtime;  // seconds since the Unix epoch
  std::optional<double> file_ctime;  // creation time (Windows) or status-change time

  // The filename date of `filename` (`date_from_filename`); absent when `filename` is empty.
  std::optional<NaiveDateTime> filename_date() const;
  // The folder date of `path` (`date_from_path`); absent when `path` is empty.
  std::optional<NaiveDateTime> folder_hint() const;
};

// One signal that disagreed with the decision. Serialised with the keys source, tag, value,
// disagreement_h, disagreement_days, note, in that order, each only where it applies.
struct DateConflict {
  std::string source;                    // "exif", "video", "filename" or "mtime"
  std::optional<std::string> tag;        // written (null when absent) only for source "exif"
  NaiveDateTime value{};                 // the disagreeing date-time
  std::optional<double> disagreement_h;  // hours GPS vs EXIF, one decimal
  std::optional<std::int64_t> disagreement_days;  // whole days, fractions dropped
  std::optional<std::string> note;                // fixed English sentence
};

struct DateResolution {
  std::optional<NaiveDateTime> taken_at;  // absent only when source is "unknown"
  // "gps", "exif", "video", "filename", "file_modified", "unknown"
  std::string source = "unknown";
  // "certain", "probable", "uncertain", "unknown"
  std::string confidence = "unknown";
  std::string reason;                   // the reason sentences joined with "; "
  std::vector<DateConflict> conflicts;  // empty when nothing disagreed

  // The conflicts as compact JSON (no spaces, every non-ASCII character as a \uXXXX escape),
  // absent when there are none. This is what the `date_conflicts` column holds.
  std::optional<std::string> conflicts_json() const;
  // `taken_at` in the ISO form of `iso_datetime`, absent when unknown.
  std::optional<std::string> taken_at_iso() const;
};

// The decision for one file, judged against the current local time. Never fails: unusable
// inputs are skipped.
DateResolution resolve_date(const DateSignals& signals);
// The same, judged against the given local time instead of the clock.
DateResolution resolve_date(const DateSignals& signals, NaiveDateTime now);

// The date encoded in a file name (IMG-20190512-WA0003.jpg, 20190512_143022.jpg,
// 2019-05-12.jpg, 12052019.jpg, ...), or absent.
std::optional<NaiveDateTime> date_from_filename(std::string_view filename);
// The date of the outermost folder (or file name) that starts with a year or a year and month,
// as the first day of that year or month; absent when none does.
std::optional<NaiveDateTime> date_from_path(std::string_view path);

}  // namespace orvane::indexer
