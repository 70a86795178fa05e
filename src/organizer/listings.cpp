#include "organizer/listings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <random>

#include "base/time.h"
#include "organizer/row_json.h"
#include "organizer/trash_ops.h"

namespace orvane::organizer {

namespace {

constexpr const char* TIMELINE_COLUMNS =
    "id, filename, taken_at, media_type, event_name, location, width, height, dominant_color, "
    "date_source, hash, has_thumb_s, library_id, rotation";
constexpr int TIMELINE_TAKEN_AT = 2;
constexpr const char* ALL_COLUMNS =
    "id, filename, taken_at, media_type, event_name, location, dominant_color, has_thumb_s, "
    "library_id, rotation";
constexpr int ALL_TAKEN_AT = 2;
constexpr const char* YEAR_COLUMNS =
    "id, filename, taken_at, media_type, event_name, width, height, dominant_color, date_source, "
    "hash, has_thumb_s, library_id, rotation";
constexpr int YEAR_TAKEN_AT = 2;
constexpr const char* MEMORY_COLUMNS =
    "id, filename, taken_at, media_type, event_name, width, height, dominant_color, hash, "
    "has_thumb_s, year, library_id";
constexpr int MEMORY_TAKEN_AT = 2;
constexpr int MEMORY_YEAR = 10;
constexpr const char* TRASH_COLUMNS =
    "id, filename, taken_at, media_type, event_name, width, height, dominant_color, hash, "
    "has_thumb_s, year, deleted_at, trashed_path, library_id, deleted_reason";
constexpr int TRASH_DELETED_AT = 11;

// Rows read per slice of a long listing; between slices other requests get the lock.
constexpr int LISTING_SLICE = 5000;
// Most random tries for a year's cover before counting through the year instead.
constexpr int64_t COVER_MAX_PROBES = 4096;

// " AND library_id = ?" and its parameter when a library restricts the query.
std::string library_clause(std::optional<int64_t> library_id, db::Params& params) {
  if (!library_id) return {};
  params.push_back(*library_id);
  return " AND library_id = ?";
}

std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

int64_t uniform(int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(random_engine());
}

// Live dated items per year (years that can be read), from the trigger-kept totals.
struct YearCount {
  int64_t year = 0;
  int64_t count = 0;
  int64_t photos = 0;
  int64_t videos = 0;
};

std::vector<YearCount> year_counts(db::Database& db, std::optional<int64_t> library_id,
                                   bool newest_first) {
  db::Params params;
  std::string sql =
      "SELECT year, SUM(n), SUM(CASE WHEN media_type = 'photo' THEN n ELSE 0 END), "
      "SUM(CASE WHEN media_type = 'video' THEN n ELSE 0 END) FROM media_year_counts WHERE year >= "
      "0" +
      library_clause(library_id, params) + " GROUP BY year HAVING SUM(n) > 0 ORDER BY year" +
      (newest_first ? " DESC" : "");
  std::vector<YearCount> out;
  db.for_each_raw(sql, params, [&](sqlite3_stmt* st) {
    out.push_back({column_int(st, 0), column_int(st, 1), column_int(st, 2), column_int(st, 3)});
    return true;
  });
  return out;
}

int64_t live_dated_total(db::Database& db, std::optional<int64_t> library_id) {
  db::Params params;
  std::string sql = "SELECT IFNULL(SUM(n), 0) FROM media_year_counts WHERE 1";
  sql += library_clause(library_id, params);
  int64_t total = 0;
  db.for_each_raw(sql, params, [&](sqlite3_stmt* st) {
    total = column_int(st, 0);
    return false;
  });
  return total;
}

// Smallest and largest capture time of one year (index seeks, not scans).
std::pair<ojson, ojson> year_bounds(db::Database& db, int64_t year,
                                    std::optional<int64_t> library_id) {
  db::Params params{year};
  std::string lib = library_clause(library_id, params);
  auto value = [&](const char* agg) -> ojson {
    ojson v = nullptr;
    db.for_each_raw(std::string("SELECT ") + agg +
                        "(taken_at) FROM media WHERE deleted_at IS NULL AND year = ?" + lib,
                    params, [&](sqlite3_stmt* st) {
                      if (!column_null(st, 0)) v = std::string(column_text(st, 0));
                      return false;
                    });
    return v;
  };
  return {value("MIN"), value("MAX")};
}

struct Cover {
  int64_t id = 0;
  ojson color;
};

// A uniformly chosen item among the live items of `year` (photos only when `photos_only`), of
// which there are `count`. Random ids in [lo_id, hi_id] are tried while a hit is likely within a
// few tries: each hit is equally likely to be any member. Otherwise (or when the tries run out)
// the member at a random position is read, which is equally uniform and costs counting through
// part of the year: cheap exactly when the year is small.
std::optional<Cover> pick_cover(db::Database& db, int64_t year, std::optional<int64_t> library_id,
                                bool photos_only, int64_t count, int64_t lo_id, int64_t hi_id) {
  if (count <= 0 || hi_id < lo_id) return std::nullopt;
  std::string filter = " AND deleted_at IS NULL AND year = ?";
  if (photos_only) filter += " AND media_type = 'photo'";
  if (library_id) filter += " AND library_id = ?";
  auto params_for = [&](std::optional<int64_t> first) {
    db::Params p;
    if (first) p.push_back(*first);
    p.push_back(year);
    if (library_id) p.push_back(*library_id);
    return p;
  };
  std::optional<Cover> found;
  auto take = [&](sqlite3_stmt* st) {
    found = Cover{column_int(st, 0), nullptr};
    if (!column_null(st, 1)) found->color = std::string(column_text(st, 1));
    return false;
  };
  int64_t span = hi_id - lo_id + 1;
  // Tries expected: span / count; rows counted through instead: count / 2 on average.
  if (count * count >= 2 * span) {
    int64_t tries = std::min(COVER_MAX_PROBES, 8 * span / count + 1);
    std::string probe = "SELECT id, dominant_color FROM media WHERE id = ?" + filter;
    for (int64_t i = 0; i < tries && !found; ++i)
      db.for_each_raw(probe, params_for(uniform(lo_id, hi_id)), take);
    if (found) return found;
  }
  std::string sql = "SELECT id, dominant_color FROM media WHERE 1" + filter + " LIMIT 1 OFFSET ?";
  for (int64_t offset : {uniform(0, count - 1), int64_t{0}}) {
    auto p = params_for(std::nullopt);
    p.push_back(offset);
    db.for_each_raw(sql, p, take);
    if (found) return found;
  }
  return std::nullopt;
}

void append_key(std::string& out, std::string_view key) {
  append_json_string(out, key);
  out += ':';
}

// ---- ISO 8601 -----------------------------------------------------------------------------

struct IsoTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::optional<int> offset_minutes;
};

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> DAYS{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[static_cast<size_t>(m - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<IsoTime> parse_iso(std::string_view s) {
  IsoTime t;
  size_t p = 0;
  if (!digits(s, 0, 4, t.year)) return std::nullopt;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    if (!digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day)) return std::nullopt;
    p = 10;
  } else if (s.size() >= 8 && digits(s, 4, 2, t.month) && digits(s, 6, 2, t.day)) {
    p = 8;
  } else {
    return std::nullopt;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month))
    return std::nullopt;
  if (p == s.size()) return t;
  if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
  ++p;
  if (!digits(s, p, 2, t.hour)) return std::nullopt;
  p += 2;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, t.minute)) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, t.second)) return std::nullopt;
      p += 3;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        size_t start = ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        if (p == start) return std::nullopt;
      }
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  if (p == s.size()) return t;
  if (s[p] == 'Z' || s[p] == 'z') {
    if (p + 1 != s.size()) return std::nullopt;
    t.offset_minutes = 0;
    return t;
  }
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  int sign = s[p] == '-' ? -1 : 1, oh = 0, om = 0;
  ++p;
  if (!digits(s, p, 2, oh)) return std::nullopt;
  p += 2;
  if (p < s.size()) {
    if (s[p] == ':') ++p;
    if (!digits(s, p, 2, om)) return std::nullopt;
    p += 2;
  }
  if (p != s.size() || oh > 23 || om > 59) return std::nullopt;
  t.offset_minutes = sign * (oh * 60 + om);
  return t;
}

}  // namespace

