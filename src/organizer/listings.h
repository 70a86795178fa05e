#pragma once
// Read-only browsing over the archive index: the timeline by month, the per-year views, the
// on-this-day memories and the trash. Lists that can hold many thousands of items are written
// straight to JSON text while the rows are read, so an answer exists in memory once.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

inline constexpr int TIMELINE_DEFAULT_LIMIT = 200;
inline constexpr int TIMELINE_MAX_LIMIT = 500;
inline constexpr int TRASH_DEFAULT_LIMIT = 500;
// Colour of a year without any cover picture.
inline constexpr const char* NO_COVER_COLOR = "#222";

// The library a slug names; absent (no restriction) for an absent, empty or unknown slug.
std::optional<int64_t> library_filter(db::Database& db, const std::optional<std::string>& slug);

// {items, next_cursor, year_counts, total}: live dated items newest first, `limit` of them, at
// or before the end of the `cursor` month ("YYYY-MM") when one is given.
std::string timeline_page_json(db::Database& db, const std::optional<std::string>& cursor,
                               int limit, std::optional<int64_t> library_id);

// A long listing as JSON text made piece by piece: each call appends the next piece to `out`
// and returns false after the last. Rows are read in slices, so the answer never exists whole
// in memory and other requests get the database between slices.
using JsonPieces = std::function<bool(std::string& out)>;
// Every piece joined (for callers that want the whole text).
std::string join_pieces(const JsonPieces& pieces);

// {items, total}: every live dated item, newest first.
JsonPieces timeline_all(std::shared_ptr<db::Database> db, std::optional<int64_t> library_id);

// One summary per year, newest first, each with a randomly chosen cover.
ojson year_index(db::Database& db, std::optional<int64_t> library_id);

// {year, items, total, months}: the live dated items of one year, oldest first.
JsonPieces year_items(std::shared_ptr<db::Database> db, int64_t year,
                      std::optional<int64_t> library_id);

// [{year, count, first_date, last_date}], oldest year first.
ojson years_summary(db::Database& db, std::optional<int64_t> library_id);

// A calendar date, as the memories window needs it.
struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
  int day_of_year() const;
  std::string iso() const;  // "YYYY-MM-DD"
};

// An ISO 8601 date or date-time ("2024-03-01", "2024-03-01T10:20:30", with a fraction, "Z" or an
// offset); its own calendar date, absent when the text is not such a value.
std::optional<CalendarDate> parse_iso_date(const std::string& text);
// Seconds since the epoch of an ISO 8601 time; "Z" or no offset mean UTC. Absent when unreadable.
std::optional<std::time_t> parse_iso_utc(const std::string& text);
// Today's local date.
CalendarDate local_today();

// {date, groups}: live dated items of earlier years within one day number of `target`'s, grouped
// by year, last year first. The window does not wrap around the turn of the year.
std::string memories_json(db::Database& db, const CalendarDate& target,
                          std::optional<int64_t> library_id);

// Days an item deleted at `deleted_at` stays in the trash as of `now`; absent when unreadable.
std::optional<int64_t> days_left(const std::string& deleted_at, std::time_t now);

// {items, total, retention_days}: trashed items, most recently deleted first, at most `limit`.
std::string trash_json(db::Database& db, int64_t limit, std::optional<int64_t> library_id);

// {count, size_mb, retention_days} over the trashed items.
ojson trash_summary(db::Database& db, std::optional<int64_t> library_id);

}  // namespace orvane::organizer