// ---- Library filter -----------------------------------------------------------------------

std::optional<int64_t> library_filter(db::Database& db, const std::optional<std::string>& slug) {
  if (!slug || slug->empty()) return std::nullopt;
  auto row = db.fetchone("SELECT id FROM libraries WHERE slug = ?", {*slug});
  if (!row) return std::nullopt;
  return row->get("id").as_int();
}

// ---- Timeline -----------------------------------------------------------------------------

std::string timeline_page_json(db::Database& db, const std::optional<std::string>& cursor,
                               int limit, std::optional<int64_t> library_id) {
  // Page, per-year counts and total are read under one hold of the lock so they agree.
  std::lock_guard lock(db.mutex());
  db::Params params;
  std::string sql = std::string("SELECT ") + TIMELINE_COLUMNS +
                    " FROM media WHERE deleted_at IS NULL AND taken_at IS NOT NULL" +
                    library_clause(library_id, params);
  if (cursor && !cursor->empty()) {
    // Text bound after every time of the cursor month, whatever its length.
    sql += " AND taken_at <= ?";
    params.push_back(*cursor + "-31T23:59:59");
  }
  sql += " ORDER BY taken_at DESC LIMIT ?";
  params.push_back(limit);

  std::string out = "{\"items\":[";
  int64_t n = 0;
  std::string last_taken;
  std::vector<std::string> keys;
  db.for_each_raw(sql, params, [&](sqlite3_stmt* st) {
    if (keys.empty()) keys = json_keys(st);
    if (n++) out += ',';
    append_json_row(out, st, keys, keys.size());
    last_taken = std::string(column_text(st, TIMELINE_TAKEN_AT));
    return true;
  });
  out += "],\"next_cursor\":";
  if (n == limit && n > 0)
    append_json_string(out, last_taken.substr(0, 7));
  else
    out += "null";
  out += ",\"year_counts\":{";
  bool first = true;
  for (const auto& yc : year_counts(db, library_id, false)) {
    if (!first) out += ',';
    first = false;
    append_key(out, std::to_string(yc.year));
    append_json_int(out, yc.count);
  }
  out += "},\"total\":";
  append_json_int(out, live_dated_total(db, library_id));
  out += '}';
  return out;
}

namespace {

// Rows of one listing read in slices of SLICE rows, in (taken_at, id) order, each slice resuming
// after the last row written.
class SlicedRows {
 public:
  SlicedRows(std::shared_ptr<db::Database> db, std::string select_where, db::Params params,
             bool ascending, int taken_column)
      : db_(std::move(db)),
        select_where_(std::move(select_where)),
        params_(std::move(params)),
        ascending_(ascending),
        taken_column_(taken_column) {}

  // Appends the next slice (rows joined by commas, continuing earlier slices) and calls
  // `on_row` for each; false once the rows are exhausted.
  bool next(std::string& out, const std::function<void(sqlite3_stmt*)>& on_row = {}) {
    if (done_) return false;
    db::Params params = params_;
    std::string sql = select_where_;
    if (after_) {
      sql += ascending_ ? " AND taken_at >= ? AND NOT (taken_at = ? AND id <= ?)"
                        : " AND taken_at <= ? AND NOT (taken_at = ? AND id >= ?)";
      params.insert(params.end(), {after_->first, after_->first, after_->second});
    }
    sql +=
        ascending_ ? " ORDER BY taken_at, id LIMIT ?" : " ORDER BY taken_at DESC, id DESC LIMIT ?";
    params.push_back(SLICE);
    int got = 0;
    db_->for_each_raw(sql, params, [&](sqlite3_stmt* st) {
      if (keys_.empty()) keys_ = json_keys(st);
      if (count_++) out += ',';
      append_json_row(out, st, keys_, keys_.size());
      if (on_row) on_row(st);
      if (++got == SLICE)
        after_ = std::make_pair(std::string(column_text(st, taken_column_)), column_int(st, 0));
      return true;
    });
    done_ = got < SLICE;
    return !done_;
  }
  int64_t count() const { return count_; }

 private:
  static constexpr int SLICE = LISTING_SLICE;
  std::shared_ptr<db::Database> db_;
  std::string select_where_;
  db::Params params_;
  bool ascending_;
  int taken_column_;
  std::vector<std::string> keys_;
  std::optional<std::pair<std::string, int64_t>> after_;
  int64_t count_ = 0;
  bool done_ = false;
};

}  // namespace

std::string join_pieces(const JsonPieces& pieces) {
  std::string out;
  while (pieces(out)) {
  }
  return out;
}

JsonPieces timeline_all(std::shared_ptr<db::Database> db, std::optional<int64_t> library_id) {
  db::Params params;
  std::string sql = std::string("SELECT ") + ALL_COLUMNS +
                    " FROM media WHERE deleted_at IS NULL AND taken_at IS NOT NULL" +
                    library_clause(library_id, params);
  auto rows = std::make_shared<SlicedRows>(std::move(db), std::move(sql), std::move(params), false,
                                           ALL_TAKEN_AT);
  auto started = std::make_shared<bool>(false);
  return [rows, started](std::string& out) {
    if (!*started) {
      out += "{\"items\":[";
      *started = true;
    }
    if (rows->next(out)) return true;
    out += "],\"total\":";
    append_json_int(out, rows->count());
    out += '}';
    return false;
  };
}

ojson year_index(db::Database& db, std::optional<int64_t> library_id) {
  std::lock_guard lock(db.mutex());
  ojson out = ojson::array();
  auto years = year_counts(db, library_id, true);
  if (years.empty()) return out;
  int64_t lo = 0, hi = -1;
  db.for_each_raw("SELECT (SELECT MIN(id) FROM media), (SELECT MAX(id) FROM media)", {},
                  [&](sqlite3_stmt* st) {
                    if (!column_null(st, 0)) lo = column_int(st, 0), hi = column_int(st, 1);
                    return false;
                  });
  for (const auto& yc : years) {
    auto [first, last] = year_bounds(db, yc.year, library_id);
    auto cover = yc.photos > 0 ? pick_cover(db, yc.year, library_id, true, yc.photos, lo, hi)
                               : pick_cover(db, yc.year, library_id, false, yc.count, lo, hi);
    ojson entry;
    entry["year"] = yc.year;
    entry["count"] = yc.count;
    entry["photos"] = yc.photos;
    entry["videos"] = yc.videos;
    entry["first_date"] = first;
    entry["last_date"] = last;
    entry["cover_id"] = cover ? ojson(cover->id) : ojson(nullptr);
    entry["cover_color"] = cover ? cover->color : ojson(NO_COVER_COLOR);
    out.push_back(std::move(entry));
  }
  return out;
}

JsonPieces year_items(std::shared_ptr<db::Database> db, int64_t year,
                      std::optional<int64_t> library_id) {
  db::Params params{year};
  std::string sql = std::string("SELECT ") + YEAR_COLUMNS +
                    " FROM media WHERE deleted_at IS NULL AND taken_at IS NOT NULL AND year = ?" +
                    library_clause(library_id, params);
  auto rows = std::make_shared<SlicedRows>(std::move(db), std::move(sql), std::move(params), true,
                                           YEAR_TAKEN_AT);
  auto months = std::make_shared<std::array<int64_t, 13>>();
  auto started = std::make_shared<bool>(false);
  return [rows, months, started, year](std::string& out) {
    if (!*started) {
      out += "{\"year\":";
      append_json_int(out, year);
      out += ",\"items\":[";
      *started = true;
    }
    bool more = rows->next(out, [&](sqlite3_stmt* st) {
      int month = 0;
      if (digits(column_text(st, YEAR_TAKEN_AT), 5, 2, month) && month >= 1 && month <= 12)
        ++(*months)[static_cast<size_t>(month)];
    });
    if (more) return true;
    out += "],\"total\":";
    append_json_int(out, rows->count());
    out += ",\"months\":[";
    bool first = true;
    for (int m = 1; m <= 12; ++m) {
      if (!(*months)[static_cast<size_t>(m)]) continue;
      if (!first) out += ',';
      first = false;
      out += "{\"month\":";
      append_json_int(out, m);
      out += ",\"count\":";
      append_json_int(out, (*months)[static_cast<size_t>(m)]);
      out += '}';
    }
    out += "]}";
    return false;
  };
}

ojson years_summary(db::Database& db, std::optional<int64_t> library_id) {
  std::lock_guard lock(db.mutex());
  ojson out = ojson::array();
  for (const auto& yc : year_counts(db, library_id, false)) {
    auto [first, last] = year_bounds(db, yc.year, library_id);
    ojson entry;
    entry["year"] = yc.year;
    entry["count"] = yc.count;
    entry["first_date"] = first;
    entry["last_date"] = last;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- Memories -----------------------------------------------------------------------------

int CalendarDate::day_of_year() const {
  return static_cast<int>(days_from_civil(year, month, day) - days_from_civil(year, 1, 1)) + 1;
}

std::string CalendarDate::iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::optional<CalendarDate> parse_iso_date(const std::string& text) {
  auto t = parse_iso(text);
  if (!t) return std::nullopt;
  return CalendarDate{t->year, t->month, t->day};
}

std::optional<std::time_t> parse_iso_utc(const std::string& text) {
  auto t = parse_iso(text);
  if (!t) return std::nullopt;
  int64_t secs = days_from_civil(t->year, t->month, t->day) * 86400 + t->hour * 3600 +
                 t->minute * 60 + t->second;
  secs -= int64_t{t->offset_minutes.value_or(0)} * 60;
  return static_cast<std::time_t>(secs);
}

CalendarDate local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  local_tm(now, tm);
  return CalendarDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string memories_json(db::Database& db, const CalendarDate& target,
                          std::optional<int64_t> library_id) {
  int d = target.day_of_year();
  db::Params params{d - 1, d + 1, target.year};
  // The on-this-day index holds every column of the answer, so the three days' items are read
  // from it alone, without one random table lookup per item.
  std::string sql =
      std::string("SELECT ") + MEMORY_COLUMNS +
      " FROM media INDEXED BY idx_media_on_this_day WHERE deleted_at IS NULL AND taken_at IS NOT "
      "NULL AND day_of_year BETWEEN ? AND ? AND year < ?" +
      library_clause(library_id, params);
  // The rows come in index order (day, year, time) and are put in order here: sorting small keys
  // costs far less than the database sorting whole rows.
  struct Item {
    int64_t year;
    std::string taken_at;
    size_t begin, end;  // the item's JSON inside `rows`
  };
  std::string rows;
  std::vector<Item> items;
  std::vector<std::string> keys;
  db.for_each_raw(sql, params, [&](sqlite3_stmt* st) {
    if (keys.empty()) keys = json_keys(st);
    size_t begin = rows.size();
    append_json_row(rows, st, keys, keys.size());
    items.push_back({column_int(st, MEMORY_YEAR), std::string(column_text(st, MEMORY_TAKEN_AT)),
                     begin, rows.size()});
    return true;
  });
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.year != b.year ? a.year > b.year : a.taken_at > b.taken_at;
  });
  std::string out = "{\"date\":";
  append_json_string(out, target.iso());
  out.reserve(out.size() + rows.size() + items.size() + 64 * 26);
  out += ",\"groups\":[";
  std::optional<int64_t> group_year;
  for (const auto& item : items) {
    if (group_year != item.year) {
      if (group_year) out += "]},";
      group_year = item.year;
      out += "{\"year\":";
      append_json_int(out, item.year);
      out += ",\"years_ago\":";
      append_json_int(out, target.year - item.year);
      out += ",\"items\":[";
    } else {
      out += ',';
    }
    out.append(rows, item.begin, item.end - item.begin);
  }
  if (group_year) out += "]}";
  out += "]}";
  return out;
}

// ---- Trash --------------------------------------------------------------------------------

std::optional<int64_t> days_left(const std::string& deleted_at, std::time_t now) {
  auto at = parse_iso_utc(deleted_at);
  if (!at) return std::nullopt;
  int64_t elapsed = static_cast<int64_t>(std::floor(std::difftime(now, *at) / 86400.0));
  // A deletion time ahead of this PC's clock counts as just deleted.
  if (elapsed < 0) elapsed = 0;
  return std::max<int64_t>(0, RETENTION_DAYS - elapsed);
}

std::string trash_json(db::Database& db, int64_t limit, std::optional<int64_t> library_id) {
  db::Params params;
  std::string sql = std::string("SELECT ") + TRASH_COLUMNS +
                    " FROM media WHERE deleted_at IS NOT NULL" +
                    library_clause(library_id, params) + " ORDER BY deleted_at DESC LIMIT ?";
  params.push_back(limit);
  std::time_t now = std::time(nullptr);
  std::string out = "{\"items\":[";
  int64_t n = 0;
  std::vector<std::string> keys;
  db.for_each_raw(sql, params, [&](sqlite3_stmt* st) {
    if (keys.empty()) keys = json_keys(st);
    if (n++) out += ',';
    append_json_row(out, st, keys, keys.size());
    out.pop_back();  // reopen the object for the countdown
    out += ",\"days_left\":";
    auto left = column_null(st, TRASH_DELETED_AT)
                    ? std::nullopt
                    : days_left(std::string(column_text(st, TRASH_DELETED_AT)), now);
    if (left)
      append_json_int(out, *left);
    else
      out += "null";
    out += '}';
    return true;
  });
  out += "],\"total\":";
  append_json_int(out, n);
  out += ",\"retention_days\":";
  append_json_int(out, RETENTION_DAYS);
  out += '}';
  return out;
}

ojson trash_summary(db::Database& db, std::optional<int64_t> library_id) {
  db::Params params;
  std::string sql =
      "SELECT COUNT(*) AS count, IFNULL(SUM(file_size), 0) AS size FROM media WHERE deleted_at IS "
      "NOT NULL" +
      library_clause(library_id, params);
  auto row = db.fetchone(sql, params);
  ojson out;
  out["count"] = row ? row->get("count").as_int() : 0;
  out["size_mb"] = std::round((row ? row->get("size").as_double() : 0.0) / 1048576.0 * 10.0) / 10.0;
  out["retention_days"] = RETENTION_DAYS;
  return out;
}

}  // namespace orvane::organizer
